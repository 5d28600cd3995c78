// The parts of files.h that are the same on every system: the replacing writes, and what of File
// and TempFile only opens by flags or hands the file around. Opening, closing, removing and
// committing are each system's own.
#include "internal/platform/files.h"

#include <utility>

#include "internal/base/io.h"
#include "internal/platform/layer_private.h"

namespace brennix::platform {

Result<File> File::Open(const std::string& path) { return OpenWith(path, kOpenRead); }

Result<File> File::Create(const std::string& path) {
  return OpenWith(path, kOpenWrite | kOpenCreate | kOpenTruncate);
}

// The source keeps handle -1, which counts as closed, so its destructor cannot close the handle
// that now belongs here.
File::File(File&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

File::~File() { (void)Close(); }

TempFile::TempFile(TempFile&& other) noexcept
    : file_(std::move(other.file_)), owned_(std::exchange(other.owned_, false)) {
  // A moved-from string has an unspecified value; clearing it keeps the emptied TempFile from
  // still naming the file.
  other.file_.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // Must come first, while file_ and owned_ still describe the old temporary file; once they are
    // overwritten, its name is lost and it would stay on disk.
    Discard();
    file_ = std::move(other.file_);
    other.file_.path_.clear();
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

TempFile::~TempFile() { Discard(); }

Error TempFile::Write(std::string_view data) { return file_.WriteString(data); }

Error TempFile::Sync() { return file_.Sync(); }

Error TempFile::Chmod(FileMode mode) { return file_.Chmod(mode); }

Error TempFile::TakeOwnerOf(const std::string& replaced) { return file_.TakeOwnerOf(replaced); }

Error TempFile::Close() { return file_.Close(); }

Error TempFile::SyncAndClose() {
  // A file the caller has already closed counts as success, with no flush made here.
  if (!file_.open()) return Error();
  if (auto err = Sync(); err) return err;
  return Close();
}

Error WriteFileAtomic(const std::string& path, std::string_view data, FileMode mode) {
  std::string base = BaseOf(path);
  // A path ending in a separator, such as "logs/", has an empty last element and so names no file
  // to replace.
  if (base.empty()) return layer::OpenDirError(path);
  // Staying in the target's directory keeps the final move within one volume: "etc/a.yaml" is
  // written as "etc/.a.yaml." + random + ".tmp".
  auto temp = CreateTempFile(DirOf(path), "." + base + ".", ".tmp", mode);
  if (!temp) return temp.error();
  if (auto err = temp->Write(data); err) return err;
  return temp->CommitTo(path);
}

Error CopyFileAtomic(const std::string& src, const std::string& dst, FileMode mode) {
  std::string base = BaseOf(dst);
  if (base.empty()) return layer::OpenDirError(dst);
  // Opened before the temporary file is made, so a missing source fails without creating anything
  // beside dst.
  auto in = File::Open(src);
  if (!in) return in.error();
  auto temp = CreateTempFile(DirOf(dst), "." + base + ".", ".tmp", mode);
  if (!temp) return temp.error();
  if (auto copied = base::Copy(temp->file(), *in); copied.err) return copied.err;
  return temp->CommitTo(dst);
}

}  // namespace brennix::platform
