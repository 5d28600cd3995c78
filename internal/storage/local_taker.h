// Optional capability of targets on this machine, apart from storage.h so that the few who use
// it are the only ones who see it.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace brennix::storage {

// Storing a finished local file by moving it in place (a rename on the same file system, else
// one copy), instead of streaming its bytes.
class LocalFileTaker {
 public:
  virtual ~LocalFileTaker() = default;
  // Stores the file at path as key, replacing any object of that key and any part file of an
  // earlier upload of it. After a rename path is gone; after a copy it stays. On failure path
  // is untouched and nothing is left under key's name.
  virtual base::Error TakeFile(const base::Context& ctx, const std::string& key,
                               const std::string& path) = 0;
};

}  // namespace brennix::storage
