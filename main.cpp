// Entry of Brennix: the command line decides what the process does.
#include <ostream>
#include <string>
#include <vector>

#include "internal/cli/cli.h"
#include "internal/platform/host.h"
#include "internal/platform/process.h"

int main(int argc, char** argv) {
  // The arguments come in as UTF-8 (read wide on Windows). The command line's texts go to the
  // standard output and error the program was given: on Windows it is a windowed program with no
  // console, started from a redirection or a pipe when its output is wanted.
  std::vector<std::string> args = brennix::platform::CommandLineArgs(argc, argv);
  std::ostream& out = brennix::platform::StandardOutput();
  std::ostream& err = brennix::platform::StandardError();
  int code = brennix::cli::Main(args, out, err);
  out.flush();
  err.flush();
  return code;
}
