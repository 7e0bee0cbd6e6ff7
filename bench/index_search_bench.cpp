// Search and category pages on an index of a million files: two-word searches (goal:
// p50 <= 2 ms, p99 <= 20 ms) and category pages of 200 rows (goal: p50 <= 1 ms), plus
// the resident memory of a process that has just opened the index.
//
//   bench_index_search [DB [FILES]]
// DB: the index file to use; generated when it does not exist (default: a temporary
// file, removed at the end). FILES: how many files to generate (default 1,000,000).
// QMH_BENCH_PRAGMA: a statement run on every pooled connection before measuring, to
// compare connection settings (for example "PRAGMA cache_size=-16384").
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "index/categories.h"
#include "index/fold.h"
#include "index/index.h"
#include "index/search.h"
#include "index/testing.h"

namespace {

using namespace qmh;
using Clock = std::chrono::steady_clock;

// Photo, music and film directories go to the first folder id; document and project directories go
// to the second.
constexpr const char* kFolders[] = {"6f1d2c3b-0a4e-4f5a-9b8c-7d6e5f4a3b2c", "0c9b8a7f-6e5d-4c3b-8a29-1f0e9d8c7b6a"};

// Forty events under each of the 15 years 2010 to 2024 give 600 photo directories.
const std::vector<std::string> kEvents = {
    "Wakacje Chorwacja", "Urodziny Zosi", "Święta", "Wesele Kasi i Tomka", "Góry Tatry", "Mazury", "Sylwester",
    "Komunia", "Wycieczka Kraków", "Ogród", "Remont", "Narty Austria", "Majówka", "Bałtyk", "Rower",
    "Paryż", "Rzym", "Londyn", "Praga", "Berlin", "Koncert", "Przedszkole", "Szkoła", "Piknik", "Grill",
    "Zoo", "Jesień", "Zima", "Wiosna", "Lato", "Dom", "Pies Burek", "Kot", "Samochód", "Ślub",
    "Chrzciny", "Imieniny", "Spływ kajakowy", "Camping", "Las",
};
// Fifty topics times 15 years give 750 document directories.
const std::vector<std::string> kTopics = {
    "Faktury", "Umowy", "Podatki", "Bank", "Ubezpieczenia", "Praca", "Szkoła", "Zdrowie", "Samochód",
    "Mieszkanie", "Rachunki", "Prąd", "Gaz", "Internet", "Telefon", "Kredyt", "Leasing", "Firma", "ZUS",
    "PIT", "Projekty", "Oferty", "Zamówienia", "Reklamacje", "Gwarancje", "Instrukcje", "Przepisy",
    "Korespondencja", "Pisma", "Wnioski", "Sprawozdania", "Budżet", "Inwestycje", "Emerytura", "Wakacje",
    "Remont", "Ogród", "Dzieci", "Przedszkole", "Studia", "Kursy", "Certyfikaty", "CV", "Rekrutacja",
    "Spotkania", "Notatki", "Protokoły", "Regulaminy", "Cenniki", "Katalogi",
};
// Used both in document and project file names and as the second word of document and project
// queries.
const std::vector<std::string> kDocWords = {
    "faktura", "umowa", "najmu", "raport", "kwartalny", "roczny", "sprawozdanie", "finansowe", "oferta",
    "zamówienie", "protokół", "notatka", "spotkania", "wniosek", "pismo", "potwierdzenie", "przelewu",
    "rachunek", "polisa", "aneks", "projekt", "prezentacja", "budżet", "plan", "harmonogram", "lista",
    "zakupów", "instrukcja", "obsługi", "gwarancja", "reklamacja", "cennik", "katalog", "regulamin",
    "zaświadczenie", "deklaracja", "zeznanie", "podatkowe", "korekta", "skan", "kopia", "wersja", "final",
    "draft", "poprawki", "uwagi", "budowa", "remont", "kosztorys", "analiza",
};
// Thirty-two artists with 25 albums each give 800 music directories.
const std::vector<std::string> kArtists = {
    "Czesław Niemen", "Maanam", "Perfect", "Lady Pank", "Kult", "Dżem", "Myslovitz", "Kasia Kowalska",
    "Budka Suflera", "Republika", "T.Love", "Hey", "Wilki", "Akurat", "Kayah", "Sistars", "Coma", "Riverside",
    "Behemoth", "Vader", "Strachy na Lachy", "Happysad", "Kombii", "Lombard", "Varius Manx", "Edyta Górniak",
    "Ania Dąbrowska", "Grzegorz Turnau", "Marek Grechuta", "Skaldowie", "Czerwone Gitary", "Trubadurzy",
};
const std::vector<std::string> kTitles = {
    "Dziwny jest ten świat", "Jednego serca", "Autobiografia", "Kryzysowa narzeczona", "Arahja", "Whisky",
    "Długość dźwięku samotności", "Jak rzecz", "Jolka Jolka", "Biała flaga", "Warszawa", "Teksański",
    "Baśka", "Lubię wracać", "Testosteron", "Na kolana", "Mój przyjacielu", "Zawsze tam gdzie ty",
    "Nie płacz Ewka", "Kolorowe jarmarki", "Anna Maria", "Wiosna", "Pod papugami", "Sen o Warszawie",
};
// Thirty series with 10 seasons each give 300 film directories.
const std::vector<std::string> kSeries = {
    "Ranczo", "Czterej pancerni", "Alternatywy 4", "Miodowe lata", "Ojciec Mateusz", "Wiedźmin",
    "Kiepscy", "Klan", "Plebania", "Stawka większa niż życie", "Przyjaciele", "Dom", "Ekstradycja",
    "Kryminalni", "Londyńczycy", "Belfer", "Rojst", "Wataha", "Odwilż", "Pitbull", "Glina", "Bodo",
    "Na dobre i na złe", "M jak miłość", "Barwy szczęścia", "Korona królów", "Czas honoru", "Misja Afganistan",
    "Detektywi", "Komisarz Alex",
};
// Thirty projects times these 20 modules give 600 project directories, for 3,050 directories in
// all.
const std::vector<std::string> kModules = {
    "core", "net", "ui", "db", "auth", "index", "search", "parser", "render", "audio", "video", "storage",
    "config", "logging", "tests", "tools", "docs", "build", "scripts", "assets",
};
const std::vector<std::string> kProjects = {
    "quillmere-sync", "domowy-budzet", "galeria", "sklep-online", "strona-www", "czat", "kalendarz",
    "notatnik", "gra-planszowa", "robot", "stacja-pogodowa", "inteligentny-dom", "przepisy", "biblioteka",
    "rowerownia", "fotoblog", "kosztorys", "magazyn", "rezerwacje", "ankiety", "mapa", "kurs-online",
    "portfolio", "tracker", "kompilator", "emulator", "edytor", "serwer", "klient", "aplikacja",
};

struct Dir {
  // Points at one of the kFolders string literals, so it stays valid for the whole run.
  const char* folder;
  std::string path;
  int area;  // 0 photos, 1 documents, 2 music, 3 films, 4 projects
  std::vector<std::string> words;  // words of the path, for queries
};

// Uses no randomness, so every call returns the same 3,050 directories in the same order;
// makeQueries relies on this to aim its queries at paths that the generator wrote.
std::vector<Dir> makeDirs() {
  std::vector<Dir> dirs;
  for (int y = 2010; y <= 2024; ++y) {
    for (const auto& e : kEvents) dirs.push_back({kFolders[0], fmt::format("Zdjęcia/{}/{}", y, e), 0, {std::to_string(y), e}});
  }
  for (const auto& t : kTopics) {
    for (int y = 2010; y <= 2024; ++y) dirs.push_back({kFolders[1], fmt::format("Dokumenty/{}/{}", t, y), 1, {t, std::to_string(y)}});
  }
  for (std::size_t a = 0; a < kArtists.size(); ++a) {
    for (int n = 1; n <= 25; ++n) {
      dirs.push_back({kFolders[0], fmt::format("Muzyka/{}/Album {}", kArtists[a], n), 2, {kArtists[a], "album"}});
    }
  }
  for (const auto& s : kSeries) {
    for (int n = 1; n <= 10; ++n) dirs.push_back({kFolders[0], fmt::format("Filmy/{}/Sezon {}", s, n), 3, {s, "sezon"}});
  }
  for (const auto& p : kProjects) {
    for (const auto& m : kModules) dirs.push_back({kFolders[1], fmt::format("Projekty/{}/src/{}", p, m), 4, {p, m}});
  }
  return dirs;
}

template <class T>
const T& pick(std::mt19937_64& rng, const std::vector<T>& v) {
  // The vector must not be empty: the index is rng() modulo its size.
  return v[rng() % v.size()];
}

// seq numbers files within one directory. The area picks both the extension list and the name
// pattern; for example, a document in a 2015 topic directory could be named "faktura umowa 7
// 2015.pdf".
std::string fileName(std::mt19937_64& rng, const Dir& d, int seq) {
  static const char* photoExt[] = {"jpg", "JPG", "jpeg", "png", "heic", "mp4", "mov", "CR2"};
  static const char* docExt[] = {"pdf", "docx", "xlsx", "doc", "odt", "txt", "pptx", "csv", "jpg", "zip"};
  static const char* musicExt[] = {"mp3", "mp3", "flac", "m4a", "ogg", "jpg"};
  static const char* filmExt[] = {"mkv", "mp4", "avi", "srt"};
  static const char* codeExt[] = {"cpp", "h", "json", "md", "log", "py", "js", "html", "yml", "png"};
  switch (d.area) {
    case 0: {
      const char* ext = photoExt[rng() % std::size(photoExt)];
      switch (rng() % 4) {
        case 0: return fmt::format("IMG_{}{:02}{:02}_{:06}.{}", 2010 + rng() % 15, 1 + rng() % 12, 1 + rng() % 28, seq, ext);
        case 1: return fmt::format("DSC{:05}.{}", seq, ext);
        case 2: return fmt::format("PXL_{}{:02}{:02}_{:09}.{}", 2018 + rng() % 7, 1 + rng() % 12, 1 + rng() % 28, seq, ext);
        // For photo directories words[1] is the event, so this pattern gives names such as "Mazury
        // 12.jpg".
        default: return fmt::format("{} {}.{}", d.words[1], seq, ext);
      }
    }
    case 1: {
      const char* ext = docExt[rng() % std::size(docExt)];
      return fmt::format("{} {} {} {}.{}", pick(rng, kDocWords), pick(rng, kDocWords), seq, d.words[1], ext);
    }
    case 2:
      return fmt::format("{:03} - {}.{}", seq, pick(rng, kTitles), musicExt[rng() % std::size(musicExt)]);
    case 3:
      // For films words[0] is the series, and seq serves as the episode number.
      return fmt::format("{} S{:02}E{:03}.{}", d.words[0], 1 + rng() % 10, seq, filmExt[rng() % std::size(filmExt)]);
    default:
      // For projects words[1] is the module, giving names such as "core_raport_3.cpp".
      return fmt::format("{}_{}_{}.{}", d.words[1], pick(rng, kDocWords), seq, codeExt[rng() % std::size(codeExt)]);
  }
}

// Inserts every row through one prepared statement inside one transaction, then prints the time
// taken and the row count per category. The fixed seed 42 makes the same files argument always
// produce the same rows.
int generate(const std::string& path, int files) {
  auto idx = index::Index::Open(path);
  if (!idx.ok()) {
    std::fprintf(stderr, "open: %s\n", idx.error().text().c_str());
    return 1;
  }
  const auto dirs = makeDirs();
  std::mt19937_64 rng(42);
  const auto t0 = Clock::now();
  {
    auto c = (*idx)->db().Acquire();
    if (!c.ok()) return 1;
    // A large page cache for the bulk insert only: the full-text index grows in memory.
    if (auto err = c->Exec("PRAGMA cache_size=-262144")) return 1;
    // One transaction around all the inserts, committed below, so rows do not each commit on their
    // own.
    auto tx = index::Tx::Begin(*c);
    if (!tx.ok()) return 1;
    auto st = c->Prepare(
        "INSERT INTO files(folder, rel, name, ext, cat, size, mtime, seen, fname) VALUES(?,?,?,?,?,?,?,?,?)");
    if (!st.ok()) return 1;
    // A counter per directory, so that file names within one directory are numbered 1, 2, 3 and so
    // on.
    std::vector<int> seq(dirs.size());
    for (int i = 0; i < files; ++i) {
      // A few directories are large, most small.
      const std::size_t di = rng() % 4 == 0 ? rng() % 50 : rng() % dirs.size();
      const Dir& d = dirs[di];
      const std::string name = fileName(rng, d, ++seq[di]);
      const std::string rel = d.path + "/" + name;
      const std::string ext = index::testing::extOf(name);
      const auto size = static_cast<int64_t>(rng() % 20'000'000);
      // Modification times are spread over 473,000,000 seconds, about 15 years.
      const auto mtime = static_cast<int64_t>(1262304000 + rng() % 473'000'000);
      // The statement is reused for every row, so it is reset before the next bind.
      st->Reset();
      // Values are bound in the column order of the INSERT. fname receives searchText of the whole
      // relative path, so the directory's words become searchable together with the name.
      core::Error err = st->Bind({d.folder, rel, name, ext, std::string(index::Category(ext)), size, mtime,
                                  int64_t{1}, index::searchText(rel)});
      if (!err) err = st->Run();
      if (err) {
        std::fprintf(stderr, "insert: %s\n", err.text().c_str());
        return 1;
      }
    }
    if (auto err = tx->Commit()) {
      std::fprintf(stderr, "commit: %s\n", err.text().c_str());
      return 1;
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // Category counts are read before Close, since the index cannot be queried after it.
  auto counts = (*idx)->Counts();
  if (auto err = (*idx)->Close()) {
    std::fprintf(stderr, "close: %s\n", err.text().c_str());
    return 1;
  }
  std::printf("generated %d files in %zu directories: %.1f s (%.0f files/s), %.0f MB\n", files, dirs.size(), secs,
              files / secs, static_cast<double>(std::filesystem::file_size(path)) / 1e6);
  if (counts.ok()) {
    for (const auto& c : *counts) std::printf("  %-9s %8lld\n", c.Cat.c_str(), static_cast<long long>(c.Count));
  }
  return 0;
}

// Returns the VmRSS value in KiB, or -1 when the line is not found.
long rssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

struct Stats {
  double p50 = 0, p99 = 0, max = 0;
};

// Nearest rank on a sorted copy: at(q) takes index floor(q·n), clamped to n−1, so for n = 2000 p50
// is element 1000 and p99 is element 1980. ms must not be empty.
Stats stats(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))]; };
  return {at(0.5), at(0.99), ms.back()};
}

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Words are folded and tokenised the same way the search does; size() counts bytes, so the
// three-byte minimum is a byte count.
std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> out;
  for (auto& w : index::tokens(index::fold(text))) {
    if (w.size() >= 3) out.push_back(std::move(w));
  }
  return out;
}

