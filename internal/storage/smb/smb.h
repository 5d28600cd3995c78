// The SMB share backend: objects are files below a network share addressed by its UNC path
// (\\server\share\folder).
//
// Every operation runs in one frame under the backend's lock: the key passes the path test
// (before anything touches the network), the share is made reachable (connecting with the
// configured account only when it cannot be reached without one), the file work is done on UNC
// paths, and a connection the backend made is dropped again. Keys follow Windows path rules and
// may not leave the share path. Uploads go through a temporary file beside the target that is
// renamed over it; resumable uploads append to "<key>.bnxpart".
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "internal/platform/smbshare.h"
#include "internal/storage/storage.h"

namespace brennix::storage::smb {

class SMBStorage : public Storage, public ResumableUploader, public StalePartPruner {
 public:
  // share_path: the UNC path with "/" or "\" (turned into "\"); user and password may be empty.
  // Contacts nothing. share: the share layer to use (the system's when null).
  SMBStorage(std::string share_path, std::string user, std::string password,
             std::unique_ptr<platform::ShareClient> share = nullptr);

  Error Delete(const Context& ctx, const std::string& key) override;
  Error Download(const Context& ctx, const std::string& key, base::Writer& w) override;
  // A prefix naming a file lists that file; a missing folder lists nothing.
  ListResult List(const Context& ctx, const std::string& prefix) override;
  // Success means the share was reachable or could be connected.
  Error Ping(const Context& ctx) override;
  std::string Type() const override { return "smb"; }
  Error Upload(const Context& ctx, const std::string& key, base::Reader& r) override;

  Error CommitResumable(const Context& ctx, const std::string& key) override;
  Error DiscardResumable(const Context& ctx, const std::string& key) override;
  Result<int64_t> ResumableOffset(const Context& ctx, const std::string& key) override;
  CountResult UploadResumable(const Context& ctx, const std::string& key, base::Reader& r,
                              int64_t offset) override;
  CountResult PruneStaleParts(const Context& ctx, const std::string& prefix,
                              base::Time cutoff) override;

  const std::string& remote_path() const { return remotePath; }
  const std::string& local_mount() const { return localMount; }

  // The UNC path of a key (the share path itself for the empty key), or the path test's
  // refusal. The object form also refuses the share path itself.
  Result<std::string> safeRemoteFilePath(const std::string& key) const;
  Result<std::string> safeRemoteObjectPath(const std::string& key) const;

 private:
  struct Frame;
  Error begin(const Context& ctx);
  void finish();
  Error mount(const Context& ctx);
  void unmount();
  bool isShareAccessible();

  Error mkdirAll(const std::string& dir);
  std::string relKey(const std::string& path) const;

  std::string remotePath;
  std::string username;
  std::string password;
  std::string localMount;
  std::string root_;  // remotePath cleaned by the Windows path rules
  std::mutex mu;
  bool mounted = false;
  bool mountedByUs = false;
  std::unique_ptr<platform::ShareClient> share_;
};

// Share path to folder name: one leading "\\" dropped, then "\", ":" and "/" become "_".
std::string sanitizePath(std::string_view path);

inline std::unique_ptr<SMBStorage> New(std::string share_path, std::string user,
                                       std::string password) {
  return std::make_unique<SMBStorage>(std::move(share_path), std::move(user), std::move(password));
}

}  // namespace brennix::storage::smb
