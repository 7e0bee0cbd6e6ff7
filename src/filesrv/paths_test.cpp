/*
 * Table tests pin down the path and name rules: cleaning phone paths, classifying internal names,
 * validating new names, the under test on final paths, extensions and lower-casing. Each row pairs
 * an input with the wanted result or error, and a failure prints the input.
 */
#include "filesrv/paths.h"

#include <gtest/gtest.h>

#include <string>

#include "filesrv/errors.h"

namespace qmh::filesrv {
namespace {

TEST(CleanRel, Table) {
  struct Case {
    std::string in;
    std::string want;      // when ok
    const core::Error* err;  // nullptr: ok
  };
  // Climbing attempts such as "../../../etc/passwd" are not refused but folded into the folder,
  // and "a/../../.." gives the folder root.
  const Case cases[] = {
      {"", "", nullptr},
      {"/", "", nullptr},
      {".", "", nullptr},
      {"a/b", "a/b", nullptr},
      {"a\\b", "a/b", nullptr},
      {"//a///b//", "a/b", nullptr},
      {"./a/./b/.", "a/b", nullptr},
      {"a/../b", "b", nullptr},
      {"..\\..\\Windows", "Windows", nullptr},
      {"../../../etc/passwd", "etc/passwd", nullptr},
      {"/etc/passwd", "etc/passwd", nullptr},
      {"a/../../..", "", nullptr},
      // Ordinary Linux names: ":" and trailing dots or blanks belong to existing files.
      {"C:/x", "C:/x", nullptr},
      {"a:b", "a:b", nullptr},
      {"a./b", "a./b", nullptr},
      {"a /b", "a /b", nullptr},
      {"\xff\xfe", "\xff\xfe", nullptr},
      {"a\tb", "", &ErrOutside},
      {std::string("a\0b", 3), "", &ErrOutside},
      {"a\nb", "", &ErrOutside},
      {"x\x1f", "", &ErrOutside},
      {"a/.Quillmere-kosz/x", "", &ErrNotFound},
      {".quillmere-kosz", "", &ErrNotFound},
      {"a/.QUILLMERE-KOSZ. /x", "", &ErrNotFound},
      {"a/b.QMHPART", "", &ErrNotFound},
      {"a/.qmh-items", "", &ErrNotFound},
      {"x.qmhpart/y", "", &ErrNotFound},
  };
  for (const auto& c : cases) {
    auto r = cleanRel(c.in);
    if (c.err == nullptr) {
      // On success the text must match exactly; on failure the error must equal the same shared
      // value through ==.
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in << " gave " << *r;
      EXPECT_EQ(r.error(), *c.err) << c.in << ": " << r.error().text();
    }
  }
}

TEST(CleanSlashPath, Table) {
  // Unlike cleanRel, the bare cleaner keeps the leading ".." of unrooted paths and gives "." for
  // empty input.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."}, {"/", "/"}, {"a/b/../c", "a/c"}, {"../a", "../a"}, {"/../a", "/a"},
      {"a//b/./", "a/b"}, {"a/..", "."}, {"/a/b/../../..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanSlashPath(in), want) << in;
}

TEST(InternalName, Table) {
  // Matches ignore case and trailing dots or blanks, but they need the exact name or the suffix at
  // the very end, so "a.qmhpart.txt" and ".quillmere-kosz2" are ordinary names.
  const std::pair<const char*, bool> cases[] = {
      {".Quillmere-kosz", true}, {".quillmere-kosz", true}, {".QUILLMERE-KOSZ. . ", true},
      {".qmh-items", true},      {".QMH-Items.", true},     {"a.qmhpart", true},
      {".qmhpart", true},        {"x.QmhPart ", true},      {"qmhpart", false},
      {"Quillmere-kosz", false}, {".quillmere-kosz2", false}, {"a.qmhpart.txt", false},
      {"photo.jpg", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(internalName(in), want) << in;
}

TEST(ValidName, Table) {
  // Reserved device names are judged on the text before the first dot, ignoring case, so
  // "console.txt" and "COM10" pass while "con.txt" fails; exactly 240 bytes passes and 241 fails.
  const std::pair<std::string, bool> cases[] = {
      {"report.pdf", true},
      {"console.txt", true},
      {"COM10", true},
      {"zdjęcie ż.jpg", true},
      {"a.b.c", true},
      {"", false},
      {".", false},
      {"..", false},
      {std::string(240, 'a'), true},
      {std::string(241, 'a'), false},
      {".Quillmere-kosz", false},
      {"x.qmhpart", false},
      {".bashrc", false},  // hidden: never listed again
      {"report.pdf.", false},
      {"name ", false},
      {"a:b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a*b", false},
      {"a?b", false},
      {"a\"b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"con.txt", false},
      {"Aux", false},
      {"lpt1 .log", false},
      {"nul.tar.gz", false},
      {"COM1.txt", false},
      {"com\u00B9", false},
      {"LPT\u00B3.x", false},
      {"CONIN$", false},
      {"conout$.txt", false},
      {"COM0", true},
      {"LPT", true},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(validName(in), want) << in;
}

TEST(Under, Table) {
  struct Case {
    const char* root;
    const char* path;
    bool want;
  };
  // Comparison is byte-exact, so a different letter case lies outside, while doubled slashes after
  // the root still count as under.
  const Case cases[] = {
      {"/srv/a", "/srv/a", true},     {"/srv/a/", "/srv/a", true},     {"/srv/a", "/srv/a/b", true},
      {"/srv/a", "/srv/ab", false},   {"/srv/a", "/srv", false},        {"/srv/a", "/SRV/A/b", false},
      {"/srv/a", "/srv/a//b", true},  {"/", "/etc", true},
  };
  for (const auto& c : cases) EXPECT_EQ(under(c.root, c.path), c.want) << c.root << " " << c.path;
}

TEST(ExtOf, Table) {
  // A leading dot counts as an extension separator, and a trailing dot gives an empty extension.
  const std::pair<const char*, const char*> cases[] = {
      {"photo.JPG", "JPG"}, {".profile", "profile"}, {"noext", ""}, {"a.tar.gz", "gz"},
      {"dir.d/file", ""},   {"dir.d\\file", ""},     {"end.", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(extOf(in), want) << in;
}


TEST(LowerText, KeepsInvalidBytes) {
  // The invalid byte \xff stays in place while the letters around it are lowered.
  EXPECT_EQ(lowerText("ÀŻ\xffQ"), "àż\xffq");
}

}  // namespace
}  // namespace qmh::filesrv
