// Change notifications on ReadDirectoryChangesW, overlapped, completed through one I/O
// completion port that Next waits on.
//
// Each added directory is a watch of its own, without the subtree flag: the caller walks the tree
// and adds what it wants watched, so a folder it skips stays silent; and wine reports nothing
// from below a directory watched with the subtree flag. The system's actions map onto our kinds
// as: added create, removed remove, modified write, old name rename, new name create.
//
// Windows has no close-after-write notice, and a copy reports a modification per few writes. So
// a path reports its first modification at once and, when more follow, one more after it has
// been quiet for a second: the first write and the last one, as the inotify watcher reports the
// first modification and the close.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <unordered_map>

#include "internal/platform/watcher.h"
#include "internal/platform/windows/win.h"

namespace brennix::platform {

const base::Error ErrWatchLimit = base::Error::New("too many watched directories");
const base::Error ErrChangesLost = base::Error::New("change notifications lost");

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;
// Per watched directory, with the system's copy of the same size: some hundreds of changes between
// two reads. A guarded tree has a watch per folder, so more would add up; a burst beyond it is
// reported as lost changes, and the next scan still sees the files.
constexpr DWORD kBufferSize = 16 * 1024;
constexpr ULONG_PTR kWakeKey = 0;
constexpr auto kWriteQuiet = std::chrono::seconds(1);
// The bound of the trailing-write table; only reached when a flood of distinct files is written.
constexpr size_t kMaxOpenWrites = 4096;

// The comparison form of a directory: "\" separators, no trailing separator, lower case.
std::wstring DirKey(std::wstring_view dir) {
  std::wstring key(dir);
  std::replace(key.begin(), key.end(), L'/', L'\\');
  while (key.size() > 1 && key.back() == L'\\' && !(key.size() == 3 && key[1] == L':')) {
    key.pop_back();
  }
  if (!key.empty()) ::CharLowerBuffW(key.data(), static_cast<DWORD>(key.size()));
  return key;
}

std::string TrimSeparators(std::string dir) {
  while (dir.size() > 1 && (dir.back() == '\\' || dir.back() == '/') &&
         !(dir.size() == 3 && dir[1] == ':')) {
    dir.pop_back();
  }
  return dir;
}

struct Watch {
  ULONG_PTR id = 0;
  std::wstring root_key;
  std::string root;  // as the caller gave it, without a trailing separator
  win::Handle dir;
  win::Handle done;  // signalled when the read in flight completes
  OVERLAPPED ov{};
  alignas(DWORD) char buf[kBufferSize];
  bool pending = false;
};

class DirectoryWatcher : public ChangeWatcher {
 public:
  explicit DirectoryWatcher(HANDLE port) : port_(port) {}
  ~DirectoryWatcher() override {
    Close();
    ::CloseHandle(port_);
  }

