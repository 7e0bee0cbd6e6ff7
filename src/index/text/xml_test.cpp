/*
 * Tests XmlText by feeding documents through a Pieces reader that hands them out in pieces of a
 * chosen size, so one expectation can be checked on the whole document and again with it split at
 * every byte or block boundary. Text wraps this for the common case. Tests that need to know how
 * far reading got, or how often the reader was called, keep their own Pieces and pass it by
 * std::ref, so the counters survive the call. The cases cover trimming and end-tag spacing,
 * recovery from broken markup, the kMaxText cap, refusal of entity expansion and external loading,
 * the nesting and attribute limits, and a failing reader.
 */
#include "index/text/xml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/utf8.h"
#include "index/text/clip.h"
#include "index/text/limits.h"
#include "index/text/testing.h"

namespace qmh::index::text {
namespace {

// Gives `doc` in pieces of at most `piece` bytes and counts what it handed out.
struct Pieces {
  // The whole document; `pos` marks how much of it has been handed out.
  std::string doc;
  // Upper bound on the bytes given per call, whatever room the buffer offers.
  std::size_t piece = 64 * 1024;
  // Tests compare this with doc.size() to show that reading stopped well before the end.
  std::size_t pos = 0;
  // Counts every call, including the final one that returns 0.
  int calls = 0;

