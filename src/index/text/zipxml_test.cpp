/*
 * Tests ZipXmlText and ZipXmlTextFromMemory against archives built by the testing helpers, either
 * written to a temporary file and opened by descriptor or kept as bytes in memory. The cases cover
 * which members each office document kind picks and in what order, the cap on members read, the
 * per-member and total decompression limits, members and archives that fail to open, corrupt
 * compressed data, and clipping of the output. HasXmlExtension is also checked on its own.
 */
#include "index/text/zipxml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utf8.h"
#include "index/text/extract.h"
#include "index/text/limits.h"
#include "index/text/testing.h"

namespace qmh::index::text {
namespace {

using testing::Member;

// Accepts every member, so only the ".xml" extension filter decides what is read.
bool All(std::string_view) { return true; }

// The handle from OpenForReading is a temporary that lives until the end of the full expression,
// which covers the whole ZipXmlText call.
std::string ZipXmlTextAt(const std::string& path, const MemberSelector& select, ZipStats* stats = nullptr) {
  return ZipXmlText(testing::OpenForReading(path).get(), select, stats);
}

// Prepends an XML declaration that names UTF-8, as office programs write it.
std::string Xml(std::string_view body) { return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + std::string(body); }

// Uppercase ".XML", ".rels", a later path element after "document.xml" and a trailing "/" are all
// rejected, because only the last name element's own extension counts.
TEST(HasXmlExtension, LooksOnlyAtTheLastNameElement) {
  struct Case {
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"content.xml", true},         {"word/document.xml", true}, {"a.b/c.xml", true},
      {".xml", true},                {"word/document.XML", false}, {"word/_rels/document.xml.rels", false},
      {"word/header.xml/x", false},  {"xml", false},                {"word/dir.xml/", false},
      {"a.xmlx", false},             {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasXmlExtension(c.name), c.want) << c.name;
}

// `ext` picks both the file name and the selector through SelectorFor, so each case tests that
// document kind's choice of members.
struct DocCase {
  const char* name;
  std::string ext;
  std::vector<Member> members;
  std::string want;
};

// Archives shaped like the documents office programs write.
TEST(ZipXmlText, ReadsTheTextMembersOfEachDocumentKind) {
  const DocCase cases[] = {
      {"docx runs, header and footer", "docx",
       {{"[Content_Types].xml", Xml("<Types><Override PartName=\"nie\"/></Types>")},
        {"word/_rels/document.xml.rels", Xml("<Relationships>rels</Relationships>")},
        {"word/document.xml",
         Xml("<w:document xmlns:w=\"urn:w\"><w:body><w:p><w:r><w:t>Umowa </w:t></w:r><w:r><w:t>naj</w:t></w:r>"
             "<w:r><w:t>mu</w:t></w:r></w:p></w:body></w:document>")},
        {"word/footer1.xml", Xml("<w:ftr xmlns:w=\"urn:w\"><w:t>stopka</w:t></w:ftr>")},
        {"word/header1.xml", Xml("<w:hdr xmlns:w=\"urn:w\"><w:t>nagłówek</w:t></w:hdr>")},
        {"word/styles.xml", Xml("<w:styles xmlns:w=\"urn:w\"><w:t>style</w:t></w:styles>")},
        {"docProps/core.xml", Xml("<cp>autor</cp>")}},
       "Umowa  naj  mu     stopka  nagłówek  "},
      {"xlsx shared strings and numbers", "xlsx",
       {{"xl/workbook.xml", Xml("<workbook><sheet name=\"Arkusz1\"/>skoroszyt</workbook>")},
        {"xl/worksheets/sheet1.xml",
         Xml("<worksheet><sheetData><row><c t=\"s\"><v>0</v></c><c><v>1234.5</v></c><c><f>SUM(B1)</f><v>1234.5</v></c>"
             "</row></sheetData></worksheet>")},
        {"xl/sharedStrings.xml", Xml("<sst><si><t>Przychód</t></si></sst>")},
        {"xl/worksheets/_rels/sheet1.xml.rels", Xml("<r>rels</r>")}},
       "Przychód   0  1234.5  SUM(B1) 1234.5     "},
      {"xlsm like xlsx", "xlsm", {{"xl/sharedStrings.xml", Xml("<sst><si><t>makro</t></si></sst>")}}, "makro   "},
      {"pptx slides in byte order", "pptx",
       {{"ppt/slides/slide2.xml", Xml("<p:sld><a:t>drugi</a:t></p:sld>")},
        {"ppt/slides/slide10.xml", Xml("<p:sld><a:t>dziesiąty</a:t></p:sld>")},
        {"ppt/slides/slide1.xml", Xml("<p:sld><a:t>pierwszy</a:t></p:sld>")},
        {"ppt/slideLayouts/slideLayout1.xml", Xml("<p:sld><a:t>układ</a:t></p:sld>")},
        {"ppt/notesSlides/notesSlide1.xml", Xml("<p:sld><a:t>notatki</a:t></p:sld>")}},
       "pierwszy  dziesiąty  drugi  "},
      {"odt", "odt",
       {{"mimetype", "application/vnd.oasis.opendocument.text", 0, ' ', "", true},
        {"content.xml", Xml("<office:document-content><text:p>Zażółć gęślą jaźń</text:p>"
                            "<text:p><text:span>druga</text:span></text:p></office:document-content>")},
        {"styles.xml", Xml("<s>styl</s>")},
        {"Pictures/content.xml", Xml("<x>obraz</x>")}},
       "Zażółć gęślą jaźń druga   "},
      {"ods", "ods", {{"content.xml", Xml("<t><table:table-cell><text:p>42</text:p></table:table-cell></t>")}}, "42   "},
      {"odp", "odp", {{"content.xml", Xml("<p><draw:frame><text:p>slajd</text:p></draw:frame></p>")}}, "slajd   "},
  };
  testing::TempDir dir;
  for (const DocCase& c : cases) {
    const std::string path = dir.at(std::string("doc.") + c.ext);
    ASSERT_TRUE(testing::WriteZip(path, c.members)) << c.name;
    EXPECT_EQ(ZipXmlTextAt(path, SelectorFor(c.ext)), c.want) << c.name;
  }
}

// 401 members named m400 down to m000 are written in reverse order. After sorting, m000 to m399
// are read and m400 is the one dropped, which also shows the cut comes after sorting.
TEST(ZipXmlText, ReadsAtMostFourHundredMembers) {
  std::vector<Member> members;
  for (int i = 400; i >= 0; --i) {
    char name[16];
    // The three-digit zero padding makes byte order equal numeric order, so the first texts are
    // t0, t1 and t2.
    std::snprintf(name, sizeof name, "m%03d.xml", i);
    members.push_back({name, "<a>t" + std::to_string(i) + "</a>"});
  }
  testing::TempDir dir;
  const std::string path = dir.at("many.zip");
  ASSERT_TRUE(testing::WriteZip(path, members));
  ZipStats stats;
  const std::string got = ZipXmlTextAt(path, All, &stats);
  EXPECT_EQ(stats.members, kMaxZipMembers);
  EXPECT_EQ(got.substr(0, 9), "t0 t1 t2 ");
  EXPECT_NE(got.find("t399 "), std::string::npos);
  EXPECT_EQ(got.find("t400"), std::string::npos);
}

// Members that inflate far beyond their compressed size: at most 30 MiB is read of
// each and 60 MiB in all, whatever the archive claims, and nothing is held whole.
TEST(ZipXmlText, DecompressionBudgetBoundsABomb) {
  constexpr uint64_t k40MiB = 40ull << 20;
  const std::vector<Member> members = {
      {"a.xml", "<r>", k40MiB, ' ', "<b>zgubione1</b></r>"},
      {"b.xml", "<r><b>zachowane</b></r>"},
      {"c.xml", "<r>", k40MiB, ' ', "<b>zgubione2</b></r>"},
      {"d.xml", "<r><b>nieczytane</b></r>"},
  };
  testing::TempDir dir;
  const std::string path = dir.at("bomb.zip");
  ASSERT_TRUE(testing::WriteZip(path, members));
  ZipStats stats;
  EXPECT_EQ(ZipXmlTextAt(path, All, &stats), "zachowane  ");
  EXPECT_EQ(stats.consumed, kXmlBudget);
  EXPECT_EQ(stats.members, 3u);  // the budget was gone before d.xml

  // Within the budget every member is read to its end.
  const std::vector<Member> fits = {
      {"a.xml", "<r>", 20ull << 20, ' ', "<b>raz</b></r>"},
      {"b.xml", "<r>", 20ull << 20, ' ', "<b>dwa</b></r>"},
  };
  ASSERT_TRUE(testing::WriteZip(path, fits));
  stats = {};
  EXPECT_EQ(ZipXmlTextAt(path, All, &stats), "raz  dwa  ");
  // Each member is "<r>" (3 bytes), then 20 MiB of spaces, then "<b>raz</b></r>" or
  // "<b>dwa</b></r>" (14 bytes), so 17 bytes on top of the fill. Both members are read to their
  // end.
  EXPECT_EQ(stats.consumed, 2 * ((20ull << 20) + 17));
}

// Members that claim to be tiny take from the budget what they really inflate to.
TEST(ZipXmlText, BudgetCountsRealBytesNotClaimedSizes) {
  std::vector<Member> members;
  for (const char* name : {"a.xml", "b.xml", "c.xml", "d.xml"}) members.push_back({name, "<r>", 40ull << 20, ' ', "</r>"});
  std::string bytes = testing::ZipBytes(members);
  for (const Member& m : members) ASSERT_TRUE(testing::ClaimSize(bytes, m.name, 10));
  ZipStats stats;
  EXPECT_EQ(ZipXmlTextFromMemory(bytes, All, &stats), "");
  EXPECT_LE(stats.consumed, kXmlBudget);
}

// BreakMethod damages the recorded compression method of document.xml so that it cannot be opened.
// The header is still read, and the count of 1 shows the failed member is not counted. The file
// and memory paths must agree.
TEST(ZipXmlText, MemberThatFailsToOpenIsPassedOver) {
  std::string bytes = testing::ZipBytes({
      {"word/document.xml", "<a>treść</a>", 0, ' ', "", true},
      {"word/header1.xml", "<a>nagłówek</a>", 0, ' ', "", true},
  });
  ASSERT_TRUE(testing::BreakMethod(bytes, "word/document.xml"));
  testing::TempDir dir;
  const std::string path = dir.write("x.docx", bytes);
  ZipStats stats;
  EXPECT_EQ(ZipXmlTextAt(path, SelectorFor("docx"), &stats), "nagłówek ");
  EXPECT_EQ(stats.members, 1u);
  EXPECT_EQ(ZipXmlTextFromMemory(bytes, SelectorFor("docx")), "nagłówek ");
}

// Dropping the last 22 bytes removes the ZIP end of central directory record, whose fixed part is
// that long. Every broken input, and a missing file, must give the empty text, while the intact
// archive gives its text.
TEST(ZipXmlText, BrokenArchivesGiveNothing) {
  const std::string good = testing::ZipBytes({{"content.xml", "<a>tekst</a>"}});
  ASSERT_FALSE(good.empty());
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty file", ""},
      {"not a zip", "To nie jest archiwum ZIP, tylko zwykły tekst."},
      {"first half", good.substr(0, good.size() / 2)},
      {"no end record", good.substr(0, good.size() - 22)},
      {"garbage", std::string(4096, '\xA5')},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    EXPECT_EQ(ZipXmlTextAt(dir.write("broken.odt", c.bytes), SelectorFor("odt")), "") << c.name;
    EXPECT_EQ(ZipXmlTextFromMemory(c.bytes, SelectorFor("odt")), "") << c.name;
  }
  EXPECT_EQ(ZipXmlTextAt(dir.write("good.odt", good), SelectorFor("odt")), "tekst ");
  EXPECT_EQ(ZipXmlTextAt(dir.at("missing.odt"), SelectorFor("odt")), "");
}

// A corrupt deflate stream ends that member; the text before it stays.
TEST(ZipXmlText, CorruptMemberDataEndsThatMember) {
  std::string bytes = testing::ZipBytes({{"content.xml", "<r><a>początek</a>", 1 << 20, ' ', "<b>koniec</b></r>"}});
  ASSERT_GT(bytes.size(), 200u);
  for (std::size_t i = 120; i < bytes.size() - 150; ++i) bytes[i] = static_cast<char>(i * 31);
  const std::string got = ZipXmlTextFromMemory(bytes, SelectorFor("odt"));
  EXPECT_TRUE(core::ValidUTF8(got));
  EXPECT_EQ(got.find("koniec"), std::string::npos);
}

// A member whose text is exactly kMaxText bytes comes out at exactly that length, so any overshoot
// from XmlText is removed by Clip in ReadArchive.
TEST(ZipXmlText, OutputIsClipped) {
  const std::string got =
      ZipXmlTextFromMemory(testing::ZipBytes({{"content.xml", "<a>", kMaxText, 'x', "</a>"}}), SelectorFor("odt"));
  EXPECT_EQ(got, std::string(kMaxText, 'x'));
}

}  // namespace
}  // namespace qmh::index::text
