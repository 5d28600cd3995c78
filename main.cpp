// Entry of Brennix: the command line decides what the process does.
#include <iostream>
#include <string>
#include <vector>

#include "internal/cli/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return brennix::cli::Main(args, std::cout, std::cerr);
}
