/*
 * Registers MemoryStorage with the conformance suite as a side effect of initializing a
 * namespace-scope constant, so no code here calls the suite. The factory builds a new, empty store
 * on each call, and the flags after it tell the suite which behaviours to expect.
 */
#include "internal/storage/storagetest/memory.h"

#include <memory>

#include "internal/storage/storagetest/conformance.h"

namespace brennix::storagetest {
namespace {

// The in-memory double keeps the same contract as the real backends, so tests built on it mean
// something.
const bool registered =
    RegisterConformance("Memory",
                        [] {
                          auto mem = std::make_shared<MemoryStorage>(nullptr, "memory");
                          Target t;
                          t.storage = mem;
                          // Capturing the shared pointer by value keeps the store alive for as
                          // long as this hook exists.
                          t.set_mod_time = [mem](const std::string& key, base::Time mtime) {
                            return mem->SetModTime(key, mtime);
                          };
                          return t;
                        },
                        {.type = "memory",
                         .folder_prefixes = false,
                         .delete_missing_fails = true,
                         .mod_times = true,
                         .atomic_upload = true,
                         .resumable = true,
                         .prunes_parts = true,
                         .confines_keys = false});

}  // namespace
}  // namespace brennix::storagetest
