// File primitives of the platform layer: whole-file reads, atomic replacement, exclusive
// temporary files and directory syncs. Paths are UTF-8 text; failures are system errors whose
// text reads like "open /x: no such file or directory", so Is(err, ErrNotExist) works on them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/time.h"

namespace brennix::platform {

using base::Error;
using base::Result;

// POSIX permission bits; a Windows implementation maps them onto its access list or ignores them.
using FileMode = std::uint32_t;

// How File::OpenWith opens a file; combine with |.
enum OpenFlag : unsigned {
  kOpenRead = 1,
  kOpenWrite = 2,
  kOpenCreate = 4,     // create when missing, with the given mode (the umask applies)
  kOpenTruncate = 8,   // empty an existing file
  kOpenAppend = 16,    // every write goes to the current end, even with other writers
  kOpenNoFollow = 32,  // fail on a symbolic link instead of opening what it points to
};

class TempFile;

// An open file. Reads and writes retry interrupted system calls; errors name the operation and
// the path ("read /x: ..."). Destruction closes the file; call Close to see a failed close.
class File : public base::Reader, public base::Writer, public base::ReaderAt {
 public:
  // Opens an existing file for reading.
  static Result<File> Open(const std::string& path);
  // Creates path for writing, or empties it (mode 0666 before the umask).
  static Result<File> Create(const std::string& path);
  static Result<File> OpenWith(const std::string& path, unsigned flags, FileMode mode = 0666);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  const std::string& path() const { return path_; }

  // One read at the current position: some bytes, or {0, ErrEOF} at the end.
  base::IoResult Read(std::span<char> buf) override;
  // Fills buf from offset; a short count comes with ErrEOF.
  base::IoResult ReadAt(std::span<char> buf, int64_t offset) override;
  // Writes all of buf at the current position.
  base::IoResult Write(std::span<const char> buf) override;
  Error WriteString(std::string_view data) { return Write(std::span<const char>(data)).err; }
  // Writes all of buf at offset without moving the position.
  Error WriteAt(std::span<const char> buf, int64_t offset);
  // Moves the position to offset from the start.
  Error Seek(int64_t offset);
  Result<int64_t> Size() const;
  // Cuts or extends the file to size bytes.
  Error Truncate(int64_t size);
  // Sets the permission bits exactly (the process umask does not apply).
  Error Chmod(FileMode mode);
  // Gives this file the owner and group of the file at other, so that a file replaced by a
  // process running as the superuser stays readable to the user who owned it. Does nothing when
  // other does not exist, when they already match, or when this process may not give files away.
  Error TakeOwnerOf(const std::string& other);
  // Flushes the contents to the disk.
  Error Sync();
  // Starts writing length bytes from offset to the disk without waiting for them, so that a
  // later Sync of a large file has little left to do. Best effort: nothing where the system
  // offers no such thing.
  void StartWriteBack(int64_t offset, int64_t length);
  // Closing twice is harmless; later reads and writes fail.
  Error Close();

 private:
  File(std::string path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  friend class TempFile;
  friend Result<TempFile> CreateTempFile(const std::string& dir, std::string_view prefix,
                                         std::string_view suffix, FileMode mode);
  bool open() const { return handle_ != -1; }

  std::string path_;
  std::intptr_t handle_ = -1;
};

// What Stat and Lstat tell of a file.
struct FileInfo {
  int64_t size = 0;
  FileMode mode = 0;  // POSIX type and permission bits
  base::Time mod_time;

  bool IsDir() const;
  bool IsRegular() const;
  bool IsSymlink() const;
};

// Follows symbolic links.
Result<FileInfo> Stat(const std::string& path);
// Describes a symbolic link itself.
Result<FileInfo> Lstat(const std::string& path);

// The names in dir without "." and "..", in no particular order.
Result<std::vector<std::string>> ReadDirNames(const std::string& dir);

// An entry of a directory with what Lstat tells of it, or why that failed (the error Lstat of
// the joined path would give).
struct DirEntry {
  std::string name;
  Result<FileInfo> info;
};

// The entries of dir without "." and "..", in no particular order, each described as Lstat would
// (links not followed). The entries are looked up in the open directory rather than by their
// full paths, which makes a walk over many small files markedly cheaper.
Result<std::vector<DirEntry>> ReadDirInfo(const std::string& dir);

// The names of the directories in dir (not links to directories), in no particular order. Taken
// from the listing's own types where the file system gives them, so the files in dir cost nothing.
Result<std::vector<std::string>> ReadSubdirNames(const std::string& dir);

// Removes a file, or an empty directory. A missing path is an error that matches ErrNotExist.
Error Remove(const std::string& path);

// Sets a file's access and modification times to a whole second.
Error SetFileTimes(const std::string& path, int64_t unix_seconds);

// Sets the permission bits of a file or directory exactly (links followed; the umask does not
// apply).
Error SetMode(const std::string& path, FileMode mode);

// An open temporary file made by CreateTempFile. It owns its name: unless the file was moved
// over a target (CommitTo) or kept (Release), destruction closes and removes it, so every early
// return of a save leaves nothing behind.
class TempFile {
 public:
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // The full path of the temporary file (its directory joined with the generated name).
  const std::string& path() const { return file_.path(); }
  // The open file, for streaming into it.
  File& file() { return file_; }

