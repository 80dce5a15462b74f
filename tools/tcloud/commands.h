// The subcommands of tcloud. Each takes the whole argument vector and the position of its
// first own argument, reads its options (and --help), and returns the exit status.
#pragma once

#include <cstdio>

namespace tcloud {

// tcloud's own output (listings, dump lines, results): standard output. The library's transport
// diagnostics stay off it through config.ini (diagnostics=log, set before a connect), so that a
// dump piped to a file stays pure.
extern FILE* g_output;

int RunDevices(int argc, char** argv, int first);
int RunDump(int argc, char** argv, int first);
int RunSend(int argc, char** argv, int first);
int RunConfig(int argc, char** argv, int first);

// The options every connecting subcommand shares, for the help texts.
extern const char kConnectionHelp[];

}  // namespace tcloud
