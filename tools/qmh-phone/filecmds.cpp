/*
 * Carries out one file command over a Files connection and prints its result to io.out, either as
 * readable lines or as JSON, or puts a complaint on io.err. Runner dispatches on the command kind,
 * and each handler resolves the folder and makes the Files request, mapping failures to exit codes
 * through FileExitCode. While Get and Put run, ProgressLine redraws a single progress line on
 * io.err. RunShell reads io.in line by line and builds a Runner per line whose complaints carry
 * that line's prefix. It keeps the first failing status and stops as soon as Files reports the
 * connection broken.
 */
#include "filecmds.h"

#include <fmt/format.h>
#include <stdio.h>

#include <filesystem>
#include <map>

#include "core/json.h"
#include "core/time.h"
#include "messages.h"

namespace qmh::phone {

namespace {

void Print(std::FILE* f, const std::string& text) { std::fprintf(f, "%s\n", text.c_str()); }
void PrintJson(std::FILE* f, const core::OrderedJson& j) { Print(f, core::DumpJson(j)); }

// "d" or "-", the size, the local modification time and what names the entry.
std::string EntryLine(const filesrv::Entry& e, const std::string& name) {
  // The size is right-aligned in 12 columns, and the modification time is shown in local time to
  // the minute.
  return fmt::format("{} {:>12} {} {}", e.IsDir ? "d" : "-", e.Size, core::LocalStamp(e.MTime, "%Y-%m-%d %H:%M"), name);
}

// One line on the terminal, rewritten as the transfer goes; ended when the transfer is.
class ProgressLine {
 public:
  ProgressLine(const Console& io, std::string label) : io_(io), label_(std::move(label)) {}
  // Ends the progress line with a newline only if it was ever drawn, so the next output starts on
  // a fresh line.
  ~ProgressLine() {
    if (shown_) std::fputc('\n', io_.err);
  }
  // The callback from fn captures this, so a copy would leave it pointing at the original.
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  Progress fn() {
    // Without progress display Files gets an empty Progress and draws nothing.
    if (!io_.progress) return {};
    return [this](int64_t done, int64_t total) {
      // A zero total counts as 100% to avoid dividing by zero; done 512 of total 2048 gives 25.
      const int64_t pct = total > 0 ? done * 100 / total : 100;
      // The leading carriage return puts each redraw over the previous one on the same line.
      std::fprintf(io_.err, "\r%s: %3lld%% (%s)", label_.c_str(), static_cast<long long>(pct),
                   TransferredText(done, total, io_.lang).c_str());
      std::fflush(io_.err);
      shown_ = true;
    };
  }

 private:
  const Console& io_;
  std::string label_;
  bool shown_ = false;
};

class Runner {
 public:
  Runner(Files& f, const Console& io, std::string where) : f_(f), io_(io), where_(std::move(where)) {}

  int Run(const Command& cmd) {
    switch (cmd.kind) {
      case Command::kFolders:
        return Folders(cmd);
      case Command::kLs:
        return Ls(cmd);
      case Command::kGet:
        return Get(cmd);
      case Command::kPut:
        return Put(cmd);
      case Command::kMv:
        return Mv(cmd);
      case Command::kRm:
        return Rm(cmd);
      case Command::kSearch:
        // Search and List both print through Found; the parser is relied on to supply args[0].
        return Found(cmd, f_.Search(cmd.args[0]));
      case Command::kCats:
        return Cats(cmd);
      case Command::kList:
        return Found(cmd, f_.Category(cmd.args[0], cmd.offset, cmd.limit));
      case Command::kThumb:
        return Thumb(cmd);
      default:
        break;
    }
    // Command kinds that are not file commands yield the usage status.
    return kExitUsage;
  }

  void Complain(const std::string& text) { std::fprintf(io_.err, "qmh-phone: %s%s\n", where_.c_str(), text.c_str()); }

