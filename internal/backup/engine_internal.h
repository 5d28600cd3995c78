// The steps of the engine's runs and restores, private to this package (other packages use
// engine.h). Each step takes the engine it works for and reads its settings; none changes them.
// The steps of other topics live beside them: upload.h, retention.h, sidecar.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/backup/engine.h"
#include "internal/base/sleep.h"
#include "internal/base/time.h"
#include "internal/datasource/datasource.h"
#include "internal/storage/storage.h"

namespace brennix::backup {

// The file that processing produced in the cache directory.
struct processedFile {
  std::string Name;
  std::string Path;
  int64_t Size = 0;
  std::string SHA256;  // of the file's bytes when processing took it on the way; else empty
};

class runFileMaker;

// A file made ready for use after its download: its path and how many files it stands for.
struct RestoredFile {
  std::string Path;
  int Count = 0;
};

// ---- Shared by every operation (engine.cpp) ---------------------------------------------------

// Removes a file the work no longer needs; one that is already gone counts as removed.
base::Error removeFile(const std::string& path);

// The engine's clock and sleeper, the system ones when none was set.
base::Time now(const Engine& e);
base::Sleeper& engineSleeper(const Engine& e);
void emitProgress(const Engine& e, const ProgressInfo& info);
// The object key for a file stored now (names.h).
std::string storageKey(const Engine& e, const std::string& name);
// Whether key names a backup that this engine's prefix manages (names.h).
bool isBackupFile(const Engine& e, const std::string& key);

// Deletes a temporary file with up to five attempts, waiting k x 100 ms after the k-th failure
// (waits that do not end on cancellation); a missing file counts as deleted. A null sleeper
// means the system one.
Error removeTempFile(const std::string& path, base::Sleeper* sleeper = nullptr);

// Sizes for people, in units of 1024: "1023 B", "1.5 KiB", "1.0 MiB" ... "8.0 EiB".
std::string formatBytes(int64_t n);

// ---- Steps of a run, in the order a run uses them (run.cpp) ------------------------------------

std::string effectiveBackupType(const Engine& e, const Context& ctx, datasource::DataSource& source,
                                const std::string& type);
Error ensureCacheSpace(const Engine& e, int64_t extra);
// On failure *left_behind names the file that stays in the cache directory (empty when none).
// A file that maker already processed while the source wrote it is taken as it is.
Result<processedFile> processFile(const Engine& e, const Context& ctx,
                                  const datasource::BackupFile& file, std::string* left_behind,
                                  const runFileMaker* maker = nullptr);
Result<std::string> compressFile(const Engine& e, const std::string& path);
// compressFile and encryptFile in one pass: path's archive, encrypted, at path + ".zip.enc";
// path is removed once that is complete. Name holds the output's base name; errors read
// "compress: ..." or "encrypt: ..." as those of the two steps.
Result<processedFile> compressAndEncryptFile(const Engine& e, const std::string& path);
Result<std::string> encryptFile(const Engine& e, const std::string& path);
bool backupFileAlreadyArchived(const datasource::BackupFile& file);
void collectSkippedFiles(BackupResult& result, const datasource::BackupFile& file);
bool isPrimaryStorage(const Engine& e, const storage::Storage* s);
BackupStorageResult storageResult(storage::Storage& s, const std::string& file_name,
                                  const std::string& key, const std::string& status, int64_t size,
                                  const std::string& sha256, const std::string& error_message);

// ---- Steps of a restore (restore.cpp) ----------------------------------------------------------

// The storages of type "local" first, then the others, each group in list order.
std::vector<std::shared_ptr<storage::Storage>> restoreOrderedStorages(const Engine& e);
Result<RestoredFile> restoreDownloadedFile(const Engine& e, const std::string& path);
Result<std::string> decryptFile(const Engine& e, const std::string& path);
Result<RestoredFile> decompressFile(const Engine& e, const std::string& path);

}  // namespace brennix::backup