  // n is the smallest of buffer room, `piece` and what is left, so a 10-byte doc with piece 3 and
  // a large buffer yields 3, 3, 3, 1 and then 0, which XmlText takes as the end of the document.
  std::ptrdiff_t operator()(std::span<char> buf) {
    ++calls;
    const std::size_t n = std::min({buf.size(), piece, doc.size() - pos});
    std::memcpy(buf.data(), doc.data() + pos, n);
    pos += n;
    return static_cast<std::ptrdiff_t>(n);
  }
};

// std::ref makes the ChunkReader hold a reference to `p` rather than a copy, so `p` keeps the
// position and call count that XmlText advances.
std::string Text(const std::string& doc, std::size_t piece = 64 * 1024) {
  Pieces p{doc, piece};
  std::string acc;
  XmlText(std::ref(p), acc);
  return acc;
}

// Builds large inputs such as deep nesting or a million repeated elements by plain concatenation.
std::string Repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// In the first case, "Hel" and "lo" each get a space for their </w:t> and </p> adds a third,
// giving "Hel lo  ". In the "utf-16 document" case the explicit length of 18 keeps the embedded
// zero bytes in the string.
TEST(XmlText, TrimmedTextAndASpacePerEndTag) {
  struct Case {
    const char* name;
    std::string doc, want;
  };
  const Case cases[] = {
      {"runs of one word", "<p><w:t>Hel</w:t><w:t>lo</w:t></p>", "Hel lo  "},
      {"trimmed at both ends only", "<a>\n  hello   world\t</a>", "hello   world "},
      {"white space only", "<a> <b>\n</b> </a>", "  "},
      {"empty elements", "<a><b/><c></c></a>", "   "},
      {"text after a child", "<a>one<b>two</b>three</a>", "onetwo three "},
      {"spaces around inline elements part words", "<p>Zażółć <s>gęślą</s> jaźń</p>", "Zażółć gęślą jaźń "},
      {"space inside an inline element", "<p>Ala<s> ma</s><s>kota </s>psa</p>", "Ala ma kota psa "},
      {"attributes ignored", "<a title=\"hidden\">shown</a>", "shown "},
      {"predefined entities", "<a>x &amp; y &lt;z&gt; &#x105;</a>", "x & y <z> ą "},
      {"cdata is text", "<a><![CDATA[ raw <t> ]]></a>", "raw <t> "},
      {"comments and instructions ignored", "<a>x<!-- c -->y<?pi z?></a>", "xy "},
      {"non-breaking spaces trimmed", "<a>\u00A0word\u3000</a>", "word "},
      {"declared encoding", "<?xml version=\"1.0\" encoding=\"windows-1250\"?><a>\xB3\xF3" "d\x9F</a>", "łódź "},
      {"utf-16 document", std::string("\xFF\xFE<\0a\0>\0\x42\x01<\0/\0a\0>\0", 18), "ł "},
      {"empty input", "", ""},
      {"no element at all", "just text", ""},
  };
  // Each case is run twice, once as a single piece and once a byte at a time, so splitting inside
  // a tag, an entity or a multibyte character must not change the text.
  for (const Case& c : cases) {
    EXPECT_EQ(Text(c.doc), c.want) << c.name;
    EXPECT_EQ(Text(c.doc, 1), c.want) << c.name << " (byte by byte)";
  }
}

// Broken markup does not stop the text before it, and the parser goes on where it can.
TEST(XmlText, RecoversFromMalformedMarkup) {
  struct Case {
    const char* name;
    std::string doc, want;
  };
  // The expected texts show the parser going past each fault. An undefined entity or a bare "&"
  // contributes nothing but the text around it stays, and unclosed tags still give the text they
  // enclose, without end-tag spaces.
  const Case cases[] = {
      {"undefined entity", "<a>x &nbsp; y</a><!-- -->", "x  y "},
      {"unclosed tags", "<a><b>first</b><c>unclosed", "first unclosed"},
      {"mismatched end tag", "<a><b>x</a>y</b>z", "x y "},
      {"bare ampersand", "<a>Kowalski & syn</a>", "Kowalski  syn "},
      {"undeclared prefix", "<w:document><w:t>tekst</w:t></w:document>", "tekst  "},
  };
  // Every case is fed whole, with no byte-by-byte run.
  for (const Case& c : cases) EXPECT_EQ(Text(c.doc), c.want) << c.name;
}

// A single 200000-byte text node crosses many piece boundaries at every size tried, including a
// boundary inside a multibyte letter at piece 1, 3 or 7. It must come out as one unbroken run.
TEST(XmlText, TextSplitAcrossPiecesIsNotBrokenUp) {
  const std::string doc = "<a>Zażółć gęślą jaźń, " + std::string(200000, 'x') + " koniec</a>";
  for (std::size_t piece : {1u, 3u, 7u, 4096u, 65536u}) {
    EXPECT_EQ(Text(doc, piece), "Zażółć gęślą jaźń, " + std::string(200000, 'x') + " koniec ") << piece;
  }
}

TEST(XmlText, StopsReadingOnceTheTextIsFull) {
  // Each "<p>słowo</p>" is 13 bytes, because "ł" takes two, so a million of them make about 13 MB.
  Pieces p{"<r>" + Repeat("<p>słowo</p>", 1000000) + "</r>"};  // 13 MB, a third of it text
  std::string acc;
  XmlText(std::ref(p), acc);
  // The one-node overshoot the header allows is covered by the 16 bytes of slack.
  EXPECT_GE(acc.size(), kMaxText);
  EXPECT_LE(acc.size(), kMaxText + 16);
  // Having read less than 2,000,000 bytes of the roughly 13,000,000 shows that the reader stopped
  // being called once the cap was met, rather than the rest being parsed and thrown away.
  EXPECT_LT(p.pos, 2000000u);
  // The 14 bytes are two "słowo" of 6 bytes each, every one followed by the space from its </p>.
  EXPECT_EQ(acc.substr(0, 14), "słowo słowo ");

  // When `acc` is already at kMaxText on entry, XmlText must return without calling the reader
  // even once.
  std::string full(kMaxText, 'a');
  Pieces untouched{"<a>b</a>"};
  XmlText(std::ref(untouched), full);
  EXPECT_EQ(full.size(), kMaxText);
  EXPECT_EQ(untouched.calls, 0);
}

// A single text node larger than the text limit is not held whole, yet the result is
// the same as if it were.
TEST(XmlText, HugeTextNodeGivesTheSameText) {
  struct Case {
    const char* name;
    std::string doc, want;
  };
  // This is 100000 bytes longer than the text cap, so no single text node of it fits.
  const std::string spaces(kMaxText + 100000, ' ');
  const Case cases[] = {
      {"one long word", "<a>" + std::string(3 * kMaxText, 'x') + "</a>", std::string(kMaxText, 'x')},
      {"word then spaces", "<r><a>x" + spaces + "</a><b>y</b></r>", "x y  "},
      {"spaces inside the text", "<a>x" + spaces + "z</a>", "x" + std::string(kMaxText - 1, ' ')},
      {"multibyte at the cap", "<a>" + Repeat("ż", kMaxText) + "</a>", Repeat("ż", kMaxText / 2)},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {300u, 65536u}) {
      std::string acc;
      Pieces p{c.doc, piece};
      XmlText(std::ref(p), acc);
      EXPECT_LE(acc.size(), kMaxText + 16) << c.name;
      EXPECT_EQ(Clip(acc), c.want) << c.name << " piece " << piece;
    }
  }
}

// Builds the nested entity bomb: lol1 through lol9 each refer ten times to the previous one, so
// &lol9; would expand to 10^9 copies of "lol" if entities were expanded.
TEST(XmlText, EntityExpansionBombIsNotExpanded) {
  std::string dtd = "<!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  for (int i = 1; i <= 9; ++i) {
    dtd += "<!ENTITY lol" + std::to_string(i) + " \"";
    // Level 1 refers to the base entity "lol", and every higher level refers to the one just below
    // it.
    for (int j = 0; j < 10; ++j) dtd += i == 1 ? "&lol;" : "&lol" + std::to_string(i - 1) + ";";
    dtd += "\">";
  }
  dtd += "]>";
  struct Case {
    const char* name;
    std::string doc, want;
  };
  const Case cases[] = {
      {"in text", dtd + "<lolz>a &lol9; b</lolz>", "a  b "},
      {"in an attribute", dtd + "<lolz x=\"&lol9;\">c</lolz>", "c "},
      {"declared entity", "<!DOCTYPE a [<!ENTITY e \"rozwinięte\">]><a>x &e; y</a>", "x  y "},
  };
  // In all three cases, including a harmless declared entity, the reference contributes nothing to
  // the text.
  for (const Case& c : cases) EXPECT_EQ(Text(c.doc), c.want) << c.name;
}

