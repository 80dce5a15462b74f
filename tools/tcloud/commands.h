// The subcommands of tcloud. Each takes the whole argument vector and the position of its
// first own argument, reads its options (and --help), and returns the exit status.
#pragma once

namespace tcloud {

int RunDevices(int argc, char** argv, int first);
int RunDump(int argc, char** argv, int first);
int RunSend(int argc, char** argv, int first);
int RunConfig(int argc, char** argv, int first);

// The options every connecting subcommand shares, for the help texts.
extern const char kConnectionHelp[];

}  // namespace tcloud
