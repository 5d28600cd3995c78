// The data-source contract: what the backup engine sees of every source.
//
// A source writes its backup files into its cache directory and hands them over as BackupFile
// records; from then on the caller owns those files (the engine compresses, encrypts, uploads
// and deletes them; no source deletes a file it has returned).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace brennix::datasource {

using base::Context;
using base::Error;
using base::Result;

// The folder a backup run wants its files written to (the run's private folder inside the cache
// directory, removed with everything in it when the run ends or by the next run after a crash),
// carried by the run's context. A source writes there instead of its cache directory.
inline constexpr char kRunDirKey[] = "datasource.run_dir";
inline Context WithRunDir(const Context& ctx, std::string dir) {
  return base::WithValue(ctx, kRunDirKey, std::move(dir));
}
// The run's folder, or fallback when the context carries none.
inline std::string RunDirOf(const Context& ctx, const std::string& fallback) {
  std::any v = ctx.Value(kRunDirKey);
  const std::string* dir = std::any_cast<std::string>(&v);
  return dir != nullptr && !dir->empty() ? *dir : fallback;
}

// One file produced for upload.
struct BackupFile {
  // Local path of the produced file inside the source's cache directory.
  std::string Path;
  // The file's name without directory; the engine builds the object key from it.
  std::string Name;
  // Bytes: the file at Path for database backups and file copies; for a directory archive the
  // sum of the packed files' sizes, not the archive's own size.
  int64_t Size = 0;
  // SHA-256 of the file at Path, 64 lower-case hexadecimal digits.
  std::string SHA256;
  // Descriptive pairs; see the metadata keys below.
  std::map<std::string, std::string> Metadata;
};

// Metadata keys the sources write. The engine reads only "already_archive" and the three
// "skipped_*" keys.
inline constexpr const char* kMetaSourceType = "source_type";
inline constexpr const char* kMetaAlreadyArchive = "already_archive";
inline constexpr const char* kMetaSource = "source";
inline constexpr const char* kMetaDirectory = "directory";
inline constexpr const char* kMetaFileCount = "file_count";
inline constexpr const char* kMetaArchiveSHA256 = "archive_sha256";
inline constexpr const char* kMetaManifestCount = "manifest_count";
inline constexpr const char* kMetaSkippedCount = "skipped_count";
inline constexpr const char* kMetaSkippedSample = "skipped_sample";
inline constexpr const char* kMetaSkippedReason = "skipped_reason";
inline constexpr const char* kMetaDatabase = "database";
inline constexpr const char* kMetaBackupType = "backup_type";
inline constexpr const char* kMetaSourceFile = "source_file";

// What Backup gives back. Both may be set: a source may return the files it finished together
// with the error that ended the run (a cancellation, a failed digest).
struct BackupOutcome {
  std::vector<BackupFile> files;
  Error err;
};

class DataSource {
 public:
  virtual ~DataSource() = default;

  // Produces the backup files of one run, in the order they were made. backupType is a word that
  // NormalizeBackupType understands. No files and no error: the run had nothing to back up.
  virtual BackupOutcome Backup(const Context& ctx, const std::string& backupType) = 0;
  // Whether the data changed since the source last remembered its state (memory only, so the
  // first check after construction reports a change whenever there is anything to back up).
  virtual Result<bool> HasChanged(const Context& ctx) = 0;
  // The configured name; never fails.
  virtual std::string Name() const = 0;
  // A one-line description for display; never fails.
  virtual std::string Status() const = 0;
  // "file" or "sqlserver"; never fails.
  virtual std::string Type() const = 0;
};

// Optional capability: the file-name prefixes of the full backups on which the source's
// differential backups depend (one per database). The engine looks for it with dynamic_cast
// before a differential run; an empty list means no requirement.
class DifferentialChainSource {
 public:
  virtual ~DifferentialChainSource() = default;
  virtual std::vector<std::string> RequiredFullBackupPrefixes() const = 0;
};

// Optional capability: a source whose change state follows what was actually stored. After a
// storage has accepted a file, the engine calls FileStored once with the record exactly as Backup
// returned it (not the compressed or encrypted file). A source remembers the state of a
// returned file only once it hears this, so a failed upload never makes the next change check
// skip the run. Safe to call from any task, also while another run of the source is going on.
class StoredFileObserver {
 public:
  virtual ~StoredFileObserver() = default;
  virtual void FileStored(const BackupFile& file) = 0;
};

// Progress of the directory source: called before each file (not directories) with its
// "/"-separated path relative to the configured directory, as the archive names it, and its
// size in bytes. Runs on the task of Backup and must return promptly.
using Progress = std::function<void(const std::string& relPath, int64_t size)>;

}  // namespace brennix::datasource
