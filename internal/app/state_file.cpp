#include "internal/app/state_file.h"

#include <utility>

#include "internal/platform/dirs.h"

namespace brennix::app {

using base::Error;
using base::Result;

StateFile::StateFile(std::string path, platform::FileMode mode, std::mutex& mu,
                     StateFileOptions options)
    : path_(std::move(path)), mode_(mode), mu_(mu), options_(std::move(options)) {}

Result<StateLock> StateFile::Lock() const {
  if (auto err = platform::MkdirAll(platform::DirOf(path_), kStateDirMode); err) {
    return base::Fail(err);
  }
  std::unique_lock<std::mutex> process(mu_);
  auto file = platform::FileLock::Acquire(path_ + ".lock");
  if (!file) return base::Fail(file.error());
  return StateLock(std::move(process), std::move(*file));
}

Result<bool> StateFile::Read(const StateLock& /*held*/, const StateDecoder& decode) const {
  auto data = platform::ReadFile(path_);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return false;
    return base::Fail(data.error());
  }
  Error reason = decode(*data);
  if (!reason) return true;
  logger::log(options_.parse_log_level, options_.parse_log_format, reason);
  if (auto err = SetAside(reason); err) return base::Fail(err);
  return false;
}

Error StateFile::SetAside(const Error& reason) const {
  const base::Clock& clock = options_.clock ? *options_.clock : base::SystemClock();
  const std::string stem = path_ + ".broken-" + base::FormatLocal(clock.Now(), "20060102_150405");
  // Files set aside within one second keep a name each.
  std::string aside = stem;
  for (int n = 2; platform::FileExists(aside); ++n) aside = stem + "-" + std::to_string(n);
  if (auto err = platform::Rename(path_, aside); err) {
    return base::Wrap("move unreadable " + platform::BaseOf(path_) + " aside", err);
  }
  logger::Warn("%s 无法解析（%v），已另存为 %s", platform::BaseOf(path_), reason, aside);
  return {};
}

Error StateFile::Write(std::string_view data) const {
  const std::string dir = platform::DirOf(path_);
  if (auto err = platform::MkdirAll(dir, kStateDirMode); err) return err;
  // WriteFileAtomic's steps, with the final move made through the Env so a test can stop there.
  platform::Env& env = options_.env ? *options_.env : platform::DefaultEnv();
  auto temp = platform::CreateTempFile(dir, "." + platform::BaseOf(path_) + ".", ".tmp", mode_);
  if (!temp) return temp.error();
  if (auto err = temp->Write(data); err) return err;
  return platform::CommitTempFile(*temp, path_, env);
}

std::string EncodeStateJSON(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string EncodeStateJSON(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Error AppendLine(const std::string& path, std::string_view line, platform::FileMode mode) {
  if (auto err = platform::MkdirAll(platform::DirOf(path), kStateDirMode); err) return err;
  // Appenders take turns, across threads and processes. The look at the file's last byte below
  // must not happen while another record is being written: the system makes a write's bytes
  // visible a page at a time, so the file can seem to end inside a record that is still being
  // written, and this record would then start with a needless line feed (an empty line).
  auto turn = platform::FileLock::Acquire(path + ".lock");
  if (!turn) return turn.error();
  auto file = platform::File::OpenWith(
      path,
      platform::kOpenRead | platform::kOpenWrite | platform::kOpenCreate | platform::kOpenAppend,
      mode);
  if (!file) return file.error();
  std::string record;
  record.reserve(line.size() + 2);
  // A crash during an earlier append can leave its line without the line feed: this record
  // starts on a line of its own rather than join that fragment and be lost with it.
  // Should the look fail, the record is still written: losing it would be worse.
  if (auto size = file->Size(); size && *size > 0) {
    char last = '\n';
    if (file->ReadAt(std::span<char>(&last, 1), *size - 1).n == 1 && last != '\n') {
      record.push_back('\n');
    }
  }
  record.append(line);
  record.push_back('\n');
  if (auto err = file->WriteString(record); err) return err;
  return file->Close();
}

}  // namespace brennix::app
