// SMB shares the Windows way: the share is connected for this logon with the target's account
// (WNetAddConnection2W, no drive letter) and dropped again with WNetCancelConnection2W; its files
// are ordinary files on UNC paths, reached through the system's own SMB client.
#include <algorithm>

#include "internal/platform/files.h"
#include "internal/platform/smbshare.h"
#include "internal/platform/windows/win.h"
// clang-format off
#include <winnetwk.h>  // after <windows.h>, which it needs
// clang-format on

namespace brennix::platform {

namespace {

using win::Handle;
using win::LastError;
using win::WidePath;
using win::Win32Error;

// "\\server\share" of a UNC path (either slash), or none.
Result<std::string> ShareRoot(const std::string& unc) {
  // Splits by hand, so runs of separators between server and share collapse and the result has one
  // spelling. "//nas/data/x" gives i = 2, server "nas" and share "data", hence "\\nas\data"; the
  // rest of the path is ignored. Letter case is kept as given.
  size_t i = 0;
  while (i < unc.size() && (unc[i] == '\\' || unc[i] == '/')) ++i;
  // Exactly two leading separators make a UNC path: "\nas\data" stops at 1 and "\\\nas\data" at 3,
  // and both are refused.
  if (i != 2) return base::Fail(Error::New("not a UNC path: " + unc));
  std::string server, share;
  size_t j = i;
  while (j < unc.size() && unc[j] != '\\' && unc[j] != '/') ++j;
  server = unc.substr(i, j - i);
  while (j < unc.size() && (unc[j] == '\\' || unc[j] == '/')) ++j;
  size_t k = j;
  while (k < unc.size() && unc[k] != '\\' && unc[k] != '/') ++k;
  share = unc.substr(j, k - j);
  // "\\nas" and "\\nas\" end up here with an empty share: a server alone can't be connected.
  if (server.empty() || share.empty()) return base::Fail(Error::New("not a UNC path: " + unc));
  return "\\\\" + server + "\\" + share;
}

// Trailing separators go first, or "\\nas\data\docs\" would yield an empty name instead of "docs".
// A path of separators alone still gives an empty string.
std::string BaseName(const std::string& path) {
  std::string p = path;
  while (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  auto pos = p.find_last_of("\\/");
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

// Widened to 64 bits before the shift, since shifting a 32-bit value by 32 is undefined. High 1
// and low 5 give 4294967301.
int64_t Size(DWORD high, DWORD low) {
  return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}

// Splits the nanoseconds into whole seconds and a remainder: 1'500'000'000 becomes 1 s and
// 500'000'000 ns.
base::Time ModTime(const FILETIME& ft) {
  const int64_t ns = win::FileTimeToUnixNanos(ft);
  return base::Time::FromUnix(ns / 1'000'000'000, ns % 1'000'000'000);
}

// One open file on a share, owning its handle. Reads and writes are synchronous and move the
// handle's own file position, so successive calls continue where the last one ended. path_ serves
// only the error texts.
class WinShareFile : public ShareFile {
 public:
  WinShareFile(Handle h, std::string path) : h_(std::move(h)), path_(std::move(path)) {}
  ~WinShareFile() override { (void)Close(); }

  base::IoResult Read(std::span<char> buf) override {
    if (!h_.valid()) return {0, Error::New("read " + path_ + ": file already closed")};
    // Answered before ReadFile, because a zero-byte read would return n == 0 and be taken for the
    // end of the file below.
    if (buf.empty()) return {0, Error()};
    DWORD n = 0;
    // ReadFile counts in 32 bits, so one call asks for at most 1 GiB; a 4 GiB size cast directly
    // would become 0. A larger buffer simply comes back partly filled.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
    if (!::ReadFile(h_.get(), buf.data(), want, &n, nullptr)) {
      return {0, LastError("read " + path_)};
    }
    // A synchronous read that succeeds with no bytes is how Windows reports the end of a file.
    if (n == 0) return {0, base::ErrEOF};
    return {n, Error()};
  }

  // Loops until the whole buffer is written: 2.5 GiB goes out as 1, 1 and 0.5 GiB. On failure the
  // count tells how much the earlier rounds had already written.
  base::IoResult Write(std::span<const char> buf) override {
    if (!h_.valid()) return {0, Error::New("write " + path_ + ": file already closed")};
    size_t done = 0;
    while (done < buf.size()) {
      DWORD n = 0;
      const DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size() - done, 1u << 30));
      if (!::WriteFile(h_.get(), buf.data() + done, want, &n, nullptr)) {
        return {done, LastError("write " + path_)};
      }
      // A success that wrote nothing would leave done unchanged and repeat this loop forever, so
      // it is turned into a write fault.
      if (n == 0) return {done, Win32Error("write " + path_, ERROR_WRITE_FAULT)};
      done += n;
    }
    return {done, Error()};
  }

  // Asks the server to put the data on its disk (an SMB flush).
  Error Sync() override {
    if (!h_.valid()) return Error::New("sync " + path_ + ": file already closed");
    if (!::FlushFileBuffers(h_.get())) return LastError("sync " + path_);
    return Error();
  }

  // Closing again is no error, which lets the destructor call this after an explicit Close. Only
  // an explicit call shows a failed close to the caller.
  Error Close() override {
    if (!h_.valid()) return Error();
    // The handle leaves h_ before CloseHandle, so even a failed close is not tried a second time
    // on a handle value the system may have reused.
    HANDLE h = h_.release();
    if (!::CloseHandle(h)) return LastError("close " + path_);
    return Error();
  }

 private:
  Handle h_;
  std::string path_;
};

// Tracks the connections it made, so that they can be dropped. The file operations take full UNC
// paths and don't consult that list: they work on whatever the logon can reach, connected here or
// not.
class WinShareClient : public ShareClient {
 public:
  ~WinShareClient() override {
    // Connections this client made are dropped with it, as Disconnect would.
    for (const auto& share : connected_) Cancel(share);
  }

