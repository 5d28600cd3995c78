// The configuration store: the only code that reads and writes config.yaml.
//
// Load reads and migrates the file (writing the migrated form back through Update), Update runs a
// read-modify-write under the store's process-wide mutex and then the byte lock of
// "<path>.lock", Save writes under the same two locks. Every write goes to
// ".<base>.<random>.tmp" in the file's directory, created owner-only (0600) before any content,
// and is moved over the file in one step: a reader sees the old file or the whole new one, and a
// crash before the move leaves the old file as it was. Secrets are plain in memory and protected
// in the file (secrets.h). The store logs nothing; every failure is returned.
//
// Lock order: the caller's own locks, then the store's mutex, then the lock file. The change
// function of Update runs under both and must not call Load, Save or Update.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/platform/env.h"

namespace brennix::config {

// Reads path. A missing file gives the defaults with their paths resolved, saved at once. A file
// that does not decode, or whose secrets this machine cannot open, fails (nothing is written).
// When a migration changed the contents the file is rewritten (otherwise it is not written at all);
// a failed rewrite fails the load and leaves the file as it was. Relative data, cache and local
// target paths come back resolved against the file's directory (on Windows a path rooted without
// a drive, "\Backups", is on the file's drive). A relative path names a file in the working
// directory (here and in Save and Update), and resolved paths are absolute. Every
// write moves the new file in place through env's ReplaceFile, once it holds the whole new
// contents (so a test's Env can stop a save right there); so do Save and Update.
base::Result<Config> Load(const std::string& path, platform::Env& env = platform::DefaultEnv());

// Whether a failure of Load came from the file's contents (they do not decode, or their secrets
// do not open with this machine's key: written elsewhere) rather than from reading or writing
// the file, or from a machine key that is damaged or not readable to this user. Only such a file
// is worth moving aside: any other failure leaves a file that may still be good.
bool IsUnreadable(const base::Error& err);

// Writes cfg to path atomically under the locks (secrets protected). Resolves no paths.
[[nodiscard]] base::Error Save(const std::string& path, const Config& cfg,
                               platform::Env& env = platform::DefaultEnv());

using ChangeFunc = std::function<base::Result<Config>(Config)>;

// Under the locks: reads the latest file (migrated, paths resolved), hands a copy to change, and
// saves what it returns. An error of change is returned unchanged and nothing is written. Gives
// a copy of what change returned (plain secrets).
base::Result<Config> Update(const std::string& path, const ChangeFunc& change,
                            platform::Env& env = platform::DefaultEnv());

// Replaces path with bytes as given (nothing decoded) under the store's mutex and lock file; with
// keep_bak the current file is first copied owner-only to path + ".bak", a failed copy going to
// *bak_err (when given) without stopping the replacement.
[[nodiscard]] base::Error ReplaceFileBytes(const std::string& path, std::string_view bytes,
                                           bool keep_bak = false, base::Error* bak_err = nullptr,
                                           platform::Env& env = platform::DefaultEnv());

// An independent copy (no list is shared with cfg).
Config Clone(const Config& cfg);

// Three-way merge of an edit made on a copy: starting from latest, every leaf whose value in
// edited differs from base takes edited's value; sections and nested records are walked field by
// field, and a list is one leaf (a changed element carries the whole edited list). When any of
// the three is absent: a copy of edited, else of latest (absent when both are).
std::optional<Config> MergeEdited(const Config* base, const Config* edited, const Config* latest);

}  // namespace brennix::config
