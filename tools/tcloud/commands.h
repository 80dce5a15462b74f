// The subcommands of tcloud. Each takes the whole argument vector and the position of its
// first own argument, reads its options (and --help), and returns the exit status.
#pragma once

#include <cstdio>
#include <vector>

#include "options.h"

namespace tcloud {

// tcloud's own output (listings, dump lines, results): standard output. The library's transport
// diagnostics stay off it through config.ini (diagnostics=log, set before a connect), so that a
// dump piped to a file stays pure.
extern FILE* g_output;

int RunDevices(int argc, char** argv, int first);
int RunDump(int argc, char** argv, int first);
int RunSend(int argc, char** argv, int first);
int RunConfig(int argc, char** argv, int first);
int RunServe(int argc, char** argv, int first);

// A subcommand as the start-up they share sees it.
struct CommandShape {
    const char* name;                 // as typed: "dump"
    const char* help;                 // its --help text
    std::vector<OptionRule> options;  // its own; --help comes with them, and so do the
                                      // connection options when it connects
    bool connects;                    // its help ends with the connection options' help
};

// The start of every subcommand: reads its options from argv[first] on and answers --help.
// Returns true when the subcommand goes on with *line; false when it ends here, with *status
// kExitOk after the help or kExitUsage after a message for an unknown option or a missing value:
//   tcloud dump: unknown option --frobnicate (tcloud dump --help)
bool StartCommand(const CommandShape& shape, int argc, char** argv, int first, CommandLine* line,
                  int* status);

}  // namespace tcloud