// Queries as people type them: mostly a word of a folder's path with a word that its
// files' names use, some two unrelated words; the second word is sometimes cut to a
// prefix of at least three letters.
std::vector<std::string> makeQueries(int n) {
  // A fixed seed, separate from the generator's, gives the same 2,000 queries on every run.
  std::mt19937_64 rng(7);
  const auto dirs = makeDirs();
  std::vector<std::string> all;
  for (const auto* list : {&kEvents, &kTopics, &kDocWords, &kArtists, &kTitles, &kSeries, &kModules, &kProjects}) {
    for (const auto& s : *list) {
      for (auto& w : wordsOf(s)) all.push_back(std::move(w));
    }
  }
  // Pieces of the photo name patterns and extensions, which fileName writes into photo file names.
  const std::vector<std::string> photoWords = {"img", "dsc", "pxl", "jpg", "heic", "mp4", "2019", "2023"};
  std::vector<std::string> titleWords;
  for (const auto& t : kTitles) {
    for (auto& w : wordsOf(t)) titleWords.push_back(std::move(w));
  }
  std::vector<std::string> docWords;
  for (const auto& t : kDocWords) docWords.push_back(index::fold(t));
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    std::string a, b;
    // Seven queries in ten combine a word from one directory's path with a word that file names in
    // that directory can contain.
    if (rng() % 10 < 7) {
      const Dir& d = pick(rng, dirs);
      const auto words = wordsOf(d.path);
      a = pick(rng, words);
      // Documents and projects fall to the default and take a document word, as fileName uses
      // kDocWords for both.
      switch (d.area) {
        case 0: b = pick(rng, photoWords); break;
        case 2: b = pick(rng, titleWords); break;
        case 3: b = "sezon"; break;
        default: b = pick(rng, docWords);
      }
    } else {
      a = pick(rng, all);
      b = pick(rng, all);
    }
    // Three queries in ten cut b, when longer than 3 bytes, to a length between 3 and size−1. For
    // example "faktura" (7 bytes) becomes anything from "fak" to "faktur", so the cut is always a
    // real prefix.
    if (rng() % 10 < 3 && b.size() > 3) b.resize(3 + rng() % (b.size() - 3));
    out.push_back(a + " " + b);
  }
  return out;
}