  Error Connect(const Context& ctx, const std::string& share, const std::string& user,
                const std::string& password) override {
    // The context is looked at only here; once WNetAddConnection2W has started, a cancellation
    // doesn't interrupt it.
    if (auto err = ctx.Err(); err) return err;
    auto root = ShareRoot(share);
    if (!root) return root.error();
    auto wroot = win::Widen(*root);
    if (!wroot) return wroot.error();
    std::wstring wuser, wpass;
    if (!user.empty()) {
      auto u = win::Widen(user);
      if (!u) return u.error();
      wuser = std::move(*u);
    }
    if (!password.empty()) {
      auto p = win::Widen(password);
      // Replaces the conversion error with one that names the password as the cause, without
      // quoting it.
      if (!p) return Error::New("connect " + *root + ": the password is not valid UTF-8");
      wpass = std::move(*p);
    }
    NETRESOURCEW res{};
    res.dwType = RESOURCETYPE_DISK;
    // The share root, not the caller's whole path, is what gets connected. data() is used because
    // the field is a non-const pointer.
    res.lpRemoteName = wroot->data();
    // Empty account and password: the logon's own credentials.
    const DWORD rc = ::WNetAddConnection2W(&res, wpass.empty() ? nullptr : wpass.c_str(),
                                           wuser.empty() ? nullptr : wuser.c_str(), 0);
    // The password leaves memory before anything else happens.
    std::fill(wpass.begin(), wpass.end(), L'\0');
    // The WNet functions return their code directly, so rc is used here and not GetLastError.
    if (rc != NO_ERROR) return base::Wrap("connect " + *root, WNetAddConnectionError(rc));
    // Connecting the same root again succeeds but is recorded once, so one Disconnect or the
    // destructor cancels it once.
    if (std::find(connected_.begin(), connected_.end(), *root) == connected_.end()) {
      connected_.push_back(*root);
    }
    return Error();
  }

  // Any path inside the share will do, as it is reduced to the same root that Connect stored. A
  // share this client didn't connect is left alone, since the connection may belong to someone
  // else in the logon.
  void Disconnect(const std::string& share) override {
    auto root = ShareRoot(share);
    if (!root) return;
    auto it = std::find(connected_.begin(), connected_.end(), *root);
    if (it == connected_.end()) return;
    connected_.erase(it);
    Cancel(*root);
  }

  Result<ShareEntry> Stat(const std::string& path) override {
    auto wide = WidePath(path);
    if (!wide) return base::Fail(wide.error());
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data)) {
      return base::Fail(LastError("stat " + path));
    }
    ShareEntry e;
    e.name = BaseName(path);
    e.is_dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    e.size = e.is_dir ? 0 : Size(data.nFileSizeHigh, data.nFileSizeLow);
    e.mod_time = ModTime(data.ftLastWriteTime);
    return e;
  }

