/*
 * Runs the developer commands that drive the file index from the command line, printing every
 * result as one JSON line on `out`. RunIndexCommand dispatches on the first word to scan, search,
 * list or counts. Each handler first checks its word count and numbers, giving exit 2 through
 * usage. It then opens the index, does one operation and closes it, reporting an open, operation
 * or close error on `err` with exit 1. Only scan opens the database directly; the reading commands
 * go through openExisting, so a missing file fails instead. RunFoldCommand and RunTextCommand
 * print the folded form of a text and the document text extracted for a file.
 */
#include "index_cmd.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "core/json.h"
#include "index/documents.h"
#include "index/fold.h"
#include "index/index.h"
#include "index/writer.h"
#include "platform/fs.h"

namespace qmh::devtools {

namespace {

void printJson(std::FILE* out, const core::Json& j) { std::fprintf(out, "%s\n", core::DumpJson(j).c_str()); }

// Accepts only a whole base-10 number: "42" gives 42 and "-3" gives -3, while "", "1x" or a value
// outside long long give nullopt. errno is cleared first because strtoll sets it only on overflow,
// so a stale ERANGE left by an earlier call would otherwise reject a good number.
std::optional<int64_t> wholeNumber(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Prints the reason and the whole usage text, then returns 2, the bad-usage exit status, so
// callers can return its result directly.
int usage(std::FILE* err, const char* why) {
  std::fprintf(err, "qmh-dev index: %s\nusage:\n%s", why, kIndexUsage);
  return 2;
}

// An index that must exist already: reading commands never make an empty one.
core::Result<std::unique_ptr<index::Index>> openExisting(const std::string& db) {
  // With an error_code, is_regular_file does not throw: a missing path, a directory or an
  // unreachable parent all count as no index, and Index::Open is reached only for an existing
  // regular file.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(db, ec)) return core::Error::New("no index at " + db);
  return index::Index::Open(db);
}

int scan(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  // The subcommand word stays at args[0], so DB is args[1] and DIR is args[2]; an optional fourth
  // word must be exactly --no-throttle.
  if (args.size() < 3 || args.size() > 4) return usage(err, "scan needs DB and DIR");
  index::IndexOptions opts;
  if (args.size() == 4) {
    if (args[3] != "--no-throttle") return usage(err, ("unknown option " + args[3]).c_str());
    // A value-initialized throttle is what --no-throttle selects; every other fourth word is bad
    // usage.
    opts.throttle = {};
  }
  std::error_code ec;
  // The absolute, lexically normalized path is the folder ID, so "share/" and "./share" from the
  // same directory give the same ID. lexically_normal keeps a trailing separator, so the loop
  // below strips it, while leaving "/" itself intact.
  std::string dir = std::filesystem::absolute(args[2], ec).lexically_normal().string();
  if (ec) return usage(err, "DIR cannot be resolved");
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  auto idx = index::Index::Open(args[1], {}, opts);
  if (!idx.ok()) {
    std::fprintf(err, "qmh-dev index: %s\n", idx.error().text().c_str());
    return 1;
  }
  // Timing covers only the scan, not opening or closing the index.
  const auto start = std::chrono::steady_clock::now();
  auto files = (*idx)->ScanNow({dir, dir});
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // Close runs even when the scan failed, so the index is closed on every path after a successful
  // open; when both fail, the scan's error is the one reported.
  const core::Error closed = (*idx)->Close();
  if (!files.ok() || closed) {
    std::fprintf(err, "qmh-dev index: %s\n", (files.ok() ? closed : files.error()).text().c_str());
    return 1;
  }
  printJson(out, core::ObjectWriter().field("folder", dir).field("files", *files).field("seconds", took.count()).take());
  return 0;
}

int search(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  if (args.size() < 3 || args.size() > 4) return usage(err, "search needs DB and QUERY");
  // 0 stands for no LIMIT given; a given LIMIT is passed to Search without a range check here.
  int64_t limit = 0;
  if (args.size() == 4) {
    auto n = wholeNumber(args[3]);
    if (!n) return usage(err, "LIMIT must be a whole number");
    limit = *n;
  }
  auto idx = openExisting(args[1]);
  if (!idx.ok()) {
    std::fprintf(err, "qmh-dev index: %s\n", idx.error().text().c_str());
    return 1;
  }
  // Search hands back its matches directly rather than a Result, so only a failed Close can make
  // this command exit 1 once the index is open.
  for (const auto& f : (*idx)->Search(args[2], limit)) printJson(out, f);
  return (*idx)->Close() ? 1 : 0;
}

int list(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  if (args.size() < 2 || args.size() > 5) return usage(err, "list needs DB");
  // Words 3 and 4 fill nums in order, so "list DB pdf 0 10" gives offset 0 and limit 10. The cap
  // of five words keeps i - 3 within the two slots, and absent numbers stay 0.
  int64_t nums[2] = {0, 0};  // offset, limit
  for (std::size_t i = 3; i < args.size(); ++i) {
    auto n = wholeNumber(args[i]);
    if (!n) return usage(err, "OFFSET and LIMIT must be whole numbers");
    nums[i - 3] = *n;
  }
  auto idx = openExisting(args[1]);
  if (!idx.ok()) {
    std::fprintf(err, "qmh-dev index: %s\n", idx.error().text().c_str());
    return 1;
  }
  // A missing CATS word is passed as "", meaning all categories.
  auto files = (*idx)->List(args.size() > 2 ? args[2] : "", "", nums[0], nums[1]);
  if (!files.ok()) {
    std::fprintf(err, "qmh-dev index: %s\n", files.error().text().c_str());
    return 1;
  }
  for (const auto& f : *files) printJson(out, f);
  return (*idx)->Close() ? 1 : 0;
}

int counts(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  if (args.size() != 2) return usage(err, "counts needs DB");
  auto idx = openExisting(args[1]);
  if (!idx.ok()) {
    std::fprintf(err, "qmh-dev index: %s\n", idx.error().text().c_str());
    return 1;
  }
  auto cats = (*idx)->Counts();
  if (!cats.ok()) {
    std::fprintf(err, "qmh-dev index: %s\n", cats.error().text().c_str());
    return 1;
  }
  for (const auto& c : *cats) printJson(out, c);
  return (*idx)->Close() ? 1 : 0;
}

}  // namespace

// args[0] stays in args, so each handler sees its own name at args[0] and DB at args[1].
int RunIndexCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  if (args.empty()) return usage(err, "which index command?");
  if (args[0] == "scan") return scan(args, out, err);
  if (args[0] == "search") return search(args, out, err);
  if (args[0] == "list") return list(args, out, err);
  if (args[0] == "counts") return counts(args, out, err);
  return usage(err, ("unknown index command " + args[0]).c_str());
}

int RunFoldCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  if (args.size() != 1) {
    std::fprintf(err, "usage: qmh-dev fold TEXT\n");
    return 2;
  }
  printJson(out, core::Json(index::fold(args[0])));
  return 0;
}