  base::Error Add(const std::string& dir) override {
    auto wide = win::WidePath(dir);
    if (!wide) return wide.error();
    const std::wstring key = DirKey(*wide);
    std::lock_guard lock(mu_);
    if (closed_) return base::Error::New("watch " + dir + ": watcher closed");
    for (const auto& [id, w] : watches_) {
      if (w->root_key == key) return base::Error();
    }
    auto w = std::make_unique<Watch>();
    w->id = next_id_++;
    w->root_key = key;
    w->root = TrimSeparators(dir);
    w->dir.Reset(::CreateFileW(
        wide->c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
    if (!w->dir.valid()) return win::LastError("watch " + dir);
    if (!IsDirectory(*wide)) return win::Win32Error("watch " + dir, ERROR_DIRECTORY);
    w->done.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!w->done.valid()) return win::LastError("watch " + dir);
    if (::CreateIoCompletionPort(w->dir.get(), port_, w->id, 0) == nullptr) {
      return win::LastError("watch " + dir);
    }
    if (auto err = Issue(*w); err) return base::Wrap("watch " + dir, err);
    watches_.emplace(w->id, std::move(w));
    return base::Error();
  }

  bool Next(const base::Context& ctx, std::vector<Change>& changes,
            std::vector<base::Error>& errors) override {
    auto registration = ctx.OnDone([this] { Wake(); });
    if (ctx.Done() || closed_.load()) return false;
    const size_t before = changes.size() + errors.size();
    for (;;) {
      DWORD timeout = INFINITE;
      {
        std::lock_guard lock(mu_);
        FlushQuietWrites(Clock::now(), changes);
        for (auto& err : pending_errors_) errors.push_back(std::move(err));
        pending_errors_.clear();
        if (changes.size() + errors.size() > before) return true;
        timeout = NextDeadline(Clock::now());
      }
      if (ctx.Done() || closed_.load()) return false;
      // One wait, then whatever else is ready without waiting.
      for (;;) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* ov = nullptr;
        const BOOL ok = ::GetQueuedCompletionStatus(port_, &bytes, &key, &ov, timeout);
        const DWORD code = ok ? ERROR_SUCCESS : ::GetLastError();
        if (ov == nullptr) {
          if (!ok && code != WAIT_TIMEOUT) {
            errors.push_back(win::Win32Error("wait for changes", code));
            return true;
          }
          break;  // a timeout or a wake-up
        }
        std::lock_guard lock(mu_);
        Completed(key, code, bytes, changes);
        timeout = 0;
      }
    }
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (closed_.exchange(true)) return;
    for (auto& [id, w] : watches_) {
      // The buffer must outlive the read: wait for the cancelled read to finish.
      if (w->pending && ::CancelIoEx(w->dir.get(), &w->ov)) {
        DWORD n = 0;
        (void)::GetOverlappedResult(w->dir.get(), &w->ov, &n, TRUE);
      }
      w->pending = false;
    }
    watches_.clear();
    open_writes_.clear();
    Wake();
  }

 private:
  struct OpenWrite {
    Clock::time_point quiet_at;
    bool more = false;  // written again since it was reported
  };

  void Wake() { ::PostQueuedCompletionStatus(port_, 0, kWakeKey, nullptr); }

  static bool IsDirectory(const std::wstring& path) {
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }

  // Called with mu_ held.
  base::Error Issue(Watch& w) {
    ::ResetEvent(w.done.get());
    w.ov = OVERLAPPED{};
    w.ov.hEvent = w.done.get();
    if (!::ReadDirectoryChangesW(w.dir.get(), w.buf, kBufferSize, FALSE, kFilter, nullptr, &w.ov,
                                 nullptr)) {
      w.pending = false;
      return win::LastError("ReadDirectoryChangesW");
    }
    w.pending = true;
    return base::Error();
  }

  // Called with mu_ held.
  void Completed(ULONG_PTR id, DWORD code, DWORD bytes, std::vector<Change>& changes) {
    auto it = watches_.find(id);
    if (it == watches_.end()) return;  // closed meanwhile
    Watch& w = *it->second;
    w.pending = false;
    if (code == ERROR_OPERATION_ABORTED) return;
    if (code == ERROR_NOTIFY_ENUM_DIR || (code == ERROR_SUCCESS && bytes == 0)) {
      // More changes than the buffer held: the system dropped them all.
      Lost();
    } else if (code != ERROR_SUCCESS) {
      Drop(it, win::Win32Error("watch " + w.root, code));
      return;
    } else {
      Translate(w, bytes, changes);
    }
    if (auto err = Issue(w); err) Drop(it, base::Wrap("watch " + w.root, err));
  }

  // Ends a watch whose directory went away; other failures also reach the error channel.
  void Drop(std::map<ULONG_PTR, std::unique_ptr<Watch>>::iterator it, base::Error err) {
    Watch& w = *it->second;
    auto wide = win::WidePath(w.root);
    const bool gone = wide && ::GetFileAttributesW(wide->c_str()) == INVALID_FILE_ATTRIBUTES;
    if (!gone) pending_errors_.push_back(std::move(err));
    watches_.erase(it);
  }

