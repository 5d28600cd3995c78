// Command-line entry of Brennix.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-v") == 0 || std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s\n", BRENNIX_VERSION);
      return 0;
    }
  }
  std::printf("Brennix %s: only -v/--version is available yet.\n", BRENNIX_VERSION);
  return 0;
}
