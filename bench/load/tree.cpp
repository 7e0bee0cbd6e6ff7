/*
 * Plans and writes the synthetic shared folder for a load run. A file's folder, name and kind
 * follow from its index alone, so PlanTree can list the tree without touching the disk. MakeTree
 * writes a few originals beside the root, creates the planned folders, then recomputes the same
 * paths. Documents get new text from a seeded generator, while pictures and other files are hard
 * links to the originals, picked by index.
 */
#include "tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <random>
#include <string_view>

#include "platform/unix_socket.h"
#include "thumb/testimg.h"

namespace qmh::load {

namespace {

// File names start with one of these words, picked by the tens digit of the index, so each block
// of ten files shares a word.
constexpr const char* kNameWords[] = {"faktura", "umowa",   "wakacje", "raport", "rachunek",
                                      "zdjecie", "notatka", "projekt", "lista",  "plan"};
constexpr const char* kDocWords[] = {
    "mieszkanie", "samochod",  "ubezpieczenie", "podatek",   "wynagrodzenie", "kredyt",    "remont",
    "ogrod",      "szkola",    "lekarz",        "przychodnia", "bilet",       "pociag",    "hotel",
    "rezerwacja", "spotkanie", "kwartal",       "budzet",    "sprzedaz",      "zakup",     "zamowienie",
    "dostawa",    "gwarancja", "serwis",        "przeglad",  "rachunek",      "energia",   "woda",
    "internet",   "telefon",   "abonament",     "czynsz",    "wspolnota",     "zebranie",  "protokol",
    "uchwala",    "wniosek",   "decyzja",       "urzad",     "deklaracja",    "zwrot",     "reklamacja",
    "przepis",    "ciasto",    "obiad",         "kolacja",   "urodziny",      "prezent",   "wycieczka",
    "gory",       "morze",     "jezioro",       "rower",     "trening",       "bieganie",  "basen",
    "ksiazka",    "biblioteka", "koncert",      "teatr",     "kino",          "muzeum",    "wystawa",
    "dokument"};

// Kind of the i-th file: three in ten documents, five pictures, two other files.
enum class FileKind { kDoc, kJpeg, kPng, kBin, kZip };
// The pattern repeats every ten indices: 0–2 documents, 3–6 JPEG, 7 PNG, 8 .bin and 9 .zip. For
// example, index 2345 ends in 5 and is a JPEG.
FileKind KindOf(int i) {
  switch (i % 10) {
    case 0:
    case 1:
    case 2:
      return FileKind::kDoc;
    case 3:
    case 4:
    case 5:
    case 6:
      return FileKind::kJpeg;
    case 7:
      return FileKind::kPng;
    case 8:
      return FileKind::kBin;
    default:
      return FileKind::kZip;
  }
}

constexpr std::string_view ExtOf(FileKind k) {
  switch (k) {
    case FileKind::kDoc:
      return "txt";
    case FileKind::kJpeg:
      return "jpg";
    case FileKind::kPng:
      return "png";
    case FileKind::kBin:
      return "bin";
    case FileKind::kZip:
      return "zip";
  }
  return "";
}

// The folder number is i / perFolder, split into a group of a hundred folders and the folder
// within it. With perFolder 100, file 12345 is in folder 123, which gives grupa001/katalog23.
std::string FolderOf(int i, const TreeSpec& spec) {
  const int f = i / spec.perFolder;
  return fmt::format("grupa{:03}/katalog{:02}", f / 100, f % 100);
}

// The zero-padded index keeps every name distinct; file 12345 becomes rachunek-012345.jpg.
std::string NameOf(int i) { return fmt::format("{}-{:06}.{}", kNameWords[(i / 10) % 10], i, ExtOf(KindOf(i))); }

// The originals pictures and other files link to, in a folder beside the tree.
constexpr int kJpegs = 4, kPngs = 2, kBlobs = 4;
std::string OriginalsOf(const std::string& root) { return root + "/../oryginaly"; }
std::string Original(FileKind k, int i) {
  const int of = k == FileKind::kJpeg ? kJpegs : k == FileKind::kPng ? kPngs : kBlobs;
  return fmt::format("wzor{}.{}", i % of, ExtOf(k));
}

// Loops because write may take only part of the data. EINTR retries, and other failures return an
// error naming the path.
core::Error WriteAll(const std::string& path, std::string_view data) {
  platform::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return core::ErrnoError(path, errno);
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return core::ErrnoError(path, errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Returns a view, not a copy, valid only while b lives. The temporary image bytes are therefore
// written within the same full expression.
std::string_view AsText(const core::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Pictures large enough that a thumbnail costs real decoding and scaling.
core::Error WriteOriginals(const std::string& dir, uint32_t seed) {
  namespace ti = thumb::testimg;
  for (int i = 0; i < kJpegs; ++i) {
    const auto px = ti::Fill(1600, 1200, [i](int x, int y) {
      return ti::Rgba{static_cast<uint8_t>(x / 7 + i * 40), static_cast<uint8_t>(y / 5), static_cast<uint8_t>((x + y) / 11)};
    });
    if (auto err = WriteAll(dir + "/" + Original(FileKind::kJpeg, i), AsText(ti::JpegOf(px)))) return err;
  }
  for (int i = 0; i < kPngs; ++i) {
    if (auto err = WriteAll(dir + "/" + Original(FileKind::kPng, i), AsText(ti::PngOf(ti::Quadrant(800, 600 + i)))))
      return err;
  }
  std::mt19937 rng(seed);
  for (FileKind k : {FileKind::kBin, FileKind::kZip}) {
    for (int i = 0; i < kBlobs; ++i) {
      // The sizes 8192 << i give 8, 16, 32 and 64 KiB. One rng runs through the .bin blobs and
      // then the .zip blobs, so every blob differs, yet all repeat for the same seed.
      std::string data(static_cast<std::size_t>(8192) << i, '\0');
      for (auto& c : data) c = static_cast<char>(rng());
      if (auto err = WriteAll(dir + "/" + Original(k, i), data)) return err;
    }
  }
  return {};
}

std::string DocText(int i, std::mt19937& rng) {
  std::string text = fmt::format("Dokument {} nr {}\n", kNameWords[(i / 10) % 10], i);
  // Each document takes 40 to 239 words from the rng that MakeTree passes in index order, with a
  // line break after every twelfth word.
  const int words = 40 + static_cast<int>(rng() % 200);
  for (int w = 0; w < words; ++w) {
    text += kDocWords[rng() % std::size(kDocWords)];
    text += (w % 12 == 11) ? '\n' : ' ';
  }
  text += '\n';
  return text;
}

}  // namespace

Tree PlanTree(const TreeSpec& spec) {
  Tree t;
  t.docWords.assign(std::begin(kDocWords), std::end(kDocWords));
  t.nameWords.assign(std::begin(kNameWords), std::end(kNameWords));
  // The top folder comes first as an empty relative path, which MakeTree skips because root
  // already exists.
  t.folders.push_back("");
  std::string lastTop;
  for (int i = 0; i < spec.files; ++i) {
    const std::string folder = FolderOf(i, spec);
    // Files are visited in index order, so the folder changes only when i crosses a multiple of
    // perFolder. A new group is listed before its first folder: file 10000 at perFolder 100 adds
    // grupa001 and then grupa001/katalog00.
    if (t.folders.back() != folder) {
      const std::string top = folder.substr(0, folder.find('/'));
      if (top != lastTop) t.folders.push_back(lastTop = top);
      t.folders.push_back(folder);
    }
    std::string rel = folder + "/" + NameOf(i);
    switch (KindOf(i)) {
      case FileKind::kDoc:
        t.docs.push_back(std::move(rel));
        break;
      case FileKind::kJpeg:
      case FileKind::kPng:
        t.images.push_back(std::move(rel));
        break;
      default:
        t.others.push_back(std::move(rel));
        break;
    }
  }
  return t;
}

core::Result<Tree> MakeTree(const std::string& root, const TreeSpec& spec) {
  // The originals stay outside the shared folder: only the links are indexed.
  const std::string originals = OriginalsOf(root);
  if (::mkdir(originals.c_str(), 0755) != 0 && errno != EEXIST) return core::ErrnoError(originals, errno);
  if (auto err = WriteOriginals(originals, spec.seed)) return err;
  Tree t = PlanTree(spec);
  for (const auto& f : t.folders) {
    if (f.empty()) continue;
    const std::string path = root + "/" + f;
    // mkdir fails on an existing folder, which is why root must be empty. Groups come before their
    // folders, so parents always exist.
    if (::mkdir(path.c_str(), 0755) != 0) return core::ErrnoError(path, errno);
  }
  std::mt19937 rng(spec.seed);
  for (int i = 0; i < spec.files; ++i) {
    const std::string path = root + "/" + FolderOf(i, spec) + "/" + NameOf(i);
    const FileKind k = KindOf(i);
    if (k == FileKind::kDoc) {
      if (auto err = WriteAll(path, DocText(i, rng))) return err;
      continue;
    }
    // All pictures in one block of ten link to the same original. For i 3..6 the block is 0,
    // giving wzor0.jpg; the next block uses wzor1.jpg, wrapping after four.
    const std::string from = originals + "/" + Original(k, i / 10);
    if (::link(from.c_str(), path.c_str()) != 0) return core::ErrnoError(path, errno);
  }
  return t;
}

}  // namespace qmh::load
