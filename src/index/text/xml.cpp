#include "index/text/xml.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/utf8.h"
#include "index/text/limits.h"

namespace qmh::index::text {

namespace {

constexpr std::size_t kFeedSize = 64 * 1024;
// A text node is collected up to this many bytes beyond what `acc` can still take,
// so a single huge node cannot hold its whole size in memory.
constexpr std::size_t kPendingSlack = 8;
// Open elements allowed at once. libxml2's push parser keeps a few stacks with an entry
// per open element and no depth limit of its own, so a document of nothing but start
// tags would grow them by tens of bytes per tag; office documents nest a few dozen deep.
constexpr int kMaxDepth = 256;
// Attributes allowed in one tag. libxml2 holds all of a tag's attributes at once and
// checks each against all those before it: a tag of a hundred thousand takes seconds
// and megabytes, ten times as many minutes. Office documents' tags have a few dozen.
constexpr int kMaxAttributes = 4096;

// The rune at the start of `s`, with undecodable bytes reported as not white space.
std::pair<bool, std::size_t> SpaceAt(std::string_view s) {
  const auto [r, n] = core::DecodeRune(s);
  if (n == 1 && r == core::kRuneError) return {false, 1};
  return {core::IsSpace(r), n};
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty()) {
    const auto [space, n] = SpaceAt(s);
    if (!space) break;
    s.remove_prefix(n);
  }
  return s;
}

void TrimRight(std::string& s) {
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const std::string_view last = std::string_view(s).substr(start);
    const auto [space, n] = SpaceAt(last);
    if (!space || n != last.size()) break;
    s.resize(start);
  }
}

bool HasNonSpace(std::string_view s) { return !TrimLeft(s).empty(); }

// Follows the markup of the bytes on their way to the parser just closely enough to
// count the attributes of each tag (its '=' signs outside quoted values), passing over
// comments, CDATA sections, processing instructions and declarations. The bytes are
// not decoded: the markup characters are single bytes in UTF-8 and the legacy encodings
// office documents use.
class AttributeMeter {
 public:
  // How many of `bytes` keep every tag within kMaxAttributes: all of them, or the
  // offset of the sign that goes over.
  std::size_t Within(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (!step(bytes[i])) return i;
    }
    return bytes.size();
  }

 private:
  enum class State { kText, kOpen, kTag, kQuoted, kBang, kBangDash, kComment, kCData, kPi, kDecl };

  // False when `c` is one attribute too many.
  bool step(char c) {
    switch (state_) {
      case State::kText:
        if (c == '<') state_ = State::kOpen;
        return true;
      case State::kOpen:
        if (c == '!') {
          state_ = State::kBang;
          return true;
        }
        if (c == '?') {
          state_ = State::kPi;
          run_ = 0;
          return true;
        }
        if (inDecl_) {
          state_ = State::kDecl;
          return step(c);
        }
        state_ = State::kTag;
        equals_ = 0;
        return step(c);
      case State::kTag:
        if (c == '"' || c == '\'') {
          quote(c, State::kTag);
        } else if (c == '=') {
          return ++equals_ <= kMaxAttributes;
        } else if (c == '>') {
          state_ = State::kText;
        } else if (c == '<') {
          state_ = State::kOpen;
        }
        return true;
      case State::kQuoted:
        if (c == quote_) state_ = quotedIn_;
        return true;
      case State::kBang:
        if (c == '-') {
          state_ = State::kBangDash;
        } else if (c == '[' && !inDecl_) {
          state_ = State::kCData;
          run_ = 0;
        } else {
          enterDecl();
          return step(c);
        }
        return true;
      case State::kBangDash:
        if (c == '-') {
          state_ = State::kComment;
          run_ = 0;
          return true;
        }
        enterDecl();
        return step(c);
      case State::kComment:
        closeOn(c, '-', 2);
        return true;
      case State::kCData:
        closeOn(c, ']', 2);
        return true;
      case State::kPi:
        closeOn(c, '?', 1);
        return true;
      case State::kDecl:
        if (c == '"' || c == '\'') {
          quote(c, State::kDecl);
        } else if (c == '[') {
          ++declDepth_;
        } else if (c == ']') {
          if (declDepth_ > 0) --declDepth_;
        } else if (c == '<') {
          state_ = State::kOpen;
        } else if (c == '>' && declDepth_ == 0) {
          state_ = State::kText;
          inDecl_ = false;
        }
        return true;
    }
    return true;
  }

  void quote(char c, State in) {
    quote_ = c;
    quotedIn_ = in;
    state_ = State::kQuoted;
  }

  void enterDecl() {
    if (!inDecl_) declDepth_ = 0;
    inDecl_ = true;
    state_ = State::kDecl;
  }

  // Comments, CDATA sections and instructions end at `run` of `closer` and a '>'.
  void closeOn(char c, char closer, int run) {
    if (c == closer) {
      ++run_;
    } else if (c == '>' && run_ >= run) {
      state_ = inDecl_ ? State::kDecl : State::kText;
    } else {
      run_ = 0;
    }
  }

  State state_ = State::kText;
  State quotedIn_ = State::kText;
  char quote_ = 0;
  bool inDecl_ = false;  // within a declaration (a DOCTYPE and its internal subset)
  int declDepth_ = 0;    // open '[' of the declaration
  int run_ = 0;
  int equals_ = 0;
};

