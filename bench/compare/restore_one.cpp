// Restores the newest backup of a local target into a folder through the engine, as the
// application's restore does; the comparison in bench/compare times it (the command line has no
// restore mode).
//
//   brennix_restore_one <target folder> <key in hex> <output folder>
#include <iostream>
#include <memory>
#include <string>

#include "internal/backup/engine.h"
#include "internal/base/strings.h"
#include "internal/storage/local/local.h"
#include "pkg/crypto/crypto.h"

int main(int argc, char** argv) {
  using namespace brennix;
  if (argc != 4) {
    std::cerr << "usage: brennix_restore_one <target folder> <key in hex> <output folder>\n";
    return 2;
  }
  auto key = crypto::KeyFromHex(argv[2]);
  if (!key) {
    std::cerr << "key: " << key.error().message() << "\n";
    return 2;
  }
  const base::Context ctx = base::Context::Background();
  auto target = std::make_shared<storage::local::LocalStorage>(argv[1]);
  auto listed = target->List(ctx, "");
  if (listed.err) {
    std::cerr << "list: " << listed.err.message() << "\n";
    return 1;
  }
  std::string newest;
  base::Time newest_time;
  for (const auto& f : listed.files) {
    if (base::HasSuffix(f.Key, ".sha256")) continue;
    if (newest.empty() || f.ModTime.After(newest_time)) {
      newest = f.Key;
      newest_time = f.ModTime;
    }
  }
  if (newest.empty()) {
    std::cerr << "no backup in " << argv[1] << "\n";
    return 1;
  }
  auto engine = backup::New({backup::WithStorage(target), backup::WithEncrypt(true, *key)});
  auto summary = engine->RestoreWithSummary(ctx, newest, argv[3]);
  if (!summary) {
    std::cerr << "restore " << newest << ": " << summary.error().message() << "\n";
    return 1;
  }
  std::cout << summary->FileCount << " files from " << newest << "\n";
  return 0;
}
