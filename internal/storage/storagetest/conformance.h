// The storage conformance suite: one table of GoogleTest cases that every backend passes.
//
// A backend's test registers the suite once, from a static initialiser in its test file:
//
//   #include "internal/storage/storagetest/conformance.h"
//
//   namespace {
//   const bool registered = brennix::storagetest::RegisterConformance(
//       "Local",                                   // suite name: StorageConformance/Local
//       [] {                                       // a fresh, empty target for every case
//         auto dir = std::make_shared<testutil::TempDir>();
//         storagetest::Target t;
//         t.storage = std::make_shared<local::LocalStorage>((dir->path() / "root").string());
//         t.set_mod_time = ...;                    // optional hooks, see Target
//         t.keep_alive = dir;                      // anything that must live as long as the case
//         return t;
//       },
//       {.type = "local", .folder_prefixes = true, .resumable = true, .prunes_parts = true,
//        .confines_keys = true});
//   }  // namespace
//
// and links bnx_storagetest. The cases run as StorageConformance/<name>.<Case>; a case that needs
// a capability the backend does not claim is skipped with the reason. A factory that cannot
// build a target (a test server that failed to start) may return a Target with a null storage
// and a skip_reason; every case then skips.
//
// The same library has in-memory doubles (memory.h) for tests of the layers above.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/storage/storage.h"

namespace brennix::storagetest {

using base::Error;
using base::Result;

// What a backend promises; the suite checks exactly these promises.
struct Capabilities {
  // What Type() answers.
  std::string type;
  // List(p) returns only what lies in the folder p (file-like targets); false: every key that
  // begins with p, so "backups" also lists "backups2/x" (object stores).
  bool folder_prefixes = false;
  // Delete of a missing key fails (file-like targets, services answering 404). S3-style services
  // that answer 204 for a missing key set this false.
  bool delete_missing_fails = true;
  // Listed objects carry a modification time near the time of the upload.
  bool mod_times = true;
  // A failed Upload leaves the previous object and no other listed object behind.
  bool atomic_upload = true;
  // The backend has ResumableUploader / StalePartPruner.
  bool resumable = false;
  bool prunes_parts = false;
  // Keys that leave the root ("..", drive letters, UNC names) are refused with nothing touched.
  bool confines_keys = false;
};

// One fresh target for one case.
struct Target {
  // Held for the case's lifetime (a temp directory, a server). First, so that it goes last: a
  // server stopped while the storage still holds connections to it waits for them.
  std::shared_ptr<void> keep_alive;
  std::shared_ptr<storage::Storage> storage;
  // Sets an object's modification time in the backing store (pruning cases need it).
  std::function<Error(const std::string& key, base::Time mtime)> set_mod_time;
  // Everything that exists outside the target's root but near it, as a list of names; compared
  // before and after hostile keys are tried.
  std::function<std::vector<std::string>()> outside_entries;
  // Why the cases skip when storage is null.
  std::string skip_reason;
};

using TargetFactory = std::function<Target()>;

// Registers every case under the suite "StorageConformance/<name>". Returns true so that it can
// initialise a static.
bool RegisterConformance(const std::string& name, TargetFactory factory, Capabilities caps);

}  // namespace brennix::storagetest
