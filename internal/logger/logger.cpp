#include "internal/logger/logger.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/dirs.h"
#include "internal/platform/filelock.h"
#include "internal/platform/files.h"

namespace brennix::logger {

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

using platform::File;

// Up to n bytes from offset; fewer only at the end of the file.
base::Error ReadUpTo(File& f, std::string* out, size_t n, int64_t offset) {
  out->resize(n);
  auto r = f.ReadAt(*out, offset);
  out->resize(r.n);
  if (r.err && !base::Is(r.err, base::ErrEOF)) return r.err;
  return {};
}

base::Result<int64_t> StatSize(const std::string& path) {
  auto info = platform::Stat(path);
  if (!info) return base::Fail(info.error());
  return info->size;
}

// Creates or truncates path with exactly data (0644 for a new file).
base::Error WriteWhole(const std::string& path, std::string_view data) {
  auto f = File::OpenWith(
      path, platform::kOpenWrite | platform::kOpenCreate | platform::kOpenTruncate, 0644);
  if (!f) return f.error();
  if (auto err = f->WriteString(data); err) return err;
  return f->Close();
}

base::Error EnsureUTF8BOM(const std::string& path) {
  auto f = File::Open(path);
  if (!f) {
    if (base::Is(f.error(), base::ErrNotExist)) return WriteWhole(path, kBOM);
    return f.error();
  }
  auto size = f->Size();
  if (!size) return size.error();
  std::string head;
  if (auto err = ReadUpTo(*f, &head, kBOM.size(), 0); err) return err;
  if (auto err = f->Close(); err) return err;
  if (head == kBOM || *size >= kBOMSizeBound) return {};

  auto old = platform::ReadFile(path);
  if (!old) return old.error();
  // Replaced in one step, so a crash here cannot cost the log its contents.
  return platform::WriteFileAtomic(path, std::string(kBOM) + *old, 0644);
}

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

base::Error WriteBoundedArchive(const std::string& source, const std::string& destination,
                                int64_t size) {
  auto in = File::Open(source);
  if (!in) return base::Wrap("open oversized log", in.error());
  const bool tail = size > kArchiveBound;
  const int64_t offset = tail ? size - kArchiveTail : 0;
  std::string data;
  if (auto err = ReadUpTo(*in, &data, static_cast<size_t>(tail ? kArchiveTail : size), offset);
      err) {
    return base::Wrap("read oversized log tail", err);
  }
  if (auto err = in->Close(); err) return base::Wrap("close oversized log", err);

  std::string_view kept = data;
  if (!tail) {
    if (kept.substr(0, kBOM.size()) == kBOM) kept.remove_prefix(kBOM.size());
  } else if (auto nl = kept.find('\n'); nl != std::string_view::npos) {
    // Start at the first complete line.
    kept.remove_prefix(nl + 1);
  } else {
    while (!kept.empty() && IsContinuation(kept.front())) kept.remove_prefix(1);
  }

  auto temp = platform::CreateTempFile(platform::DirOf(destination), ".brennix-log-old-", "", 0644);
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
  auto f = File::OpenWith(path, platform::kOpenAppend);
  if (!f) return base::Wrap("open log", f.error());
  if (auto err = f->WriteString(line); err) return base::Wrap("write log", err);
  if (auto err = f->Close(); err) return base::Wrap("close log", err);
  return {};
}

// Appends lines in their order; the first failure is the answer, the lines after it are still
// tried. Nearly every line finds the log present, marked and below the rotation size. One open
// then answers the mark, the size and the appends of every line that still fits below that size,
// which go out together; anything else takes the careful path for one line, which rotates the log
// when it is due and gives every failure its own message.
base::Error WriteLines(const std::string& path, std::span<const std::string> lines) {
  constexpr size_t kChunk = 256 * 1024;  // bytes gathered before a write
  base::Error first;
  auto note = [&first](base::Error err) {
    if (err && !first) first = std::move(err);
  };
  size_t i = 0;
  while (i < lines.size()) {
    auto f = File::OpenWith(path, platform::kOpenRead | platform::kOpenAppend);
    if (!f) {
      note(WriteLineCarefully(path, lines[i++]));
      continue;
    }
    auto size = f->Size();
    std::string head;
    if (!size || ReadUpTo(*f, &head, kBOM.size(), 0) || head != kBOM || *size >= kRotateSize) {
      (void)f->Close();
      note(WriteLineCarefully(path, lines[i++]));
      continue;
    }
    int64_t length = *size;
    std::string chunk;
    base::Error err;
    while (!err && i < lines.size() && length < kRotateSize) {
      chunk += lines[i];
      length += static_cast<int64_t>(lines[i].size());
      ++i;
      if (chunk.size() >= kChunk || i == lines.size() || length >= kRotateSize) {
        err = f->WriteString(chunk);
        chunk.clear();
      }
    }
    if (err) {
      note(base::Wrap("write log", err));
      (void)f->Close();
    } else if (auto closed = f->Close(); closed) {
      note(base::Wrap("close log", closed));
    }
  }
  return first;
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
  const std::string dir = platform::JoinPath(data_dir, "logs");
  if (auto err = platform::MkdirAll(dir, 0755); err) return err;
  std::string log_path = platform::JoinPath(dir, "brennix.log");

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
  std::pair<Level, std::string> one{level, std::move(message)};
  WriteAll(std::span(&one, 1));
}

void WriteAll(std::span<std::pair<Level, std::string>> messages) {
  std::lock_guard<std::mutex> guard(mu);
  if (!current) return;

  // One stamp for the lot: they are written in the same instant, to the second.
  const std::string stamp =
      base::FormatLocal((clock ? clock : &base::SystemClock())->Now(), kTimeLayout);
  std::vector<std::string> lines;
  lines.reserve(messages.size());
  for (auto& [level, message] : messages) {
    if (static_cast<int>(level) < static_cast<int>(current->level)) continue;
    message = CutMessage(std::move(message));
    std::string& line = lines.emplace_back();
    line.reserve(message.size() + 40);
    line += '[';
    line += stamp;
    line += "] ";
    line += String(level);
    line += ' ';
    line += message;
    line += '\n';
  }
  if (lines.empty()) return;

  const std::string& path = current->log_path;
  base::Error err = WithLogFileLock(path, [&] { return WriteLines(path, lines); });
  if (current->console) {
    if (err) Echo(current->console, "[logger] 写入日志文件失败: " + err.message() + "\n");
    std::string text;
    for (const std::string& line : lines) text += line;
    Echo(current->console, text);
  }
}

}  // namespace detail

