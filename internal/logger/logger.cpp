#include "internal/logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>

#include "internal/platform/filelock.h"
#include "internal/platform/files.h"

namespace brennix::logger {

using base::SysError;

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr int64_t kRotateSize = 5242880;
constexpr int64_t kBOMSizeBound = 5242880;
constexpr int64_t kArchiveBound = 5309440;
constexpr int64_t kArchiveTail = 5242877;
constexpr size_t kMessageLimit = 65536;
constexpr size_t kMessageCut = 65500;
constexpr std::string_view kCutNote = "... [日志内容过长，已截断]";
constexpr std::string_view kTimeLayout = "2006-01-02 15:04:05";

struct ProcessLogger {
  Level level;
  FILE* console;
  std::string log_path;
};

std::mutex mu;
std::optional<ProcessLogger> current;  // guarded by mu
const base::Clock* clock = nullptr;    // guarded by mu
// Mirrors of `current` for the cheap check before a message is formatted.
std::atomic<bool> active{false};
std::atomic<int> min_level{0};

// The small amount of raw file work the log needs beyond the platform primitives: it appends,
// and reads a few bytes, on a file other processes write too.
class Fd {
 public:
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Error Open(const std::string& path, int flags, mode_t mode = 0) {
    path_ = path;
    do {
      fd_ = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) return SysError("open " + path, errno);
    return {};
  }
  base::Result<int64_t> Size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return base::Fail(SysError("stat " + path_, errno));
    return static_cast<int64_t>(st.st_size);
  }
  // Reads up to n bytes from offset; stops early only at the end of the file.
  base::Error ReadAt(std::string* out, size_t n, int64_t offset) const {
    out->resize(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd_, out->data() + got, n - got, offset + static_cast<int64_t>(got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return SysError("read " + path_, errno);
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    out->resize(got);
    return {};
  }
  base::Error Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t w = ::write(fd_, data.data(), data.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return SysError("write " + path_, errno);
      }
      data.remove_prefix(static_cast<size_t>(w));
    }
    return {};
  }
  base::Error Close() {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return SysError("close " + path_, errno);
    return {};
  }

 private:
  int fd_ = -1;
  std::string path_;
};

base::Result<int64_t> StatSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(SysError("stat " + path, errno));
  return static_cast<int64_t>(st.st_size);
}

// Creates or truncates path with exactly data (0644 for a new file).
base::Error WriteWhole(const std::string& path, std::string_view data) {
  Fd f;
  if (auto err = f.Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644); err) return err;
  if (auto err = f.Write(data); err) return err;
  return f.Close();
}

base::Error EnsureUTF8BOM(const std::string& path) {
  Fd f;
  if (auto err = f.Open(path, O_RDONLY); err) {
    if (base::Is(err, base::ErrNotExist)) return WriteWhole(path, kBOM);
    return err;
  }
  auto size = f.Size();
  if (!size) return size.error();
  std::string head;
  if (auto err = f.ReadAt(&head, kBOM.size(), 0); err) return err;
  if (auto err = f.Close(); err) return err;
  if (head == kBOM || *size >= kBOMSizeBound) return {};

  auto old = platform::ReadFile(path);
  if (!old) return old.error();
  // Replaced in one step, so a crash here cannot cost the log its contents.
  return platform::WriteFileAtomic(path, std::string(kBOM) + *old, 0644);
}

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