// What a search pays before any ranking: finding the files that the first pass's match
// expression selects. Every pass ranks all of its matches (rank, then newer first), so
// no search of a query can be faster than this.
int measureMatchFloor(index::Index& idx, const std::vector<std::string>& queries) {
  // One connection is held for all the queries and released when the function returns.
  auto conn = idx.db().Acquire();
  if (!conn.ok()) return 1;
  std::vector<double> times;
  std::vector<double> matches;
  for (const auto& q : queries) {
    const auto toks = index::tokens(index::fold(q));
    if (toks.empty()) continue;
    // Preparing and binding stay outside the timed span; only Step is timed.
    auto st = conn->Prepare("SELECT count(*) FROM files_fts WHERE files_fts MATCH ?");
    if (!st.ok()) return 1;
    // ftsQuery builds the first pass's match expression from the folded tokens.
    if (auto err = st->Bind({index::Arg{index::ftsQuery(toks)}})) return 1;
    const auto s = Clock::now();
    auto row = st->Step();
    times.push_back(msSince(s));
    // count(*) returns one row; a failed step is recorded as zero matches.
    matches.push_back(row.ok() && *row ? static_cast<double>(st->Int(0)) : 0);
  }
  const Stats t = stats(times);
  // The same percentile code is reused to summarise match counts instead of times.
  const Stats m = stats(matches);
  std::printf("  floor (matching alone, first pass): p50 %.3f ms, p99 %.3f ms; matches per query p50 %.0f, p99 %.0f\n",
              t.p50, t.p99, m.p50, m.p99);
  return 0;
}

