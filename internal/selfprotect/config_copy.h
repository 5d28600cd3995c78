// The configuration copy in storage: one copy of config.yaml kept as an object on the backup
// storage, so that the file survives the loss of the machine, and fetched back on request.
//
// The copy holds the file's bytes as they are on disk (secrets in their machine-scope protected
// form), under the configured prefix followed by "/_system/config.yaml". Local targets are never
// used: a copy on the same machine would share its fate.
//
// A copy fetched back must be a configuration this machine can open (it decodes, and its secrets
// unprotect with this machine's key) before it replaces the file; the replacement and the ".bak"
// of the file it replaces are made under the configuration store's locks
// (config::ReplaceFileBytes), so a restore and a save from the desktop or the service never
// interleave.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/storage/storage.h"

namespace brennix::selfprotect {

using Storages = std::vector<std::shared_ptr<storage::Storage>>;

// The object key of the copy: prefix + "/_system/config.yaml".
std::string ConfigObjectKey(std::string_view prefix);

// Uploads the configuration file to the first non-local storage that accepts it. Never fails to
// its caller: failures are logged as warnings.
void BackupConfig(const base::Context& ctx, const std::string& configPath, const Storages& storages,
                  const std::string& prefix);

// Replaces the configuration file with the first usable copy found on the non-local storages, in
// order, keeping the replaced file as configPath + ".bak". A copy that is empty, cannot be
// downloaded, does not decode or whose secrets this machine cannot open is passed over; without
// a usable copy the file is left untouched and "所有存储后端均无可用配置备份" is returned.
// The running backend is not reloaded.
[[nodiscard]] base::Error RestoreConfig(const base::Context& ctx, const std::string& configPath,
                                        const Storages& storages, const std::string& prefix);

// Replaces path with data in one step under the configuration store's locks, keeping the replaced
// file as path + ".bak" (owner-only; a failed copy is only logged).
[[nodiscard]] base::Error writeFileAtomic(const std::string& path, std::string_view data);

// Copies source to target owner-only, replacing target in one step.
[[nodiscard]] base::Error copyFileContents(const std::string& source, const std::string& target);

}  // namespace brennix::selfprotect