  Result<std::vector<ShareEntry>> ReadDir(const std::string& path) override {
    std::string pattern = path;
    // The search needs a wildcard below the folder: "\\nas\data" becomes "\\nas\data\*". Without
    // it the folder itself would be the only match.
    if (pattern.empty() || (pattern.back() != '\\' && pattern.back() != '/')) pattern += '\\';
    pattern += '*';
    auto wide = WidePath(pattern);
    if (!wide) return base::Fail(wide.error());
    // FindExInfoBasic leaves out the short 8.3 names and the large fetch asks for bigger batches,
    // which saves round trips to the server.
    WIN32_FIND_DATAW fd{};
    HANDLE find = ::FindFirstFileExW(wide->c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                                     nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
      const DWORD code = ::GetLastError();
      // An empty folder still lists "." on a share; no file at all only on odd servers.
      if (code == ERROR_FILE_NOT_FOUND) return std::vector<ShareEntry>{};
      return base::Fail(Win32Error("open " + path, code));
    }
    std::vector<ShareEntry> out;
    Error failed;
    do {
      std::string name = win::Narrow(fd.cFileName);
      // In a do-while loop, continue still evaluates the condition, so the search moves on to the
      // next entry. A name that Narrow can't convert comes back empty and is skipped too.
      if (name.empty() || name == "." || name == "..") continue;
      ShareEntry e;
      e.name = std::move(name);
      e.is_dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      e.size = e.is_dir ? 0 : Size(fd.nFileSizeHigh, fd.nFileSizeLow);
      e.mod_time = ModTime(fd.ftLastWriteTime);
      out.push_back(std::move(e));
    } while (::FindNextFileW(find, &fd));
    // Taken before FindClose, which may overwrite the thread's last error.
    const DWORD code = ::GetLastError();
    ::FindClose(find);
    // FindNextFileW returns false both at the end and on failure; only this code tells them apart.
    // After a failure the entries gathered so far are discarded rather than passed off as a full
    // listing.
    if (code != ERROR_NO_MORE_FILES) return base::Fail(Win32Error("read " + path, code));
    return out;
  }

  Error Mkdir(const std::string& path) override {
    auto wide = WidePath(path);
    if (!wide) return wide.error();
    if (!::CreateDirectoryW(wide->c_str(), nullptr)) return LastError("mkdir " + path);
    return Error();
  }

  // The qualification matters: a plain Remove would name this member and call itself without end.
  // Rename below has the same need.
  Error Remove(const std::string& path) override { return platform::Remove(path); }

  Error Rename(const std::string& from, const std::string& to) override {
    return platform::Rename(from, to);
  }

  Error Truncate(const std::string& path, int64_t size) override {
    auto wide = WidePath(path);
    if (!wide) return wide.error();
    Handle h(::CreateFileW(wide->c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return LastError("open " + path);
    FILE_END_OF_FILE_INFO eof{};
    // An absolute length, independent of any file position: a smaller size cuts the file and a
    // larger one extends it.
    eof.EndOfFile.QuadPart = size;
    if (!::SetFileInformationByHandle(h.get(), FileEndOfFileInfo, &eof, sizeof eof)) {
      return LastError("truncate " + path);
    }
    return Error();
  }

  Result<std::unique_ptr<ShareFile>> Open(const std::string& path, ShareOpenMode mode) override {
    auto wide = WidePath(path);
    if (!wide) return base::Fail(wide.error());
    DWORD access = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    // CREATE_NEW fails when the name exists, so an existing file is never overwritten. Reading,
    // the default, needs an existing file, while append creates a missing one.
    if (mode == ShareOpenMode::kCreateNew) {
      access = GENERIC_WRITE;
      disposition = CREATE_NEW;
    } else if (mode == ShareOpenMode::kAppend) {
      // Every write lands at the end, whoever else writes.
      access = FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES;
      disposition = OPEN_ALWAYS;
    }
    Handle h(::CreateFileW(wide->c_str(), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return base::Fail(LastError("open " + path));
    return std::unique_ptr<ShareFile>(std::make_unique<WinShareFile>(std::move(h), path));
  }

 private:
  // The result is dropped, as neither the destructor nor Disconnect has a way to report it.
  static void Cancel(const std::string& root) {
    auto wide = win::Widen(root);
    // Not forced: files still open keep the connection until they close.
    if (wide) (void)::WNetCancelConnection2W(wide->c_str(), 0, FALSE);
  }

  // Roots as ShareRoot spells them, without duplicates. No lock guards the list, so Connect and
  // Disconnect must not overlap on two threads.
  std::vector<std::string> connected_;
};

}  // namespace

std::unique_ptr<ShareClient> NewShareClient(const ShareClientOptions& /*options*/) {
  // Windows' SMB client always speaks to the standard port.
  return std::make_unique<WinShareClient>();
}

}  // namespace brennix::platform