// What the SAX callbacks build; the parser's user data.
class Collector {
 public:
  explicit Collector(std::string& acc) : acc_(acc) {}

  bool Full() const { return acc_.size() >= kMaxText; }

  void Characters(std::string_view s) {
    if (Full()) return;
    if (pending_.empty() && !capped_) {
      const std::size_t before = s.size();
      s = TrimLeft(s);
      if (s.size() != before) spaceBefore_ = true;
    }
    if (s.empty()) return;
    if (!capped_) {
      const std::size_t cap = kMaxText - acc_.size() + kPendingSlack;
      if (pending_.size() + s.size() <= cap) {
        pending_.append(s);
        return;
      }
      std::size_t take = cap - std::min(cap, pending_.size());
      while (take > 0 && (static_cast<unsigned char>(s[take]) & 0xC0) == 0x80) --take;
      pending_.append(s.substr(0, take));
      s.remove_prefix(take);
      capped_ = true;
    }
    if (!overflow_ && HasNonSpace(s)) overflow_ = true;
  }

  // Ends the current text node: its trimmed text goes to `acc`. When text was
  // dropped beyond the cap, the kept part fills `acc` anyway and is kept whole.
  // White space trimmed off a text node still parts it from its neighbours: a word
  // before or after an inline element ("Ala <b>ma</b> kota") stays a word of its own.
  void Flush() {
    bool spaceAfter = false;
    if (!overflow_) {
      const std::size_t before = pending_.size();
      TrimRight(pending_);
      spaceAfter = pending_.size() != before;
    }
    if (!pending_.empty()) {
      if ((spaceBefore_ || spaceAfterLast_) && !acc_.empty() && acc_.back() != ' ' && !Full()) acc_ += ' ';
      acc_.append(pending_);
      spaceAfterLast_ = spaceAfter;
    }
    pending_.clear();
    capped_ = overflow_ = spaceBefore_ = false;
  }

  void EndTag() {
    Flush();
    if (!Full()) acc_ += ' ';
  }

 private:
  std::string& acc_;
  std::string pending_;
  bool capped_ = false;    // pending_ reached its cap; later text is not kept
  bool overflow_ = false;  // text that is not white space came after the cap
  bool spaceBefore_ = false;     // the current text node began with white space
  bool spaceAfterLast_ = false;  // the last text appended ended with white space
};

struct ParseState {
  Collector collector;
  xmlParserCtxtPtr ctxt = nullptr;
  int depth = 0;  // elements open now
};

// Runs a callback's work; nothing may unwind through libxml2's frames, so a failure
// (out of memory) stops the parser instead, keeping the text gathered so far.
template <class Work>
void Guarded(void* ctx, Work work) {
  auto& st = *static_cast<ParseState*>(ctx);
  try {
    work(st.collector);
  } catch (...) {
    xmlStopParser(st.ctxt);
    return;
  }
  if (st.collector.Full()) xmlStopParser(st.ctxt);
}

void OnCharacters(void* ctx, const xmlChar* ch, int len) {
  Guarded(ctx, [&](Collector& c) {
    if (len > 0) c.Characters(std::string_view(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len)));
  });
}