 private:
  int Failed(const core::Error& err) {
    Complain(FileErrorText(err, io_.lang));
    return FileExitCode(err);
  }

  int Folders(const Command& cmd) {
    auto folders = f_.Folders();
    if (!folders.ok()) return Failed(folders.error());
    if (cmd.json) {
      PrintJson(io_.out, *folders);
    } else {
      for (const auto& f : *folders) Print(io_.out, FolderLine(f, io_.lang));
    }
    return kExitOK;
  }

  int Ls(const Command& cmd) {
    auto folder = f_.ResolveFolder(cmd.args[0]);
    if (!folder.ok()) return Failed(folder.error());
    // Without a second argument the empty path lists the folder's root.
    auto entries = f_.List(*folder, cmd.args.size() > 1 ? cmd.args[1] : "");
    if (!entries.ok()) return Failed(entries.error());
    if (cmd.json) {
      PrintJson(io_.out, *entries);
    } else {
      for (const auto& e : *entries) Print(io_.out, EntryLine(e, e.Name));
    }
    return kExitOK;
  }

  int Get(const Command& cmd) {
    const std::string& rel = cmd.args[1];
    // The local name comes from what the user typed, never from the computer's answer.
    std::string local = cmd.args.size() > 2 ? cmd.args[2] : std::filesystem::path(rel).filename().string();
    if (local.empty() || local == "." || local == "..") {
      Complain(NoLocalNameText(rel, io_.lang));
      return kExitUsage;
    }
    auto folder = f_.ResolveFolder(cmd.args[0]);
    if (!folder.ok()) return Failed(folder.error());
    // A placeholder error, so that got can be declared before the block and assigned inside it.
    core::Result<Files::Got> got = core::Error::New("");
    {
      ProgressLine line(io_, local);
      got = f_.Get(*folder, rel, local, line.fn());
    }
    if (!got.ok()) return Failed(got.error());
    if (cmd.json) {
      PrintJson(io_.out,
                core::OrderedJson{{"entry", got->entry}, {"local", local}, {"resumed_from", got->resumedFrom}});
    } else {
      Print(io_.out, GotText(*got, local, io_.lang));
    }
    return kExitOK;
  }

  int Put(const Command& cmd) {
    auto folder = f_.ResolveFolder(cmd.args[0]);
    if (!folder.ok()) return Failed(folder.error());
    const std::string& local = cmd.args[2];
    // Same scoping as in Get: the progress line ends before the result line is printed.
    core::Result<filesrv::Entry> e = core::Error::New("");
    {
      ProgressLine line(io_, local);
      e = f_.Put(*folder, cmd.args[1], local, line.fn());
    }
    if (!e.ok()) return Failed(e.error());
    if (cmd.json) {
      PrintJson(io_.out, *e);
    } else {
      Print(io_.out, PutText(*e, local, io_.lang));
    }
    return kExitOK;
  }

  int Mv(const Command& cmd) {
    auto folder = f_.ResolveFolder(cmd.args[0]);
    if (!folder.ok()) return Failed(folder.error());
    auto e = f_.Rename(*folder, cmd.args[1], cmd.args[2]);
    if (!e.ok()) return Failed(e.error());
    if (cmd.json) {
      PrintJson(io_.out, *e);
    } else {
      Print(io_.out, RenamedText(cmd.args[1], *e, io_.lang));
    }
    return kExitOK;
  }

  int Rm(const Command& cmd) {
    auto folder = f_.ResolveFolder(cmd.args[0]);
    if (!folder.ok()) return Failed(folder.error());
    // Delete returns only an Error, which is true when the request failed.
    if (auto err = f_.Delete(*folder, cmd.args[1])) return Failed(err);
    if (cmd.json) {
      PrintJson(io_.out, core::OrderedJson{{"ok", true}});
    } else {
      Print(io_.out, DeletedText(cmd.args[1], io_.lang));
    }
    return kExitOK;
  }