  // Every loss is reported, so that the caller knows to look again each time; losses of several
  // watches before the caller reads again make one report.
  void Lost() {
    open_writes_.clear();
    for (const auto& err : pending_errors_) {
      if (err.SameAs(ErrChangesLost)) return;
    }
    pending_errors_.push_back(ErrChangesLost);
  }

  // Called with mu_ held.
  void Translate(const Watch& w, DWORD bytes, std::vector<Change>& changes) {
    const auto now = Clock::now();
    for (DWORD off = 0; off < bytes;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(w.buf + off);
      std::wstring_view rel(info->FileName, info->FileNameLength / sizeof(WCHAR));
      Report(w, rel, info->Action, now, changes);
      if (info->NextEntryOffset == 0) break;
      off += info->NextEntryOffset;
    }
  }

  void Report(const Watch& w, std::wstring_view rel, DWORD action, Clock::time_point now,
              std::vector<Change>& changes) {
    // Without the subtree flag every name is an entry of the watched directory itself.
    if (rel.empty() || rel.find(L'\\') != std::wstring_view::npos) return;
    std::string path = w.root;
    if (path.back() != '\\' && path.back() != '/') path += '\\';
    path += win::Narrow(rel);

    unsigned kinds = 0;
    switch (action) {
      case FILE_ACTION_ADDED:
      case FILE_ACTION_RENAMED_NEW_NAME:
        kinds = kChangeCreate;
        break;
      case FILE_ACTION_REMOVED:
        kinds = kChangeRemove;
        break;
      case FILE_ACTION_RENAMED_OLD_NAME:
        kinds = kChangeRename;
        break;
      case FILE_ACTION_MODIFIED: {
        // A folder is "modified" when its entries change; those changes are reported on their own.
        auto wide = win::WidePath(path);
        if (wide && IsDirectory(*wide)) return;
        auto [it, fresh] = open_writes_.try_emplace(path, OpenWrite{now + kWriteQuiet, false});
        if (!fresh) {
          it->second.quiet_at = now + kWriteQuiet;
          it->second.more = true;
          return;
        }
        if (open_writes_.size() > kMaxOpenWrites) {
          open_writes_.clear();
          open_writes_.emplace(path, OpenWrite{now + kWriteQuiet, false});
        }
        kinds = kChangeWrite;
        break;
      }
      default:
        return;
    }
    if (kinds & (kChangeRemove | kChangeRename)) open_writes_.erase(path);
    changes.push_back(Change{std::move(path), kinds});
  }

  // Called with mu_ held: the last write of each path that has been quiet long enough.
  void FlushQuietWrites(Clock::time_point now, std::vector<Change>& changes) {
    for (auto it = open_writes_.begin(); it != open_writes_.end();) {
      if (it->second.quiet_at > now) {
        ++it;
        continue;
      }
      if (it->second.more) changes.push_back(Change{it->first, kChangeWrite});
      it = open_writes_.erase(it);
    }
  }

  // Called with mu_ held: how long Next may wait before a quiet write is due.
  DWORD NextDeadline(Clock::time_point now) const {
    if (open_writes_.empty()) return INFINITE;
    auto first = Clock::time_point::max();
    for (const auto& [path, w] : open_writes_) first = std::min(first, w.quiet_at);
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(first - now).count();
    return static_cast<DWORD>(std::clamp<long long>(ms, 0, 60'000));
  }

  const HANDLE port_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;  // guards everything below
  ULONG_PTR next_id_ = 1;
  std::map<ULONG_PTR, std::unique_ptr<Watch>> watches_;
  std::unordered_map<std::string, OpenWrite> open_writes_;
  std::vector<base::Error> pending_errors_;
};

}  // namespace

base::Result<std::unique_ptr<ChangeWatcher>> NewChangeWatcher() {
  HANDLE port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (port == nullptr) return base::Fail(win::LastError("CreateIoCompletionPort"));
  return std::unique_ptr<ChangeWatcher>(new DirectoryWatcher(port));
}

}  // namespace brennix::platform
