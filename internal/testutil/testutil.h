// Small fixtures shared by tests.
#pragma once

#include <filesystem>
#include <string>

namespace brennix::testutil {

// A fresh directory under the system temp folder, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path& path, const std::string& data);
std::string ReadFile(const std::filesystem::path& path);
// Writes data to path, creating its parent directories, and sets its permission bits exactly.
void WriteFileWithMode(const std::filesystem::path& path, const std::string& data,
                       std::filesystem::perms mode);

// The repository root (set by CTest), for test data and test programs.
std::filesystem::path SourceDir();

}  // namespace brennix::testutil
