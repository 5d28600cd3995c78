// A program started in place of an installer: writes "flags=<1 when its starter asked for a show
// state, else 0> show=<the show value>", what its first window would follow, to the file named by
// its argument.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  ::GetStartupInfoW(&si);
  const bool asked = (si.dwFlags & STARTF_USESHOWWINDOW) != 0;
  const std::string out = argv[1];
  std::ofstream(out + ".tmp") << "flags=" << (asked ? 1 : 0) << " show=" << si.wShowWindow;
  // Whole before the test can see it.
  std::error_code ec;
  std::filesystem::rename(out + ".tmp", out, ec);
  return ec ? 1 : 0;
}
