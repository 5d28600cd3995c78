// Command-line entry of Brennix.
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/base/version.h"

int main(int argc, char** argv) {
  const std::string version(brennix::base::kProgramVersion);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-v") == 0 || std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s\n", version.c_str());
      return 0;
    }
  }
  std::printf("Brennix %s: only -v/--version is available yet.\n", version.c_str());
  return 0;
}
