// What the workstation's programs share at their start: the command line
// (--help and --root DIR) and the signals that end them, taken as a descriptor
// that a poll loop waits on.
#pragma once

namespace Desktop {

// Reads --help and --root DIR (which sets MORVIK_ROOT). -1 to go on, or the
// code to exit with: 0 after the usage was printed, 2 for an unknown argument.
int ReadArguments(int argc, char** argv, const char* program, const char* usage);

// Blocks SIGTERM, SIGINT and SIGPIPE for the process and returns a signalfd
// that turns readable when SIGTERM or SIGINT comes; -1 when none can be made,
// the signals then left unblocked (they end the program).
int StopSignals();

} // namespace Desktop
