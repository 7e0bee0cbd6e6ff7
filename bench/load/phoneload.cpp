/*
 * Simulates one phone as a chain of calls. Connect dials the first pairing over loopback, wraps
 * the connection in phone::Files and resolves the share's folder id; Run then needs `files_` and
 * `folder_` set. Run repeatedly draws a weighted request kind, times Ask, and adds the result to
 * `tally_` or records it through Failed. Ask checks that each answer has the expected form and
 * draws its targets from the shared Tree. One generator, `rng_`, feeds Choose, Pick and Ask, so
 * equal seeds give the same order of kinds and picks.
 */
#include "phoneload.h"

#include <algorithm>

namespace qmh::load {

namespace {

// How often each kind is asked, out of the sum.
constexpr struct {
  Kind kind;
  int weight;
} kMix[] = {
    {Kind::kCategory, 20}, {Kind::kFolder, 20}, {Kind::kSearchWord, 15},
    {Kind::kSearchName, 15}, {Kind::kThumb, 15}, {Kind::kRead, 15},
};
constexpr int64_t kPage = 50;
constexpr int64_t kThumbSide = 256;
constexpr std::size_t kKeptFailures = 5;

const core::Error kNothing = core::Error::New("pusta odpowiedź tam, gdzie coś musi być");
const core::Error kNotJpeg = core::Error::New("miniatura nie jest plikiem JPEG");
const core::Error kNoEnd = core::Error::New("odczyt nie doszedł do końca pliku");

// Takes the random number modulo the weight sum and walks the weights, subtracting each in turn.
// For example, 45 passes kCategory (45 to 25) and kFolder (25 to 5), and 5 < 15 picks kSearchWord.
Kind Choose(std::mt19937& rng) {
  int total = 0;
  for (const auto& m : kMix) total += m.weight;
  int at = static_cast<int>(rng() % static_cast<unsigned>(total));
  for (const auto& m : kMix) {
    if (at < m.weight) return m.kind;
    at -= m.weight;
  }
  return kMix[0].kind;
}

}  // namespace

PhoneLoad::PhoneLoad(phone::State state, const Tree& tree, std::string share, uint32_t seed)
    : state_(std::move(state)), tree_(tree), share_(std::move(share)), rng_(seed) {}

// Fails before dialing when the state has no pairing. Only the first pairing is used, and the
// phone binds to 127.0.0.1.
core::Error PhoneLoad::Connect(const core::Context& ctx) {
  if (state_.pairings.empty()) return core::Error::New("obciążenie: telefon bez parowania");
  phone::DialOptions opt;
  opt.bind = {"127.0.0.1"};
  auto conn = phone::Dial(ctx, state_, state_.pairings.front(), opt);
  if (!conn.ok()) return core::Error::Wrap("obciążenie: połączenie telefonu " + state_.name, conn.error());
  conn_ = std::move(*conn);
  files_ = std::make_unique<phone::Files>(*conn_);
  auto folder = files_->ResolveFolder(share_);
  if (!folder.ok()) return core::Error::Wrap("obciążenie: folder " + share_, folder.error());
  folder_ = std::move(*folder);
  return {};
}

// `from` must not be empty, because the modulo by its size would divide by zero. Callers test
// emptiness first where a tree list can be empty.
const std::string& PhoneLoad::Pick(const std::vector<std::string>& from) { return from[rng_() % from.size()]; }

core::Result<PhoneLoad::Answer> PhoneLoad::Ask(Kind k) {
  // Passes an error through unchanged. It turns an empty list into kNothing unless `mayBeEmpty` is
  // set. A list answer carries no byte count.
  auto entries = [](const core::Result<std::vector<filesrv::Entry>>& r, bool mayBeEmpty) -> core::Result<Answer> {
    if (!r.ok()) return r.error();
    if (r->empty() && !mayBeEmpty) return kNothing;
    return Answer{0, r->empty()};
  };
  switch (k) {
    case Kind::kCategory: {
      // Every category the tree fills, at a random page within it.
      const struct {
        const char* cat;
        std::size_t files;
      } cats[] = {{"text", tree_.docs.size()}, {"photos", tree_.images.size()}, {"archives", tree_.others.size() / 2}};
      const auto& c = cats[rng_() % std::size(cats)];
      if (c.files == 0) return Answer{0, true};
      // A category with 120 files gives 2 pages, so the offset is 0 or 50. Fewer than 50 files
      // still give one page at offset 0.
      const auto pages = std::max<int64_t>(1, static_cast<int64_t>(c.files) / kPage);
      return entries(files_->Category(c.cat, static_cast<int64_t>(rng_() % static_cast<unsigned>(pages)) * kPage, kPage),
                     false);
    }
    case Kind::kFolder:
      return entries(files_->List(folder_, Pick(tree_.folders)), false);
    case Kind::kSearchWord:
      // Documents may still wait for their text to be read.
      return entries(files_->Search(Pick(tree_.docWords)), true);
    case Kind::kSearchName:
      return entries(files_->Search(Pick(tree_.nameWords)), false);
    case Kind::kThumb: {
      if (tree_.images.empty()) return Answer{0, true};
      auto jpeg = files_->Thumb(folder_, Pick(tree_.images), kThumbSide);
      if (!jpeg.ok()) return jpeg.error();
      // A JPEG stream begins with the SOI marker FF D8, so anything else, or fewer than 3 bytes,
      // counts as a failure.
      if (jpeg->size() < 3 || (*jpeg)[0] != 0xff || (*jpeg)[1] != 0xd8) return kNotJpeg;
      return Answer{static_cast<int64_t>(jpeg->size()), false};
    }
    case Kind::kRead: {
      if (tree_.others.empty()) return Answer{0, true};
      const std::string& rel = Pick(tree_.others);
      int64_t got = 0;
      // Reads in phone::kChunk pieces, each starting where the bytes so far end. A file that has
      // not reached eof after 64 chunks counts as kNoEnd. A zero-byte file counts as empty.
      for (int chunks = 0; chunks < 64; ++chunks) {
        auto c = files_->Read(folder_, rel, got, phone::kChunk);
        if (!c.ok()) return c.error();
        got += static_cast<int64_t>(c->data.size());
        if (c->eof) return Answer{got, got == 0};
      }
      return kNoEnd;
    }
    case Kind::kCount:
      break;
  }
  return Answer{0, true};
}

void PhoneLoad::Failed(Kind k, const core::Error& err) {
  tally_.Fail(k);
  // Every failure is counted, but only the texts of the first kKeptFailures are kept.
  if (failures_.size() < kKeptFailures) failures_.push_back(std::string(KindName(k)) + ": " + err.text());
}

void PhoneLoad::Run(std::chrono::steady_clock::time_point until) {
  while (std::chrono::steady_clock::now() < until) {
    const Kind k = Choose(rng_);
    const auto t0 = std::chrono::steady_clock::now();
    auto a = Ask(k);
    const auto took = std::chrono::steady_clock::now() - t0;
    if (!a.ok()) {
      Failed(k, a.error());
      if (!files_->broken().ok()) return;  // every later request would fail the same way
      continue;
    }
    // Only successful requests add their time, bytes and emptiness. Failures are counted without a
    // duration.
    tally_.Add(k, took, a->bytes, a->empty);
  }
}

// Does nothing when Connect never set `conn_`. Any error from closing is dropped.
void PhoneLoad::Close() {
  if (conn_) (void)conn_->Close();
}

}  // namespace qmh::load
