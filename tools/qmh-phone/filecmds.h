// The file commands over an open connection: what each prints, in readable lines or as
// JSON, and the shell that runs them one line after another.
#pragma once

#include "cli.h"
#include "files.h"

namespace qmh::phone {

// Runs one file command; the exit status. Output goes to io.out, failures to io.err.
int RunFileCommand(Files& files, const Command& cmd, const Console& io);

// Runs the commands read line by line from io.in over one connection. A failed command
// prints its error line (with the line number) and the shell goes on, unless the
// connection itself is gone. The exit status is 0 when every command succeeded, else that
// of the first that failed.
int RunShell(Files& files, const Console& io);

}  // namespace qmh::phone