// Nesting deeper than any real document ends the reading there (each open element
// costs libxml2 memory); what came before is kept.
TEST(XmlText, NestingTooDeepEndsTheDocument) {
  struct Case {
    const char* name;
    // The depth counts <r> as one level, so the loop opens depth - 1 <d> elements inside it.
    int depth;  // elements open around the deep text, the root among them
    std::string want;
  };
  const Case cases[] = {
      {"256 deep is read", 256, "przed głęboko" + std::string(256, ' ')},
      {"257 deep is not", 257, "przed "},
      {"a million deep is not", 1000000, "przed "},
  };
  // At depth 256 the deep text is followed by 255 </d> and one </r>, giving 256 spaces. At 257,
  // only the text and the space of the earlier </p> remain.
  for (const Case& c : cases) {
    const std::size_t inner = static_cast<std::size_t>(c.depth - 1);
    Pieces p{"<r><p>przed</p>" + Repeat("<d>", inner) + "głęboko" + Repeat("</d>", inner) + "</r>"};
    std::string acc;
    XmlText(std::ref(p), acc);
    EXPECT_EQ(acc, c.want) << c.name;
    // For the million-deep case, having read less than half the document shows that reading ended
    // at the limit instead of scanning the rest.
    if (c.depth > 1000) {
      EXPECT_LT(p.pos, p.doc.size() / 2) << c.name;
    }
  }
}

// Builds n empty attributes named a0, a1, …, each taking a space, a name, "=" and "".
std::string Attributes(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += " a" + std::to_string(i) + "=\"\"";
  return out;
}

