// SMB shares: making a share reachable with an account, and file work on UNC paths
// (\\server\share\folder\file).
//
// The shape follows Windows, where a share is connected for the logon with
// WNetAddConnection2W, dropped with WNetCancelConnection2W, and its files are ordinary files on
// UNC paths. The Linux implementation speaks SMB itself through libsmbclient: one client
// context per ShareClient, credentials handed over only through the library's authentication
// callback (never in a URL or an error text), and "connected" means the context holds the
// account until Disconnect.
//
// A ShareClient is not safe for concurrent use; its owner serialises the calls.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/time.h"

namespace brennix::platform {

using base::Context;
using base::Error;
using base::Result;

// One file or folder on a share.
struct ShareEntry {
  std::string name;  // base name
  bool is_dir = false;
  int64_t size = 0;
  base::Time mod_time;
};

// An open file on a share. Close flushes what was written and is harmless to repeat; the
// destructor closes a file that is still open.
class ShareFile : public base::Reader, public base::Writer {
 public:
  // Asks the server to put the written data on stable storage.
  virtual Error Sync() = 0;
  virtual Error Close() = 0;
};

enum class ShareOpenMode {
  kRead,       // an existing file, for reading
  kCreateNew,  // a new file (fails with ErrExist when the name is taken), for writing
  kAppend,     // for writing at its end, created when missing
};

class ShareClient {
 public:
  virtual ~ShareClient() = default;

  // Makes share (\\server\share) reachable with the account; empty user and password ask for
  // no account. Fails when the server refuses the account or cannot be reached. Consults ctx
  // before it starts.
  virtual Error Connect(const Context& ctx, const std::string& share, const std::string& user,
                        const std::string& password) = 0;
  // Drops what Connect made, without forcing open files shut; failures are not reported.
  virtual void Disconnect(const std::string& share) = 0;

  // The entry at path; a missing one fails with an error that Is ErrNotExist.
  virtual Result<ShareEntry> Stat(const std::string& path) = 0;
  // The entries of a folder ("." and ".." left out), in the server's order.
  virtual Result<std::vector<ShareEntry>> ReadDir(const std::string& path) = 0;
  // Creates one folder (mode 0755 where modes exist); an existing one fails with ErrExist.
  virtual Error Mkdir(const std::string& path) = 0;
  // Removes a file or an empty folder.
  virtual Error Remove(const std::string& path) = 0;
  // Moves from over to, replacing a file at to.
  virtual Error Rename(const std::string& from, const std::string& to) = 0;
  // Cuts an existing file to size bytes.
  virtual Error Truncate(const std::string& path, int64_t size) = 0;
  virtual Result<std::unique_ptr<ShareFile>> Open(const std::string& path, ShareOpenMode mode) = 0;
};

struct ShareClientOptions {
  // The server's TCP port; 0 is the standard one (445). Windows always uses the standard port.
  uint16_t port = 0;
};

std::unique_ptr<ShareClient> NewShareClient(const ShareClientOptions& options = {});

// The text of a failed WNetAddConnection2W: 1219 (the share is already connected from this logon
// with other credentials) tells the user to disconnect it first; other codes are shown as
// numbers.
Error WNetAddConnectionError(uint32_t code);

}  // namespace brennix::platform
