// Child processes of the platform layer: hidden tools started from an argument list (never
// through a shell), given no input, their output collected whole in memory and waited for.
//
//   Command cmd;
//   cmd.program = "sqlcmd";
//   cmd.args = {"-S", ".", "-Q", statement};
//   ProcessResult r = RunProcess(ctx, cmd);
//   if (const auto* exit = base::As<ExitError>(r.err)) ... exit->code() ...
//
// Cancelling the context kills the child together with everything it started (its process
// group on Linux, a job object on Windows). Safe to use from many threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace brennix::platform {

using base::Error;
using base::Result;

// "executable file not found in $PATH" ("... in %PATH%" on Windows): a bare program name found
// nowhere on the search path. Callers match it with Is, never by its text.
extern const Error ErrNotFound;

struct Command {
  // A path, or a bare name (no slash) looked up on the search path of this process.
  std::string program;
  // The arguments after the program name, passed as they are.
  std::vector<std::string> args;
  // "NAME=value" entries on top of this process's environment; an entry replaces an inherited
  // variable of the same name, and a later entry replaces an earlier one.
  std::vector<std::string> env;
  // The child's working directory; empty keeps ours.
  std::string dir;
  // Collect standard error into the same output as standard output (interleaved as written);
  // otherwise standard error is discarded.
  bool combine_output = false;
};

struct ProcessResult {
  // Everything the child wrote (to standard output, or both streams when combined), also when it
  // failed.
  std::string output;
  // Empty when the child ran and exited with status 0. Otherwise: a start failure, an ExitError,
  // or the context's error (Canceled / DeadlineExceeded by identity) when it ended the child.
  Error err;
};

// A child that ran but did not exit with status 0: "exit status 3", or for a child ended by a
// signal the signal's description ("signal: killed", "signal: segmentation fault (core
// dumped)").
class ExitError : public base::ErrorNode {
 public:
  ExitError(int code, int signal, bool core_dumped)
      : code_(code), signal_(signal), core_dumped_(core_dumped) {}
  std::string Message() const override;
  // The exit status; -1 when a signal ended the child.
  int code() const { return code_; }
  // The signal that ended the child, or 0.
  int signal() const { return signal_; }

 private:
  int code_;
  int signal_;
  bool core_dumped_;
};

// The full path of an executable program: name itself when it contains a slash, else the first
// match on the search path (PATH). Relative search-path entries are skipped, so a program is
// never picked up from whatever the current directory happens to be.
Result<std::string> LookPath(std::string_view name);

// Runs the command to its end (or until ctx ends) and returns its output and outcome.
ProcessResult RunProcess(const base::Context& ctx, const Command& cmd);

// Starts the command without waiting for it. The program inherits our standard output and
// error, reads nothing (null input), runs in a session of its own and lives on after we end;
// env and dir apply as for RunProcess, combine_output does not. Fails ("fork/exec <path>: ...")
// only when the program cannot be started.
Error StartProcess(const Command& cmd);

// StartProcess with administrator rights, for a program the user works with (an installer):
// here directly when we have them, else through pkexec; on Windows always through the shell's
// "runas" verb (the elevation prompt when we are not elevated yet), with its first window shown
// normally (kElevatedShowWindow) and the system's environment (env does not apply there).
Error StartElevated(const Command& cmd);

// Opens a web address with the desktop's handler and does not wait for it: xdg-open with the
// address as its one argument here, the shell's "open" verb on Windows. The handler runs
// whatever it is handed, so callers pass only addresses whose scheme they checked.
Error OpenURL(const std::string& url);

// The show value (SW_SHOWNORMAL) an elevated start asks for: the installer's first window must be
// seen, or the update never happens.
inline constexpr int kElevatedShowWindow = 1;

// This process's id.
int64_t CurrentProcessId();

// True while the process with this id runs (one that has ended but not yet been reaped by its
// parent counts as ended).
bool ProcessRunning(int64_t pid);

// The Windows command line that hands program and args to a program over the Microsoft C
// runtime's parsing rules (what CommandLineToArgvW and every MSVC-built main() undo): an argument
// without spaces, tabs or quotes goes as it is; any other is put in quotes, with each quote
// escaped by a backslash and the backslashes before a quote (or before the closing quote)
// doubled. The program name is quoted when it holds a space or tab; it cannot hold a quote.
// Pure, so it is tested on every system.
std::string QuoteWindowsArg(std::string_view arg);
std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

// The program's whole command line as UTF-8, the program name first: argv as it is on Linux; on
// Windows read wide from the system and converted (argv there is in the ANSI code page, which
// cannot hold every name a user may type).
std::vector<std::string> CommandLineArgs(int argc, char** argv);

// This process's own arguments after the program name.
Result<std::vector<std::string>> ProcessArgs();

}  // namespace brennix::platform
