// A program of the build run as a separate process that a test watches: started with its
// standard output and error written to files and the null device as its input, then waited for,
// asked to stop or killed. For tests of a whole program (its exit status, its streams, what a
// stop or a crash half-way leaves behind).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace brennix::testutil {

struct ProgramOptions {
  std::string program;  // a path
  std::vector<std::string> args;
  std::string dir;                 // working directory; empty keeps ours
  std::vector<std::string> unset;  // names of variables of ours the program does not get
  std::vector<std::string> env;    // "NAME=value" entries on top
  std::filesystem::path out;       // receives standard output
  std::filesystem::path err;       // receives standard error
};

class StartedProgram {
 public:
  // Starts the program; started() tells whether it runs, error() why not.
  static StartedProgram Start(const ProgramOptions& opts);

  StartedProgram(StartedProgram&&) noexcept;
  StartedProgram& operator=(StartedProgram&&) noexcept;
  ~StartedProgram();  // kills and reaps a program not waited for

  bool started() const;
  const std::string& error() const;
  // Asks the program to stop as the system asks a console program to: SIGTERM, or SIGINT when
  // interrupt is set, on Linux; a CTRL_BREAK_EVENT to its process group on Windows. False when
  // it could not be asked.
  bool Stop(bool interrupt);
  // Ends it at once, as a crash would.
  void Kill();
  // Waits for it: its exit status, or -1 when it did not start or a signal or Kill ended it.
  int Wait();

  struct State;

 private:
  explicit StartedProgram(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace brennix::testutil