// Opens the index while measuring time and memory, runs the optional statement, times 2,000
// searches and the match floor, lists the slowest queries, then times category pages. Each failure
// returns 1.
int measure(const std::string& path) {
  const long before = rssKb();
  const auto t0 = Clock::now();
  auto idx = index::Index::Open(path);
  if (!idx.ok()) {
    std::fprintf(stderr, "open: %s\n", idx.error().text().c_str());
    return 1;
  }
  const double openMs = msSince(t0);
  const long opened = rssKb();
  std::printf("open: %.1f ms; resident memory %ld KiB before, %ld KiB after opening\n", openMs, before, opened);
  if (const char* pragma = std::getenv("QMH_BENCH_PRAGMA")) {
    std::vector<index::Conn> conns;
    // All kMaxConns connections are acquired and held together in conns before the statement runs
    // on any of them.
    for (int i = 0; i < index::kMaxConns; ++i) {
      auto c = (*idx)->db().Acquire();
      if (!c.ok()) return 1;
      conns.push_back(std::move(c).value());
    }
    for (auto& c : conns) {
      if (auto err = c.Exec(pragma)) {
        std::fprintf(stderr, "%s: %s\n", pragma, err.text().c_str());
        return 1;
      }
    }
    std::printf("connections: %s\n", pragma);
  }

  const auto queries = makeQueries(2000);
  // The first 100 queries run once untimed and are timed again in the loop below.
  for (int i = 0; i < 100; ++i) (void)(*idx)->Search(queries[static_cast<std::size_t>(i)], 100);  // warm the cache
  std::vector<double> times;
  std::size_t hits = 0, empty = 0;
  for (const auto& q : queries) {
    const auto s = Clock::now();
    const auto r = (*idx)->Search(q, 100);
    times.push_back(msSince(s));
    hits += r.size();
    empty += r.empty() ? 1 : 0;
  }
  Stats st = stats(times);
  std::printf("two-word search (limit 100), %zu queries, %zu without result, %.1f rows on average:\n"
              "  p50 %.3f ms (goal <= 2), p99 %.3f ms (goal <= 20), max %.3f ms\n",
              queries.size(), empty, static_cast<double>(hits) / static_cast<double>(queries.size()), st.p50, st.p99,
              st.max);
  // Percentage of the search times at or below ms.
  const auto within = [&](double ms) {
    return 100.0 * static_cast<double>(std::count_if(times.begin(), times.end(), [&](double t) { return t <= ms; })) /
           static_cast<double>(times.size());
  };
  std::printf("  %.1f%% within 2 ms, %.1f%% within 20 ms\n", within(2), within(20));
  // Runs after the timed searches, so the floor is measured on a cache that those searches have
  // already warmed.
  if (int rc = measureMatchFloor(**idx, queries)) return rc;
  std::vector<std::pair<double, std::string>> slow;
  for (std::size_t i = 0; i < queries.size(); ++i) slow.emplace_back(times[i], queries[i]);
  // Sorting through reverse iterators gives descending time, ties broken by query text; the five
  // printed below need at least five queries, and there are 2,000.
  std::sort(slow.rbegin(), slow.rend());
  std::printf("  slowest:");
  for (std::size_t i = 0; i < 5; ++i) std::printf(" \"%s\" %.1f ms;", slow[i].second.c_str(), slow[i].first);
  std::printf("\n");

  std::vector<std::string> keys;
  if (auto counts = (*idx)->Counts(); counts.ok()) {
    for (const auto& c : *counts) {
      // Only categories holding at least 2,000 files are paged, enough for ten 200-row pages at
      // offsets up to 1,800.
      if (c.Count >= 2000) keys.push_back(c.Cat);
    }
  }
  // With no category that large, "photos" is paged on its own.
  if (keys.empty()) keys.emplace_back("photos");
  std::vector<double> page, deep, all;
  std::mt19937_64 rng(3);
  for (int i = 0; i < 2000; ++i) {
    const std::string& key = pick(rng, keys);
    auto s = Clock::now();
    auto r = (*idx)->List(key, "", 0, 200);
    page.push_back(msSince(s));
    if (!r.ok()) {
      std::fprintf(stderr, "list: %s\n", r.error().text().c_str());
      return 1;
    }
    s = Clock::now();
    (void)(*idx)->List(key, "", static_cast<int64_t>(rng() % 10) * 200, 200);
    deep.push_back(msSince(s));
  }
  for (int i = 0; i < 20; ++i) {
    const auto s = Clock::now();
    (void)(*idx)->List("", "", 0, 200);
    all.push_back(msSince(s));
  }
  st = stats(page);
  std::printf("category page of 200 rows: p50 %.3f ms (goal <= 1), p99 %.3f ms\n", st.p50, st.p99);
  st = stats(deep);
  std::printf("category page of 200 rows at offsets 0..1800: p50 %.3f ms, p99 %.3f ms\n", st.p50, st.p99);
  st = stats(all);
  std::printf("page of 200 rows over all categories: p50 %.3f ms\n", st.p50);
  std::printf("resident memory after the queries: %ld KiB\n", rssKb());
  (void)(*idx)->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : "";
  const int files = argc > 2 ? std::atoi(argv[2]) : 1'000'000;
  std::string tmpDir;
  if (path.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmh-index-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    tmpDir = tmpl;
    path = tmpDir + "/index.db";
  }
  int rc = 0;
  // An existing file is reused as it is, and the FILES argument is then ignored.
  if (!std::filesystem::exists(path)) {
    // Generated in a child, so the measuring process starts with a clean heap.
    const pid_t pid = fork();
    if (pid == 0) {
      const int code = generate(path, files);
      std::fflush(stdout);
      // _exit does not flush stdio, so the child's buffered report is flushed first.
      _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A nonzero exit or a death by signal gives a nonzero rc, and the measuring step is skipped.
    rc = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  if (rc == 0) rc = measure(path);
  // Only the temporary directory created here is removed; a DB path given by the user is kept.
  if (!tmpDir.empty()) std::filesystem::remove_all(tmpDir);
  return rc;
}
