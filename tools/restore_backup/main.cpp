// Restores one stored backup with the program's own restore, for the end-to-end check of a
// build (scripts/windows-e2e.sh): not a mode of the product, a program of its own.
//
//   brennix_restore_backup <config path> <object key> <destination folder>
//
// Prints the restored summary ("files=<n>") and exits 0, or prints the error and exits 1.
#include <iostream>
#include <string>
#include <vector>

#include "internal/app/app.h"
#include "internal/base/context.h"
#include "internal/platform/process.h"

int main(int argc, char** argv) {
  using namespace brennix;
  // On Windows the narrow argv is in the ANSI code page; the platform gives UTF-8.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto wide = platform::ProcessArgs(); wide) args = *wide;
  if (args.size() != 3) {
    std::cerr << "usage: brennix_restore_backup <config path> <object key> <destination folder>\n";
    return 2;
  }
  auto made = app::New(args[0]);
  if (!made) {
    std::cerr << "load: " << made.error().message() << "\n";
    return 1;
  }
  auto summary = (*made)->RestoreFileBackup(base::Context::Background(), args[1], args[2]);
  (*made)->Shutdown();
  if (!summary) {
    std::cerr << "restore: " << summary.error().message() << "\n";
    return 1;
  }
  std::cout << "files=" << summary->FileCount << "\n";
  return 0;
}
