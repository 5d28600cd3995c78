#include "internal/testutil/testutil.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace brennix::testutil {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "bnxtest-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << data;
}

void WriteFileWithMode(const std::filesystem::path& path, const std::string& data,
                       std::filesystem::perms mode) {
  std::filesystem::create_directories(path.parent_path());
  WriteFile(path, data);
  std::filesystem::permissions(path, mode);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::filesystem::path SourceDir() {
  const char* dir = std::getenv("BRENNIX_SOURCE_DIR");
  if (dir && *dir) return dir;
  return std::filesystem::current_path();
}

}  // namespace brennix::testutil
