// SMB shares through libsmbclient.
#include <dlfcn.h>
#include <fcntl.h>
#include <libsmbclient.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/base/strings.h"
#include "internal/platform/smbshare.h"

namespace brennix::platform {

namespace {

using base::SysError;

// libsmbclient, and the hundred-odd Samba libraries beneath it, are loaded by the first share
// client rather than at every start of the program: mapping them cost each command-line run more
// than the rest of its start-up. Its calls go through this table, typed by the library's header.
#define BRENNIX_SMBC_CALLS(X)       \
  X(new_context)                    \
  X(init_context)                   \
  X(free_context)                   \
  X(setDebug)                       \
  X(setOptionUserData)              \
  X(getOptionUserData)              \
  X(setFunctionAuthDataWithContext) \
  X(setOptionUseKerberos)           \
  X(setOptionFallbackAfterKerberos) \
  X(setOptionUseCCache)             \
  X(setPort)                        \
  X(getFunctionOpen)                \
  X(getFunctionRead)                \
  X(getFunctionWrite)               \
  X(getFunctionClose)               \
  X(getFunctionFstat)               \
  X(getFunctionLseek)               \
  X(getFunctionFtruncate)           \
  X(getFunctionStat)                \
  X(getFunctionOpendir)             \
  X(getFunctionReaddirPlus2)        \
  X(getFunctionClosedir)            \
  X(getFunctionMkdir)               \
  X(getFunctionUnlink)              \
  X(getFunctionRmdir)               \
  X(getFunctionRename)              \
  X(getFunctionPurgeCachedServers)

// Each name in the list becomes a null pointer member with the type of the header's smbc_
// function. decltype only inspects the declaration, so the program needs no link-time reference to
// the library.
struct SmbcCalls {
#define BRENNIX_SMBC_MEMBER(name) decltype(&::smbc_##name) name = nullptr;
  BRENNIX_SMBC_CALLS(BRENNIX_SMBC_MEMBER)
#undef BRENNIX_SMBC_MEMBER
};

// The library's run-time name (its soname), as the package installs it.
constexpr const char* kSmbclientLibrary = "libsmbclient.so.0";

// The static is initialised once, even when several threads arrive together. A failure is kept as
// well: later callers get the same error and the load is not tried again.
Result<const SmbcCalls*> LoadSmbc() {
  static const Result<const SmbcCalls*> loaded = []() -> Result<const SmbcCalls*> {
    // RTLD_NOW resolves the library's function references here, so an incomplete installation
    // fails at this call and not in the middle of a transfer. RTLD_LOCAL keeps its symbols out of
    // later lookups by other libraries.
    void* lib = dlopen(kSmbclientLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      // dlerror may return null, and a std::string must not be built from a null pointer.
      const char* why = dlerror();
      return base::Fail(Error::New(std::string("load libsmbclient: ") + (why ? why : "")));
    }
    // Kept loaded for the process's life: its contexts and process-wide state live in it.
    static SmbcCalls calls;
// For setPort this looks up "smbc_setPort". The return leaves the enclosing lambda, so one missing
// function fails the whole load, and code holding the table need not test its members for null.
#define BRENNIX_SMBC_LOOKUP(name)                                                 \
  calls.name = reinterpret_cast<decltype(calls.name)>(dlsym(lib, "smbc_" #name)); \
  if (calls.name == nullptr) {                                                    \
    return base::Fail(Error::New("load libsmbclient: no function smbc_" #name));  \
  }
    BRENNIX_SMBC_CALLS(BRENNIX_SMBC_LOOKUP)
#undef BRENNIX_SMBC_LOOKUP
    return &calls;
  }();
  return loaded;
}
#undef BRENNIX_SMBC_CALLS

// The loaded table; called only where a context exists, which needed the library loaded.
const SmbcCalls& Smbc() { return **LoadSmbc(); }

// \\server\share\a\b (either slash) -> smb://server/share/a/b, every segment but the server
// percent-encoded: libsmbclient decodes escapes and would read "?" or "#" in a name as URL
// syntax.
Result<std::string> ShareURL(const std::string& unc) {
  size_t i = 0;
  while (i < unc.size() && (unc[i] == '\\' || unc[i] == '/')) ++i;
  // Exactly two leading separators are accepted, so "\srv\docs" and "\\\srv\docs" are both
  // refused.
  if (i != 2) return base::Fail(Error::New("not a UNC path: " + unc));
  std::string server;
  std::vector<std::string> segs;
  std::string cur;
  for (; i <= unc.size(); ++i) {
    if (i == unc.size() || unc[i] == '\\' || unc[i] == '/') {
      if (!cur.empty()) {
        if (server.empty()) {
          server = std::move(cur);
        } else {
          segs.push_back(std::move(cur));
        }
      }
      // A moved-from string has an unspecified value, so it is emptied explicitly before the next
      // segment is collected.
      cur.clear();
    } else {
      cur.push_back(unc[i]);
    }
  }
  // A server alone is refused; Connect relies on there being at least one segment after it.
  if (server.empty() || segs.empty()) return base::Fail(Error::New("not a UNC path: " + unc));
  std::string url = "smb://" + server;
  for (const auto& s : segs) url += "/" + base::EscapeRFC3986(s);
  return url;
}

base::Time ModTime(const struct stat& st) {
  return base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// Owns the open handle but only borrows the context, so it must be destroyed before the client
// that opened it.
class SmbFile : public ShareFile {
 public:
  SmbFile(SMBCCTX* ctx, SMBCFILE* f, std::string path) : ctx_(ctx), f_(f), path_(std::move(path)) {}
  // A destructor cannot report the result of closing. A caller who needs it calls Close first,
  // after which this call does nothing.
  ~SmbFile() override { (void)Close(); }

  base::IoResult Read(std::span<char> buf) override {
    if (f_ == nullptr) return {0, Error::New("read " + path_ + ": file already closed")};
    // A zero-length read would return 0 and be mistaken for the end of the file below.
    if (buf.empty()) return {0, Error()};
    // The table's getter returns the function installed in this context, which is then called with
    // the same context. The other getFunction calls follow this pattern.
    ssize_t n = Smbc().getFunctionRead(ctx_)(ctx_, f_, buf.data(), buf.size());
    if (n < 0) return {0, SysError("read " + path_, errno)};
    if (n == 0) return {0, base::ErrEOF};
    return {static_cast<size_t>(n), Error()};
  }

  base::IoResult Write(std::span<const char> buf) override {
    if (f_ == nullptr) return {0, Error::New("write " + path_ + ": file already closed")};
    size_t done = 0;
    // The library may accept fewer bytes than offered, so the rest is offered again. On failure
    // the count returned is what had been written before it.
    while (done < buf.size()) {
      ssize_t n = Smbc().getFunctionWrite(ctx_)(ctx_, f_, buf.data() + done, buf.size() - done);
      if (n < 0) return {done, SysError("write " + path_, errno)};
      // Without this a write that accepts nothing would repeat forever; it is reported as an I/O
      // error.
      if (n == 0) return {done, SysError("write " + path_, EIO)};
      done += static_cast<size_t>(n);
    }
    return {done, Error()};
  }

  // libsmbclient has no flush request of its own; every write is handed to the server before it
  // returns, and closing the handle ends the server's buffering for it.
  Error Sync() override { return Error(); }

  Error Close() override {
    if (f_ == nullptr) return Error();
    int rc = Smbc().getFunctionClose(ctx_)(ctx_, f_);
    // Cleared even when closing failed, so the handle is never closed twice. A second Close
    // returns success, and Read and Write then report a closed file.
    f_ = nullptr;
    if (rc < 0) return SysError("close " + path_, errno);
    return Error();
  }

  // libsmbclient has no SEEK_END: seek to the size the server reports.
  Error SeekEnd() {
    // The handle is not checked here or in Truncate: both are called only on a file that has just
    // been opened.
    struct stat st;
    if (Smbc().getFunctionFstat(ctx_)(ctx_, f_, &st) < 0) return SysError("stat " + path_, errno);
    if (Smbc().getFunctionLseek(ctx_)(ctx_, f_, st.st_size, SEEK_SET) < 0) {
      return SysError("seek " + path_, errno);
    }
    return Error();
  }

  Error Truncate(int64_t size) {
    if (Smbc().getFunctionFtruncate(ctx_)(ctx_, f_, static_cast<off_t>(size)) < 0) {
      return SysError("truncate " + path_, errno);
    }
    return Error();
  }

 private:
  SMBCCTX* ctx_;
  SMBCFILE* f_;
  std::string path_;
};

// Holds one library context and one set of credentials. The constructor cannot return an error, so
// it stores one in init_err_, which Connect and, through Ready, the path operations return before
// touching the context.
class SmbShareClient : public ShareClient {
 public:
  explicit SmbShareClient(const ShareClientOptions& options) {
    // This must come first: Smbc() dereferences the load result without checking it.
    if (auto loaded = LoadSmbc(); !loaded) {
      init_err_ = loaded.error();
      return;
    }
    ctx_ = Smbc().new_context();
    if (ctx_ == nullptr) {
      init_err_ = SysError("smbc_new_context", errno);
      return;
    }
    Smbc().setDebug(ctx_, 0);
    // The static Auth callback finds its object through this pointer, so the client must stay at
    // the same address while the context lives.
    Smbc().setOptionUserData(ctx_, this);
    Smbc().setFunctionAuthDataWithContext(ctx_, &SmbShareClient::Auth);
    // With Kerberos off, sign-in uses the name and password that Auth supplies.
    Smbc().setOptionUseKerberos(ctx_, 0);
    Smbc().setOptionFallbackAfterKerberos(ctx_, 1);
    Smbc().setOptionUseCCache(ctx_, 0);
    // Port 0 means no choice was made and leaves the library's default.
    if (options.port != 0) Smbc().setPort(ctx_, options.port);
    if (Smbc().init_context(ctx_) == nullptr) {
      // The error is built before the context is freed, because freeing may change errno. Clearing
      // ctx_ afterwards keeps the destructor from freeing it again.
      init_err_ = SysError("smbc_init_context", errno);
      Smbc().free_context(ctx_, 1);
      ctx_ = nullptr;
    }
  }

  ~SmbShareClient() override {
    // The 1 makes the library close files and connections that are still in use, so no SmbFile may
    // outlive this call.
    if (ctx_ != nullptr) Smbc().free_context(ctx_, 1);
  }

  Error Connect(const Context& ctx, const std::string& share, const std::string& user,
                const std::string& password) override {
    // Cancellation is checked only here; the library calls below do not receive ctx and run to
    // their own end.
    if (auto err = ctx.Err(); err) return err;
    if (init_err_) return init_err_;
    // "DOMAIN\user" names the domain as Windows does.
    auto slash = user.find('\\');
    // "CORP\ann" becomes domain "CORP" and user "ann"; a name without a backslash is stored whole
    // and the domain is emptied.
    if (slash != std::string::npos) {
      domain_ = user.substr(0, slash);
      user_ = user.substr(slash + 1);
    } else {
      domain_.clear();
      user_ = user;
    }
    password_ = password;
    // The new credentials are already in place, and sessions opened for an earlier account are
    // dropped, so the stat below cannot succeed on the old sign-in.
    Forget();
    // A connection is to the share itself, whatever folder below it the caller names.
    auto url = ShareURL(share);
    if (!url) return url.error();
    std::string root = url->substr(0, url->find('/', url->find('/', 6) + 1));
    struct stat st;
    if (Smbc().getFunctionStat(ctx_)(ctx_, root.c_str(), &st) < 0) {
      // Built before Disconnect, whose library call could overwrite errno.
      Error err = SysError("connect " + share, errno);
      Disconnect(share);
      return err;
    }
    return Error();
  }

  // The share name is ignored because the client has a single set of credentials. The context
  // survives, so Connect may be called again.
  void Disconnect(const std::string&) override {
    user_.clear();
    domain_.clear();
    // Overwrite the password before it is released.
    std::fill(password_.begin(), password_.end(), '\0');
    password_.clear();
    Forget();
  }

  Result<ShareEntry> Stat(const std::string& path) override {
    auto url = Ready(path);
    if (!url) return base::Fail(url.error());
    struct stat st;
    if (Smbc().getFunctionStat(ctx_)(ctx_, url->c_str(), &st) < 0) {
      return base::Fail(SysError("stat " + path, errno));
    }
    ShareEntry e;
    auto pos = path.find_last_of("\\/");
    // The name comes from the caller's path, not from the server: "\\srv\docs\a.txt" gives
    // "a.txt".
    e.name = pos == std::string::npos ? path : path.substr(pos + 1);
    e.is_dir = S_ISDIR(st.st_mode);
    e.size = static_cast<int64_t>(st.st_size);
    e.mod_time = ModTime(st);
    return e;
  }

  Result<std::vector<ShareEntry>> ReadDir(const std::string& path) override {
    auto url = Ready(path);
    if (!url) return base::Fail(url.error());
    SMBCFILE* dir = Smbc().getFunctionOpendir(ctx_)(ctx_, url->c_str());
    if (dir == nullptr) return base::Fail(SysError("open " + path, errno));
    std::vector<ShareEntry> out;
    for (;;) {
      struct stat st;
      std::memset(&st, 0, sizeof st);
      // Each call returns a name and fills st with its attributes, which saves a separate stat per
      // entry.
      const struct libsmb_file_info* info = Smbc().getFunctionReaddirPlus2(ctx_)(ctx_, dir, &st);
      if (info == nullptr) break;
      std::string name = info->name != nullptr ? info->name : "";
      if (name.empty() || name == "." || name == "..") continue;
      ShareEntry e;
      e.name = std::move(name);
      e.is_dir = S_ISDIR(st.st_mode);
      e.size = static_cast<int64_t>(st.st_size);
      e.mod_time = ModTime(st);
      out.push_back(std::move(e));
    }
    Smbc().getFunctionClosedir(ctx_)(ctx_, dir);
    return out;
  }

  Error Mkdir(const std::string& path) override {
    auto url = Ready(path);
    if (!url) return url.error();
    if (Smbc().getFunctionMkdir(ctx_)(ctx_, url->c_str(), 0755) < 0) {
      return SysError("mkdir " + path, errno);
    }
    return Error();
  }

  Error Remove(const std::string& path) override {
    auto url = Ready(path);
    if (!url) return url.error();
    if (Smbc().getFunctionUnlink(ctx_)(ctx_, url->c_str()) == 0) return Error();
    // Saved because the rmdir attempt below overwrites errno.
    int e = errno;
    // A folder: as os.Remove does, an empty one goes too.
    if (e == EISDIR || e == EPERM || e == EACCES) {
      if (Smbc().getFunctionRmdir(ctx_)(ctx_, url->c_str()) == 0) return Error();
      // ENOTDIR means the path is a file after all, so the unlink error, say EACCES, is the one to
      // report. Otherwise rmdir's reason replaces it, such as ENOTEMPTY for a folder with
      // contents.
      if (errno != ENOTDIR) e = errno;
    }
    return SysError("remove " + path, e);
  }

  Error Rename(const std::string& from, const std::string& to) override {
    auto from_url = Ready(from);
    if (!from_url) return from_url.error();
    // Ready has already checked init_err_ for the first path, so only the conversion is needed.
    // The rename call takes a context for each side, and both are this one.
    auto to_url = ShareURL(to);
    if (!to_url) return to_url.error();
    if (Smbc().getFunctionRename(ctx_)(ctx_, from_url->c_str(), ctx_, to_url->c_str()) < 0) {
      return SysError("rename " + from + " " + to, errno);
    }
    return Error();
  }

  Error Truncate(const std::string& path, int64_t size) override {
    auto url = Ready(path);
    if (!url) return url.error();
    SMBCFILE* f = Smbc().getFunctionOpen(ctx_)(ctx_, url->c_str(), O_WRONLY, 0);
    if (f == nullptr) return SysError("open " + path, errno);
    // From here the wrapper owns the handle, so the early return below closes it too. On success
    // Close is called explicitly so that its error reaches the caller.
    SmbFile file(ctx_, f, path);
    if (auto err = file.Truncate(size); err) return err;
    return file.Close();
  }

  Result<std::unique_ptr<ShareFile>> Open(const std::string& path, ShareOpenMode mode) override {
    auto url = Ready(path);
    if (!url) return base::Fail(url.error());
    int flags = O_RDONLY;
    // O_EXCL makes creation fail when the name already exists, so an existing file is not
    // overwritten.
    if (mode == ShareOpenMode::kCreateNew) flags = O_WRONLY | O_CREAT | O_EXCL;
    // Appending reads the size first, which a write-only handle may not do.
    if (mode == ShareOpenMode::kAppend) flags = O_RDWR | O_CREAT;
    SMBCFILE* f = Smbc().getFunctionOpen(ctx_)(ctx_, url->c_str(), flags, 0644);
    if (f == nullptr) return base::Fail(SysError("open " + path, errno));
    // Wrapped before seeking, so that a failed SeekEnd closes the handle on return.
    auto file = std::make_unique<SmbFile>(ctx_, f, path);
    if (mode == ShareOpenMode::kAppend) {
      if (auto err = file->SeekEnd(); err) return base::Fail(err);
    }
    return std::unique_ptr<ShareFile>(std::move(file));
  }

 private:
  // The library calls this when it needs credentials, for example during the stat in Connect, and
  // passes its own buffers with their sizes.
  static void Auth(SMBCCTX* c, const char*, const char*, char* wg, int wglen, char* un, int unlen,
                   char* pw, int pwlen) {
    auto* self = static_cast<SmbShareClient*>(Smbc().getOptionUserData(c));
    auto put = [](char* dst, int len, const std::string& value) {
      if (dst == nullptr || len <= 0) return;
      // One byte is kept for the terminator: with len 4, "annabel" is cut to "ann" plus the NUL.
      size_t n = std::min(value.size(), static_cast<size_t>(len - 1));
      std::memcpy(dst, value.data(), n);
      dst[n] = '\0';
    };
    // No account: an anonymous session, which reaches guest shares only.
    put(un, unlen, self ? self->user_ : std::string());
    put(pw, pwlen, self ? self->password_ : std::string());
    // Without a domain the buffer is left untouched, so the library's own workgroup value stands.
    if (self && !self->domain_.empty()) put(wg, wglen, self->domain_);
  }

  Result<std::string> Ready(const std::string& path) {
    // Once this check passes ctx_ is not null, which is why the callers use it unchecked.
    if (init_err_) return base::Fail(init_err_);
    return ShareURL(path);
  }

  // Drops the cached server sessions, so that the next call authenticates anew.
  void Forget() {
    // Disconnect may run on a client whose construction failed, so the context can be null here.
    if (ctx_ != nullptr) Smbc().getFunctionPurgeCachedServers(ctx_)(ctx_);
  }

  // Owned by this object, and null after construction exactly when init_err_ is set.
  SMBCCTX* ctx_ = nullptr;
  Error init_err_;
  std::string user_;
  std::string domain_;
  std::string password_;
};

}  // namespace

// Creation does not report failure here: a library that could not be loaded shows up as the error
// of Connect or of the first path operation.
std::unique_ptr<ShareClient> NewShareClient(const ShareClientOptions& options) {
  return std::make_unique<SmbShareClient>(options);
}

}  // namespace brennix::platform