struct Deferred::Impl {
  // Lines waiting beyond this make the caller wait: memory stays bounded on a long task.
  static constexpr size_t kMaxWaiting = 4096;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<Level, std::string>> waiting;
  bool writing = false;  // the thread holds lines taken from waiting
  bool stop = false;
  std::jthread thread;  // last: stopped and joined first

  // Takes what waits in one go, so that a busy caller wakes the thread once per batch rather
  // than once per line.
  void Run() {
    std::vector<std::pair<Level, std::string>> batch;
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stop || !waiting.empty(); });
      if (waiting.empty()) return;
      batch.swap(waiting);
      writing = true;
      lock.unlock();
      cv.notify_all();  // a caller waiting for room
      detail::WriteAll(batch);
      batch.clear();
      lock.lock();
      writing = false;
      cv.notify_all();  // Flush
    }
  }
};

Deferred::Deferred() : impl_(std::make_unique<Impl>()) {}

Deferred::~Deferred() {
  Flush();
  if (impl_->thread.joinable()) {
    {
      std::lock_guard lock(impl_->mu);
      impl_->stop = true;
    }
    impl_->cv.notify_all();
    impl_->thread.join();
  }
}

void Deferred::Put(Level level, std::string message) {
  Impl& d = *impl_;
  bool wake;
  {
    std::unique_lock lock(d.mu);
    if (!d.thread.joinable()) d.thread = std::jthread([&d] { d.Run(); });
    d.cv.wait(lock, [&] { return d.waiting.size() < Impl::kMaxWaiting; });
    wake = d.waiting.empty();  // the thread sleeps only on an empty line
    d.waiting.emplace_back(level, std::move(message));
  }
  if (wake) d.cv.notify_all();
}

void Deferred::Flush() {
  Impl& d = *impl_;
  std::unique_lock lock(d.mu);
  d.cv.wait(lock, [&] { return d.waiting.empty() && !d.writing; });
}

namespace detail {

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