// A tag with thousands of attributes costs libxml2 time and memory growing with their
// square: reading ends before the one too many, what came before is kept.
TEST(XmlText, TagWithTooManyAttributesEndsTheDocument) {
  struct Case {
    const char* name;
    int attributes;
    std::string want;
  };
  const Case cases[] = {
      {"4096 attributes are read", 4096, "przed po  "},
      {"4097 are not", 4097, "przed "},
      {"a hundred thousand are not", 100000, "przed "},
  };
  for (const Case& c : cases) {
    Pieces p{"<r><p>przed</p><a" + Attributes(c.attributes) + ">po</a></r>", 4096};
    std::string acc;
    XmlText(std::ref(p), acc);
    EXPECT_EQ(acc, c.want) << c.name;
    if (c.attributes > 10000) {
      EXPECT_LT(p.pos, p.doc.size() / 2) << c.name;
    }
  }
}

// Equals signs that are not between attributes do not count towards the limit,
// wherever they are and however the document is cut into pieces.
TEST(XmlText, EqualsSignsOutsideTagsAreNotAttributes) {
  const std::string eq(5000, '=');
  struct Case {
    const char* name;
    std::string doc, want;
  };
  const Case cases[] = {
      {"text", "<r><t>" + eq + "</t>" + "<a b=\"1\">x</a></r>", eq + " x  "},
      {"attribute values", "<r><t a='" + eq + "' b=\">" + eq + "\">x</t></r>", "x  "},
      {"comment", "<r><!-- > \" ' " + eq + " -- --><t>x</t></r>", "x  "},
      {"cdata", "<r><t><![CDATA[ <a " + eq + " ]] ]]></t><t>x</t></r>", "<a " + eq + " ]] x  "},
      {"instruction", "<?xml version=\"1.0\"?><r><?pi > " + eq + " ?><t>x</t></r>", "x  "},
      {"doctype", "<!DOCTYPE r [<!ENTITY e \"" + eq + "\"><!-- ' --><!ATTLIST r a CDATA '>'>]><r><t>x</t></r>", "x  "},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {1u, 7u, 65536u}) EXPECT_EQ(Text(c.doc, piece), c.want) << c.name << " piece " << piece;
  }
}

// Four ways of pulling in a file are tried: a general entity, a parameter entity, an external DTD
// and XInclude. The test only checks that the file's marker text never appears in the result.
TEST(XmlText, ExternalEntitiesAreNotRead) {
  testing::TempDir dir;
  const std::string secret = dir.write("secret.txt", "TAJNE-DANE");
  const std::string docs[] = {
      "<!DOCTYPE a [<!ENTITY x SYSTEM \"file://" + secret + "\">]><a>&x;</a>",
      "<!DOCTYPE a [<!ENTITY % p SYSTEM \"file://" + secret + "\"> %p;]><a>t</a>",
      "<!DOCTYPE a SYSTEM \"file://" + secret + "\"><a>t</a>",
      "<a xmlns:xi=\"http://www.w3.org/2001/XInclude\"><xi:include href=\"file://" + secret + "\" parse=\"text\"/></a>",
  };
  for (const std::string& doc : docs) EXPECT_EQ(Text(doc).find("TAJNE"), std::string::npos) << doc;
}

// The reader gives a partial document once and then -1. The text of the finished <b> element
// survives, the unfinished "po" does not, and the count of two calls shows that the reader is not
// called again after it fails.
TEST(XmlText, ReadErrorEndsTheDocument) {
  int calls = 0;
  std::string acc;
  XmlText(
      [&](std::span<char> buf) -> std::ptrdiff_t {
        if (++calls > 1) return -1;
        const std::string_view part = "<a><b>przed</b><c>po";
        std::memcpy(buf.data(), part.data(), part.size());
        return static_cast<std::ptrdiff_t>(part.size());
      },
      acc);
  EXPECT_EQ(acc, "przed ");
  EXPECT_EQ(calls, 2);
}

// XmlText appends to `acc` and never clears what it held before.
TEST(XmlText, AppendsToWhatIsThere) {
  std::string acc = "before ";
  Pieces p{"<a>after</a>"};
  XmlText(std::ref(p), acc);
  EXPECT_EQ(acc, "before after ");
}

}  // namespace
}  // namespace qmh::index::text
