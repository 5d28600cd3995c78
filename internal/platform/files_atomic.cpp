// The replacing writes, the same on every system: everything they need from the system goes
// through CreateTempFile and TempFile::CommitTo.
#include "internal/base/io.h"
#include "internal/platform/files.h"
#include "internal/platform/layer_private.h"

namespace brennix::platform {

Error WriteFileAtomic(const std::string& path, std::string_view data, FileMode mode) {
  std::string base = BaseOf(path);
  if (base.empty()) return layer::OpenDirError(path);
  auto temp = CreateTempFile(DirOf(path), "." + base + ".", ".tmp", mode);
  if (!temp) return temp.error();
  if (auto err = temp->Write(data); err) return err;
  return temp->CommitTo(path);
}

Error CopyFileAtomic(const std::string& src, const std::string& dst, FileMode mode) {
  std::string base = BaseOf(dst);
  if (base.empty()) return layer::OpenDirError(dst);
  auto in = File::Open(src);
  if (!in) return in.error();
  auto temp = CreateTempFile(DirOf(dst), "." + base + ".", ".tmp", mode);
  if (!temp) return temp.error();
  if (auto copied = base::Copy(temp->file(), *in); copied.err) return copied.err;
  return temp->CommitTo(dst);
}

}  // namespace brennix::platform