base::Error WriteBoundedArchive(const std::string& source, const std::string& destination,
                                int64_t size) {
  Fd in;
  if (auto err = in.Open(source, O_RDONLY); err) return base::Wrap("open oversized log", err);
  const bool tail = size > kArchiveBound;
  const int64_t offset = tail ? size - kArchiveTail : 0;
  std::string data;
  if (auto err = in.ReadAt(&data, static_cast<size_t>(tail ? kArchiveTail : size), offset); err) {
    return base::Wrap("read oversized log tail", err);
  }
  if (auto err = in.Close(); err) return base::Wrap("close oversized log", err);

  std::string_view kept = data;
  if (!tail) {
    if (kept.substr(0, kBOM.size()) == kBOM) kept.remove_prefix(kBOM.size());
  } else if (auto nl = kept.find('\n'); nl != std::string_view::npos) {
    // Start at the first complete line.
    kept.remove_prefix(nl + 1);
  } else {
    while (!kept.empty() && IsContinuation(kept.front())) kept.remove_prefix(1);
  }

  std::filesystem::path dest(destination);
  std::string dir = dest.parent_path().string();
  auto temp = platform::CreateTempFile(dir, ".brennix-log-old-", "", 0644);
  if (!temp) return base::Wrap("create old log temp file", temp.error());
  // The temporary file removes itself on every way out unless the move below took it.
  if (auto err = temp->Write(kBOM); err) return base::Wrap("write bounded old log", err);
  if (auto err = temp->Write(kept); err) return base::Wrap("write bounded old log", err);
  if (auto err = temp->Chmod(0644); err) return base::Wrap("set old log permissions", err);
  if (auto err = temp->Close(); err) return base::Wrap("close bounded old log", err);
  if (auto err = temp->CommitTo(destination); err) return base::Wrap("replace old log", err);
  return {};
}

base::Error RotateLog(const std::string& path) {
  auto size = StatSize(path);
  if (!size) return base::Wrap("stat current log", size.error());
  if (auto err = WriteBoundedArchive(path, path + ".old", *size); err) return err;
  if (auto err = WriteWhole(path, kBOM); err) return base::Wrap("reset current log", err);
  return {};
}

base::Error TrimOversizedArchive(const std::string& archive) {
  auto size = StatSize(archive);
  if (!size) {
    if (base::Is(size.error(), base::ErrNotExist)) return {};
    return base::Wrap("stat archived log", size.error());
  }
  if (*size > kArchiveBound) return WriteBoundedArchive(archive, archive, *size);
  return {};
}

// The step by step write: mark, size, rotation, append.
base::Error WriteLineCarefully(const std::string& path, std::string_view line) {
  if (auto err = EnsureUTF8BOM(path); err) return base::Wrap("prepare log", err);
  auto size = StatSize(path);
  if (!size) return base::Wrap("stat log", size.error());
  if (*size >= kRotateSize) {
    if (auto err = RotateLog(path); err) return err;
  }
  base::Error err;
  Fd f;
  if (err = f.Open(path, O_WRONLY | O_APPEND); err) return base::Wrap("open log", err);
  if (err = f.Write(line); err) return base::Wrap("write log", err);
  if (err = f.Close(); err) return base::Wrap("close log", err);
  return {};
}

base::Error WriteLine(const std::string& path, std::string_view line) {
  // Nearly every line finds the log present, marked and below the rotation size. One open then
  // answers the mark, the size and the append, which halves the system calls of a line; anything
  // else takes the careful path, which also gives every failure its own message.
  Fd f;
  if (f.Open(path, O_RDWR | O_APPEND)) return WriteLineCarefully(path, line);
  auto size = f.Size();
  std::string head;
  if (!size || f.ReadAt(&head, kBOM.size(), 0) || head != kBOM || *size >= kRotateSize) {
    (void)f.Close();
    return WriteLineCarefully(path, line);
  }
  if (auto err = f.Write(line); err) return base::Wrap("write log", err);
  if (auto err = f.Close(); err) return base::Wrap("close log", err);
  return {};
}

template <typename F>
base::Error WithLogFileLock(const std::string& log_path, F&& fn) {
  auto lock = platform::FileLock::Acquire(log_path + ".lock");
  if (!lock) return lock.error();
  base::Error err = fn();
  (void)lock->Unlock();
  return err;
}

void Echo(FILE* console, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), console);
  std::fflush(console);
}

std::string CutMessage(std::string message) {
  if (message.size() <= kMessageLimit) return message;
  size_t pos = kMessageCut;
  while (pos > 0 && IsContinuation(message[pos])) --pos;
  message.resize(pos);
  message += kCutNote;
  return message;
}

