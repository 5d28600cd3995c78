// Entry of Brennix: the command line decides what the process does.
#include <iostream>
#include <string>
#include <vector>

#include "internal/cli/cli.h"
#include "internal/platform/host.h"
#include "internal/platform/process.h"

int main(int argc, char** argv) {
  // Every text of the program is UTF-8: the arguments come in as UTF-8 and the console shows it.
  brennix::platform::UseUTF8Console();
  std::vector<std::string> args = brennix::platform::CommandLineArgs(argc, argv);
  return brennix::cli::Main(args, std::cout, std::cerr);
}
