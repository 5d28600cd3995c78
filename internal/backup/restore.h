// Restore of one stored backup into a directory: the steps that do not need an engine. The
// engine's own steps are declared in engine.h (RestoreWithSummary, DeleteBackup) and
// engine_internal.h (decryptFile, decompressFile).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/archive/extract.h"
#include "internal/backup/engine_internal.h"
#include "internal/base/error.h"
#include "internal/platform/env.h"

namespace brennix::backup {

// Unpacks the ZIP archive at path into its own directory (archive::UnpackArchive), the free
// space of the directory's volume asked of env, and deletes it with removeTempFile (whose
// waits go to sleeper) before an entry named like it is moved into place. Gives the first file
// written and the number of files.
base::Result<RestoredFile> decompressArchive(const std::string& path, platform::Env& env,
                                             base::Sleeper* sleeper);

// A light look at a restored file that never fails: archives are skipped; otherwise the entropy
// of its first bytes is logged, with a warning when it looks compressed or encrypted.
void safetyScanFile(const std::string& path);

// Shannon entropy in bits per byte of the first bytes of the file (at least 256 of them, at most
// 8192); -1 when the file cannot be read or is shorter than 256 bytes.
double restoredFileEntropy(const std::string& path);

// Whether the lower-cased path ends with ".zip", ".rar", ".7z", ".tar", ".gz" or ".tgz".
bool isArchiveFile(std::string_view path);

}  // namespace brennix::backup
