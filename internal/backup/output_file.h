// A local file that downloads and unpacked entries are written into.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace brennix::backup {

class OutputFile : public base::Writer {
 public:
  // Creates path or truncates it, with mode 0666 before the umask.
  static base::Result<std::unique_ptr<OutputFile>> Create(const std::string& path);
  ~OutputFile() override;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  base::IoResult Write(std::span<const char> buf) override;
  // Closes the file; a second call is harmless and succeeds.
  base::Error Close();
  const std::string& path() const { return path_; }

 private:
  OutputFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

// Sets the access and modification times of path to unix_seconds.
base::Error SetFileTimes(const std::string& path, int64_t unix_seconds);

}  // namespace brennix::backup