// Creates dir and its missing parents with 0755 (less the umask).
base::Error MakeDirs(const std::filesystem::path& dir) {
  std::filesystem::path p;
  for (const auto& part : dir.lexically_normal()) {
    p /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(p.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return SysError("mkdir " + p.string(), errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return SysError("mkdir " + dir.string(), errno);
  if (!S_ISDIR(st.st_mode)) return SysError("mkdir " + dir.string(), ENOTDIR);
  return {};
}

}  // namespace

std::string_view String(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "UNKNOWN";
}

base::Error Init(const std::string& data_dir, Level level) {
  std::lock_guard<std::mutex> guard(mu);
  std::filesystem::path dir = std::filesystem::path(data_dir) / "logs";
  if (auto err = MakeDirs(dir); err) return err;
  std::string log_path = (dir / "brennix.log").string();

  base::Error err = WithLogFileLock(log_path, [&]() -> base::Error {
    if (auto e = EnsureUTF8BOM(log_path); e) return e;
    return TrimOversizedArchive(log_path + ".old");
  });
  if (err) return err;

  current = ProcessLogger{level, stdout, log_path};
  min_level.store(static_cast<int>(level));
  active.store(true);
  return {};
}

void Close() {
  std::lock_guard<std::mutex> guard(mu);
  current.reset();
  active.store(false);
}

void SetClock(const base::Clock* c) {
  std::lock_guard<std::mutex> guard(mu);
  clock = c;
}

namespace detail {

bool Enabled(Level level) {
  return active.load(std::memory_order_relaxed) &&
         static_cast<int>(level) >= min_level.load(std::memory_order_relaxed);
}

void Write(Level level, std::string message) {
  std::lock_guard<std::mutex> guard(mu);
  if (!current || static_cast<int>(level) < static_cast<int>(current->level)) return;

  message = CutMessage(std::move(message));
  base::Time now = (clock ? clock : &base::SystemClock())->Now();
  std::string line;
  line.reserve(message.size() + 40);
  line += '[';
  line += base::FormatLocal(now, kTimeLayout);
  line += "] ";
  line += String(level);
  line += ' ';
  line += message;
  line += '\n';

  const std::string& path = current->log_path;
  base::Error err = WithLogFileLock(path, [&] { return WriteLine(path, line); });
  if (current->console) {
    if (err) Echo(current->console, "[logger] 写入日志文件失败: " + err.message() + "\n");
    Echo(current->console, line);
  }
}

std::string ToFmt(std::string_view format) {
  std::string out;
  out.reserve(format.size() + 8);
  int next_arg = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '{' || c == '}') {
      out.append(2, c);
      continue;
    }
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // %[flags][width][.precision]verb
    size_t j = i + 1;
    std::string align, sign, alt, zero;
    for (; j < format.size(); ++j) {
      char f = format[j];
      if (f == '-') {
        align = "<";
      } else if (f == '+' || f == ' ') {
        sign = f;
      } else if (f == '#') {
        alt = "#";
      } else if (f == '0') {
        zero = "0";
      } else {
        break;
      }
    }
    size_t width_start = j;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') ++j;
    std::string_view width = format.substr(width_start, j - width_start);
    std::string_view precision;
    if (j < format.size() && format[j] == '.') {
      size_t p = j++;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') ++j;
      precision = format.substr(p, j - p);
    }
    if (j >= format.size()) {
      out.append(format.substr(i));  // a lone trailing '%' stays as written
      break;
    }
    std::string type;
    switch (format[j]) {
      case 'v':
      case 'w':
      case 's':
      case 'd':
      case 't':
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'x':
      case 'X':
      case 'o':
      case 'b':
      case 'c':
        type = format[j];
        break;
      default:
        out.append(format.substr(i, j + 1 - i));  // not a verb we know: keep the text
        i = j;
        continue;
    }
    out += '{';
    out += std::to_string(next_arg++);
    std::string spec = align + sign + alt + (align.empty() ? zero : "") + std::string(width) +
                       std::string(precision) + type;
    if (!spec.empty()) {
      out += ':';
      out += spec;
    }
    out += '}';
    i = j;
  }
  return out;
}

}  // namespace detail

}  // namespace brennix::logger
