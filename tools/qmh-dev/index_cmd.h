// `qmh-dev index …` and `qmh-dev fold`: the file index from the command line, every
// result as one JSON line.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace qmh::devtools {

// args: what follows "index" (scan, search, list, counts). Returns the exit status:
// 0 done, 1 failed (reason on `err`), 2 bad usage.
int RunIndexCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// args: what follows "fold".
int RunFoldCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// args: what follows "text". `pdfHelper`: the program that reads PDFs in a child
// ("PROGRAM --pdf-text PATH"), as the agent does; empty reads them in this process.
int RunTextCommand(const std::vector<std::string>& args, const std::string& pdfHelper, std::FILE* out,
                   std::FILE* err);

inline constexpr const char* kIndexUsage =
    "       qmh-dev index scan DB DIR [--no-throttle]\n"
    "       qmh-dev index search DB QUERY [LIMIT]\n"
    "       qmh-dev index list DB [CATS] [OFFSET] [LIMIT]\n"
    "       qmh-dev index counts DB\n"
    "       qmh-dev fold TEXT\n"
    "       qmh-dev text FILE [--fold]\n"
    "  index scan    one full scan of DIR into the index DB (DIR's absolute path is its\n"
    "                folder ID); prints the files found and the seconds taken.\n"
    "                --no-throttle: no pause after each batch of 500 files\n"
    "  index search  files matching QUERY by name, then by document text (LIMIT 1..500)\n"
    "  index list    files newest first; CATS: comma-separated categories, empty for all\n"
    "  index counts  files and bytes per category\n"
    "  fold          TEXT in the index's normal form\n"
    "  text          the document text the index would store for FILE (PDFs read in a\n"
    "                limited child process, as the agent reads them); --fold: folded\n";

}  // namespace qmh::devtools
