// File-system change notifications: per-directory watches that report creation, write,
// removal and rename of the entries directly inside each watched directory, plus an error
// channel for what the system could not report.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace brennix::platform {

// The kinds one change may carry (several at once on some systems).
enum ChangeKind : unsigned {
  kChangeCreate = 1,  // created, or moved in under this name
  kChangeWrite = 2,   // contents written
  kChangeRemove = 4,  // deleted
  kChangeRename = 8,  // moved away from this name
};

struct Change {
  std::string path;  // the watched directory joined with the entry's name
  unsigned kinds = 0;
};

// Reported on the error channel: the system's table of watches is full, so some directories go
// unwatched (at most once per watcher);
extern const base::Error ErrWatchLimit;
// changes came faster than they were read and some were dropped (each time it happens, so that
// the caller knows to look again; at most once between two reads).
extern const base::Error ErrChangesLost;

class ChangeWatcher {
 public:
  virtual ~ChangeWatcher() = default;

  // Starts watching one directory (not its subdirectories). Adding a watched directory again is
  // harmless. A full watch table fails with an error that matches ErrWatchLimit.
  virtual base::Error Add(const std::string& dir) = 0;

  // Waits until changes or errors are ready and appends them, oldest first. Returns false,
  // appending nothing, once the watcher is closed or ctx has ended. One caller at a time.
  virtual bool Next(const base::Context& ctx, std::vector<Change>& changes,
                    std::vector<base::Error>& errors) = 0;

  // Ends all watches and wakes a waiting Next. Safe from any thread, and more than once.
  virtual void Close() = 0;
};

// A watcher over the system's change notifications.
base::Result<std::unique_ptr<ChangeWatcher>> NewChangeWatcher();

}  // namespace brennix::platform