  // Index entries name their folder by id; shown by name where the computer tells it.
  int Found(const Command& cmd, const core::Result<std::vector<filesrv::Entry>>& entries) {
    if (!entries.ok()) return Failed(entries.error());
    if (cmd.json) {
      PrintJson(io_.out, *entries);
      return kExitOK;
    }
    std::map<std::string, std::string> names;
    // Folder names are fetched only when there is something to print; if that request fails,
    // entries show their folder id instead.
    if (!entries->empty()) {
      if (auto folders = f_.Folders(); folders.ok()) {
        for (const auto& f : *folders) names[f.ID] = f.Name;
      }
    }
    for (const auto& e : *entries) {
      const auto it = names.find(e.Folder);
      // For example, an entry in folder "Dom" at docs/umowa.pdf prints as "Dom: docs/umowa.pdf"
      // after the size and time.
      Print(io_.out, EntryLine(e, fmt::format("{}: {}", it != names.end() ? it->second : e.Folder, e.Rel)));
    }
    return kExitOK;
  }

  int Cats(const Command& cmd) {
    auto counts = f_.Counts();
    if (!counts.ok()) return Failed(counts.error());
    if (cmd.json) {
      PrintJson(io_.out, *counts);
    } else {
      for (const auto& [cat, n] : *counts) Print(io_.out, fmt::format("{} {}", cat, n));
    }
    return kExitOK;
  }

  int Thumb(const Command& cmd) {
    auto folder = f_.ResolveFolder(cmd.args[0]);
    if (!folder.ok()) return Failed(folder.error());
    auto jpeg = f_.Thumb(*folder, cmd.args[1], cmd.side);
    if (!jpeg.ok()) return Failed(jpeg.error());
    // The raw JPEG bytes go to io.out; a short write or a failed flush gives kExitError.
    if (std::fwrite(jpeg->data(), 1, jpeg->size(), io_.out) != jpeg->size() || std::fflush(io_.out) != 0) {
      Complain(OutputFailedText(io_.lang));
      return kExitError;
    }
    return kExitOK;
  }

  Files& f_;
  const Console& io_;
  std::string where_;
};

}  // namespace

// A single command gets no prefix on its complaints.
int RunFileCommand(Files& files, const Command& cmd, const Console& io) { return Runner(files, io, "").Run(cmd); }

int RunShell(Files& files, const Console& io) {
  int status = kExitOK;
  // getline allocates and grows buf across lines; it is freed once after the loop.
  char* buf = nullptr;
  std::size_t cap = 0;
  for (int lineNo = 1;; ++lineNo) {
    // A negative result means end of input or a read error, and either ends the shell.
    const ssize_t n = ::getline(&buf, &cap, io.in);
    if (n < 0) break;
    // A fresh Runner per line gives its complaints that line's number prefix.
    Runner r(files, io, LinePrefix(lineNo, io.lang));
    // The line is passed with its trailing newline, if any, as getline returns it.
    const ParsedArgs p = ParseShellLine(std::string(buf, static_cast<std::size_t>(n)));
    int result = kExitOK;
    if (p.kind == ParsedArgs::kHelp) {
      std::fputs(UsageText(io.lang).c_str(), io.out);
    } else if (p.kind == ParsedArgs::kBad) {
      // Empty lines and comments are no commands, and no mistakes.
      if (p.problem.kind == UsageProblem::kNoCommand) continue;
      r.Complain(UsageProblemText(p.problem, io.lang));
      result = kExitUsage;
    } else {
      result = r.Run(p.cmd);
    }
    std::fflush(io.out);
    // Keeps the first failing status; later failures do not replace it.
    if (result != kExitOK && status == kExitOK) status = result;
    // Once the connection is broken, the remaining lines are not run.
    if (!files.broken().ok()) break;
  }
  std::free(buf);
  return status;
}

}  // namespace qmh::phone