int RunTextCommand(const std::vector<std::string>& args, const std::string& pdfHelper, std::FILE* out,
                   std::FILE* err) {
  // --fold is recognised only as the second word, so "text FILE" and "text FILE --fold" are the
  // only accepted forms.
  const bool folded = args.size() == 2 && args[1] == "--fold";
  if (args.size() != 1 && !folded) {
    std::fprintf(err, "usage: qmh-dev text FILE [--fold]\n");
    return 2;
  }
  std::error_code ec;
  // A missing or unreadable path fails here with exit 1, before any extraction is tried.
  const auto size = std::filesystem::file_size(args[0], ec);
  if (ec) {
    std::fprintf(err, "qmh-dev text: %s: %s\n", args[0].c_str(), ec.message().c_str());
    return 1;
  }
  const std::string name = std::filesystem::path(args[0]).filename().string();
  // Opened as the index opens a document: a final link is not followed; no text then.
  auto file = platform::OpenRegular(args[0]);
  // When the open fails, -1 is passed as the descriptor and the command still prints a JSON string
  // with exit 0. The extension of the base name chooses how the text is read, as the test's .doc
  // case printing "" shows.
  std::string text = index::DocumentTexts(pdfHelper)(core::Context::Background(), file.ok() ? file->get() : -1,
                                                     index::ExtOf(name), static_cast<int64_t>(size));
  if (folded) text = index::fold(text);
  printJson(out, core::Json(text));
  return 0;
}

}  // namespace qmh::devtools