  // Writes all of data at the current end of the file.
  Error Write(std::string_view data);
  // Flushes the contents to the disk.
  Error Sync();
  // Sets the permission bits exactly (the process umask does not apply).
  Error Chmod(FileMode mode);
  // Gives the file the owner and group of the file it is about to replace (TakeOwnerOf of File).
  Error TakeOwnerOf(const std::string& replaced);
  // Closes the file; the name stays until CommitTo, Release or destruction. Closing twice is
  // harmless.
  Error Close();
  // Flushes and closes the file when still open; the name stays.
  Error SyncAndClose();
  // Flushes and closes the file when still open, then moves it over target with ReplaceFile.
  // On success the temporary name is gone and nothing is removed later; on failure the
  // temporary file is still removed on destruction.
  Error CommitTo(const std::string& target);
  // Keeps the file: destruction only closes it.
  void Release() { owned_ = false; }

 private:
  friend Result<TempFile> CreateTempFile(const std::string& dir, std::string_view prefix,
                                         std::string_view suffix, FileMode mode);
  explicit TempFile(File file) : file_(std::move(file)) {}
  void Discard();

  File file_;
  bool owned_ = true;
};

// Creates a new file named prefix + random part + suffix in dir ("." when dir is empty), opened
// for writing, failing rather than opening an existing file (a collision with an existing name
// is retried with a new random part). The permission bits are exactly mode before any content is
// written. The random part comes from the system's random source. Neither prefix nor suffix may
// hold a path separator. Names used in the system:
//   ".config.yaml." + random + ".tmp"    (prefix ".config.yaml.", suffix ".tmp")
//   ".brennix-log-old-" + random         (prefix ".brennix-log-old-", suffix "")
Result<TempFile> CreateTempFile(const std::string& dir, std::string_view prefix,
                                std::string_view suffix, FileMode mode);

// Replaces path with data in one step: readers see either the old file or the complete new one.
// The data goes to "." + base name + "." + random + ".tmp" in the same directory (created with
// exactly mode), is flushed to the disk, moved over path, and the directory is flushed. The
// temporary file is removed on any failure. The directory must exist.
Error WriteFileAtomic(const std::string& path, std::string_view data, FileMode mode);

// Copies src's bytes to dst the same way: through "." + dst's base name + "." + random + ".tmp"
// beside dst, created with exactly mode and moved over dst once whole, so an older dst (or a
// link planted under its name) is replaced, never written through. The directory must exist.
Error CopyFileAtomic(const std::string& src, const std::string& dst, FileMode mode);

// A replacing move that writes through to the disk (MoveFileEx with REPLACE_EXISTING and
// WRITE_THROUGH): from's contents are flushed, from is renamed over to, and the directories
// involved are flushed. Both must be on the same volume.
Error ReplaceFile(const std::string& from, const std::string& to);

// A replacing move within one volume (MoveFileEx with REPLACE_EXISTING) that flushes nothing:
// for files that are cheap to make again after a crash.
Error Rename(const std::string& from, const std::string& to);

// Flushes a directory's entries (names created, renamed or removed in it) to the disk.
Error SyncDir(const std::string& dir);

// The whole contents of a file.
Result<std::string> ReadFile(const std::string& path);

// True when something exists at path (a file, a directory or anything else; symbolic links are
// followed). A path that cannot be checked counts as missing.
bool FileExists(const std::string& path);

// The separator of this system's paths ("\\" on Windows, which also takes "/"; "/" on Linux).
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
inline bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }
#else
inline constexpr char kPathSeparator = '/';
inline bool IsPathSeparator(char c) { return c == '/'; }
#endif

// The directory part of a path, "." when it has none and "/" for a name at the root; nothing is
// cleaned (like Go's filepath.Dir on an already clean path).
std::string DirOf(const std::string& path);
// The last element of a path: all after the last separator, or the whole path without one.
std::string BaseOf(const std::string& path);
// name below dir with one separator between them; name alone when dir is empty. Nothing is
// cleaned.
std::string JoinPath(std::string_view dir, std::string_view name);
// The shortest lexically equal path, as Go's filepath.Clean: no "." elements, ".." removes the
// element before it (and is dropped at the root), one separator between elements, no trailing
// separator, "." for nothing.
std::string CleanPath(std::string_view path);
// The path this process opens for an absolute path written under Windows rules (a staging
// share): as it is on Windows; on Linux a path rooted without a drive or server, with "/"
// separators. A relative path, or a drive or server this system cannot reach, is an error, so
// that nothing lands in the working directory under a strange name.
Result<std::string> LocalPathFromWindows(std::string_view path);
// True for a path that names the same place whatever the working directory: rooted at "/" on
// Linux; on Windows a drive with its root ("C:\x") or a share ("\\server\share\x"), never
// "C:x" or "\x", which depend on the current drive.
bool IsAbsPath(std::string_view path);
// path made absolute against the working directory, and cleaned.
Result<std::string> AbsPath(std::string_view path);

// The full path of the running executable.
Result<std::string> ExecutablePath();
// The directory of the running executable, without a trailing separator.
Result<std::string> ExecutableDir();

// The process's current directory.
Result<std::string> WorkingDir();
// Makes dir the process's current directory.
Error SetWorkingDir(const std::string& dir);

}  // namespace brennix::platform