void OnStartElement(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int,
                    const xmlChar**) {
  Guarded(ctx, [](Collector& c) { c.Flush(); });
  // Deeper than any real document: the text so far is kept, the rest is not read.
  auto& st = *static_cast<ParseState*>(ctx);
  if (++st.depth > kMaxDepth) xmlStopParser(st.ctxt);
}

void OnEndElement(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto& st = *static_cast<ParseState*>(ctx);
  if (st.depth > 0) --st.depth;
  Guarded(ctx, [](Collector& c) { c.EndTag(); });
}

void IgnoreError(void*, xmlErrorPtr) {}

// Only the callbacks below are set. With no getEntity, entityDecl, resolveEntity or
// externalSubset, declared entities are never looked up, so references to them (a
// "billion laughs" document included) expand to nothing and no outside file is read.
xmlSAXHandler MakeHandler() {
  xmlSAXHandler h{};
  h.initialized = XML_SAX2_MAGIC;
  h.characters = OnCharacters;
  h.ignorableWhitespace = OnCharacters;
  h.cdataBlock = OnCharacters;
  h.startElementNs = OnStartElement;
  h.endElementNs = OnEndElement;
  h.serror = IgnoreError;
  return h;
}

void InitOnce() {
  // libxml2 must be initialised once before threads use it.
  static const bool done = (xmlInitParser(), true);
  (void)done;
}

class Parser {
 public:
  Parser(ParseState& st, const char* first, int n) {
    xmlSAXHandler h = MakeHandler();
    // The user data must not be the context itself, or libxml2 falls back to its
    // own entity lookup.
    ctxt_ = xmlCreatePushParserCtxt(&h, &st, first, n, nullptr);
    if (ctxt_ != nullptr) {
      xmlCtxtUseOptions(ctxt_, XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
      st.ctxt = ctxt_;
    }
  }
  ~Parser() {
    if (ctxt_ == nullptr) return;
    if (ctxt_->myDoc != nullptr) xmlFreeDoc(ctxt_->myDoc);  // made for DTD declarations
    ctxt_->myDoc = nullptr;
    xmlFreeParserCtxt(ctxt_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool ok() const { return ctxt_ != nullptr; }
  // Feeds bytes; false once the parser has stopped for good.
  bool Feed(const char* data, int n, bool last) {
    xmlParseChunk(ctxt_, data, n, last ? 1 : 0);
    return ctxt_->instate != XML_PARSER_EOF;
  }

 private:
  xmlParserCtxtPtr ctxt_ = nullptr;
};

}  // namespace

void XmlText(const ChunkReader& reader, std::string& acc) {
  if (acc.size() >= kMaxText) return;
  InitOnce();
  std::vector<char> buf(kFeedSize);
  // A reader that claims more than it was offered is taken at the offered size.
  const auto read = [&](std::span<char> into) {
    return std::min<std::ptrdiff_t>(reader(into), static_cast<std::ptrdiff_t>(into.size()));
  };
  // The context is made with the first four bytes, so it can tell the encoding.
  constexpr std::size_t kHead = 4;
  std::size_t have = 0;
  std::ptrdiff_t n = 1;
  while (have < kHead && n > 0) {
    n = read(std::span<char>(buf).subspan(have));
    if (n > 0) have += static_cast<std::size_t>(n);
  }
  if (have == 0) return;

  ParseState st{Collector(acc)};
  const int head = static_cast<int>(std::min(have, kHead));
  AttributeMeter meter;
  meter.Within(std::string_view(buf.data(), static_cast<std::size_t>(head)));
  Parser parser(st, buf.data(), head);
  if (!parser.ok()) return;
  // A tag with too many attributes ends the document just before that attribute.
  const auto feed = [&](const char* data, std::size_t len, bool last) {
    const std::size_t within = meter.Within(std::string_view(data, len));
    if (within < len) {
      parser.Feed(data, static_cast<int>(within), true);
      return false;
    }
    return parser.Feed(data, static_cast<int>(len), last);
  };
  bool going = feed(buf.data() + head, have - static_cast<std::size_t>(head), n == 0);
  while (going && n > 0 && !st.collector.Full()) {
    n = read(buf);
    if (n >= 0) going = feed(buf.data(), static_cast<std::size_t>(n), n == 0);
  }
  if (!st.collector.Full()) st.collector.Flush();
}

}  // namespace qmh::index::text
