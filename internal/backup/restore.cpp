// Restore of one stored backup into a directory (download, digest check, decryption, unpacking,
// safety scan) and deletion of one managed backup from every storage.
#include "internal/backup/restore.h"

#include <fmt/format.h>
#include <zip.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>

#include "internal/backup/engine_internal.h"
#include "internal/backup/names.h"
#include "internal/backup/sidecar.h"
#include "internal/base/strings.h"
#include "internal/base/winpath.h"
#include "internal/logger/logger.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "pkg/crypto/crypto.h"

namespace brennix::backup {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoKeyConfigured = "backup is encrypted but encryption key is not configured";

base::Error NoStorageWithKey(const std::string& key) {
  return base::Error::New(fmt::format("no storage found with key: {}", key));
}

base::Error UnsafeEntry(std::string_view name) {
  return base::Error::New(fmt::format("unsafe zip entry: {}", name));
}

std::string JoinPath(const std::string& dir, const std::string& rel) {
  if (rel.empty()) return dir;
  return (fs::path(dir) / fs::path(rel)).string();
}

std::string ParentDir(const std::string& path) {
  std::string dir = fs::path(path).parent_path().string();
  return dir.empty() ? std::string(".") : dir;
}

// Removes a file the restore no longer needs; one that is already gone counts as removed.
base::Error RemoveFile(const std::string& path) {
  base::Error err = platform::Remove(path);
  if (err && !base::Is(err, base::ErrNotExist)) return err;
  return base::Error();
}

// "/"-separated key with surrounding white space, "\" and outer "/" tidied, as listings give it.
std::string NormalizeKey(std::string_view key) {
  return base::Trim(base::ReplaceAll(base::TrimSpace(key), "\\", "/"), "/");
}

// Whether s still holds key after a failed Delete, judged from a listing of the key's folder.
base::Result<bool> StorageHoldsKey(const Context& ctx, storage::Storage& s,
                                   const std::string& key) {
  std::string want = NormalizeKey(key);
  auto slash = want.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : want.substr(0, slash);
  auto listed = s.List(ctx, folder);
  for (const auto& f : listed.files) {
    if (NormalizeKey(f.Key) == want) return true;
  }
  if (listed.err) return base::Fail(listed.err);
  return false;
}

std::string ZipErrorText(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return text;
}

struct ZipDiscard {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct ZipFileClose {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};

int64_t SaturatingAdd(int64_t a, int64_t b) {
  if (a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}

// MS-DOS times start on 1980-01-01; libzip turns the all-zero date of an entry written without
// a time into a day in 1979, so anything earlier means the entry carries no time of its own.
bool HasEntryTime(const zip_stat_t& st) {
  if ((st.valid & ZIP_STAT_MTIME) == 0) return false;
  return static_cast<int64_t>(st.mtime) >= base::LocalDate(1980, 1, 1).Unix();
}

// Copies one file entry into target.
base::Error ExtractEntry(zip_t* za, zip_uint64_t index, const std::string& name,
                         const std::string& target) {
  std::unique_ptr<zip_file_t, ZipFileClose> zf(zip_fopen_index(za, index, 0));
  if (!zf) return base::Error::New(fmt::format("open zip entry {}: {}", name, zip_strerror(za)));
  auto out = platform::File::Create(target);
  if (!out) return out.error();
  std::array<char, 256 * 1024> buf;
  for (;;) {
    zip_int64_t n = zip_fread(zf.get(), buf.data(), buf.size());
    if (n < 0) {
      return base::Error::New(
          fmt::format("read zip entry {}: {}", name, zip_file_strerror(zf.get())));
    }
    if (n == 0) break;
    auto [written, err] = out->Write(std::span<const char>(buf.data(), static_cast<size_t>(n)));
    if (err) return err;
  }
  if (auto err = out->Close(); err) return err;
  int code = zip_fclose(zf.release());
  if (code != 0) {
    return base::Error::New(fmt::format("close zip entry {}: {}", name, ZipErrorText(code)));
  }
  return base::Error();
}

}  // namespace

// ---- Functions ------------------------------------------------------------------------------

base::Result<std::string> SafeZipEntryPath(std::string_view name) {
  // Judged by the rules of every system we may restore on: a backslash separates and a drive
  // or server name escapes on Windows, a leading "/" everywhere.
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      base::winpath::VolumeNameLen(name) > 0) {
    return base::Fail(UnsafeEntry(name));
  }
  std::vector<std::string> kept;
  for (const auto& element : base::Split(name, "/")) {
    if (element == "..") return base::Fail(UnsafeEntry(name));
    if (element.empty() || element == ".") continue;
    kept.push_back(element);
  }
  return base::Join(kept, "/");
}

base::Result<RestoredFile> decompressArchive(const std::string& path, platform::Env& env,
                                             base::Sleeper* sleeper) {
  int code = 0;
  std::unique_ptr<zip_t, ZipDiscard> za(zip_open(path.c_str(), ZIP_RDONLY, &code));
  if (!za) return base::Fail(fmt::format("open zip {}: {}", path, ZipErrorText(code)));
  const std::string dir = ParentDir(path);

  zip_int64_t entries = zip_get_num_entries(za.get(), 0);
  std::vector<zip_stat_t> stats(static_cast<size_t>(std::max<zip_int64_t>(entries, 0)));
  int64_t sum = 0;
  for (zip_int64_t i = 0; i < entries; ++i) {
    zip_stat_t& st = stats[static_cast<size_t>(i)];
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      return base::Fail(fmt::format("read zip {}: {}", path, zip_strerror(za.get())));
    }
    std::string_view name = (st.valid & ZIP_STAT_NAME) ? st.name : "";
    if (base::HasSuffix(name, "/") || (st.valid & ZIP_STAT_SIZE) == 0) continue;
    sum = SaturatingAdd(sum, static_cast<int64_t>(std::min<zip_uint64_t>(
                                 st.size, std::numeric_limits<int64_t>::max())));
  }

  if (sum > 0) {
    auto free_bytes = env.FreeSpace(dir);
    if (free_bytes && *free_bytes > 0 && *free_bytes < SaturatingAdd(sum, kUnpackHeadroomBytes)) {
      return base::Fail(fmt::format(
          "目标磁盘剩余空间不足：解压需要约 {}，当前可用 {}，请清理磁盘或换一个恢复目录",
          formatBytes(sum), formatBytes(*free_bytes)));
    }
  }

  RestoredFile out;
  for (zip_int64_t i = 0; i < entries; ++i) {
    const zip_stat_t& st = stats[static_cast<size_t>(i)];
    std::string name = (st.valid & ZIP_STAT_NAME) ? st.name : "";
    auto rel = SafeZipEntryPath(name);
    if (!rel) return base::Fail(rel.error());
    std::string target = JoinPath(dir, *rel);
    if (base::HasSuffix(name, "/")) {
      if (auto err = platform::MkdirAll(target, 0755); err) return base::Fail(err);
    } else {
      if (rel->empty()) return base::Fail(UnsafeEntry(name));
      if (auto err = platform::MkdirAll(ParentDir(target), 0755); err) return base::Fail(err);
      if (auto err = ExtractEntry(za.get(), static_cast<zip_uint64_t>(i), name, target); err) {
        return base::Fail(err);
      }
      if (out.Count == 0) out.Path = target;
      ++out.Count;
    }
    if (HasEntryTime(st)) {
      // A time that cannot be set leaves the file as written; the contents are what count.
      (void)platform::SetFileTimes(target, static_cast<int64_t>(st.mtime));
    }
  }
  if (out.Count == 0) return base::Fail("zip archive is empty");

  if (zip_close(za.get()) != 0)
    return base::Fail(fmt::format("close zip {}: {}", path, zip_strerror(za.get())));
  (void)za.release();
  if (auto err = removeTempFile(path, sleeper); err) {
    logger::Warn("删除解压前临时文件失败 %s: %v", path, err);
  }
  return out;
}

bool isArchiveFile(std::string_view path) {
  std::string lower = base::ToLower(path);
  for (std::string_view ext : {".zip", ".rar", ".7z", ".tar", ".gz", ".tgz"}) {
    if (base::HasSuffix(lower, ext)) return true;
  }
  return false;
}

double restoredFileEntropy(const std::string& path) {
  auto f = platform::File::Open(path);
  if (!f) return -1;
  std::array<unsigned char, 8192> buf;
  // A short file ends the read early; only what arrived counts.
  const size_t got =
      base::ReadFull(*f, std::span<char>(reinterpret_cast<char*>(buf.data()), buf.size())).n;
  if (got < 256) return -1;
  std::array<size_t, 256> counts{};
  for (size_t i = 0; i < got; ++i) ++counts[buf[i]];
  double h = 0;
  for (size_t c : counts) {
    if (c == 0) continue;
    double p = static_cast<double>(c) / static_cast<double>(got);
    h -= p * std::log2(p);
  }
  return h;
}

void safetyScanFile(const std::string& path) {
  std::string name = KeyLeafName(path);
  if (isArchiveFile(path)) {
    logger::Info("安全扫描跳过压缩包: %s", name);
    return;
  }
  double h = restoredFileEntropy(path);
  if (h < 0) return;
  if (h >= 7.5) {
    logger::Warn(
        "安全扫描提示: 文件 %s 熵值 %.2f 偏高（可能为压缩或加密备份），请确认来源可信后使用", name,
        h);
  } else {
    logger::Info("安全扫描通过: %s 熵值 %.2f", name, h);
  }
}

// ---- Engine ---------------------------------------------------------------------------------

std::vector<std::shared_ptr<storage::Storage>> restoreOrderedStorages(const Engine& e) {
  std::vector<std::shared_ptr<storage::Storage>> ordered;
  for (const auto& s : e.settings().storages) {
    if (s->Type() == "local") ordered.push_back(s);
  }
  for (const auto& s : e.settings().storages) {
    if (s->Type() != "local") ordered.push_back(s);
  }
  return ordered;
}

Result<RestoreSummary> Engine::RestoreWithSummary(const Context& ctx, const std::string& key,
                                                  const std::string& dir) const {
  // The local file is named after the key, so a key that names no file, or its parent, would
  // put the download outside the directory.
  const std::string leaf = KeyLeafName(key);
  if (leaf.empty() || leaf == "." || leaf == "..") {
    return base::Fail(fmt::format("unsafe backup key: {}", key));
  }
  const std::string local_path = platform::JoinPath(dir, leaf);
  if (auto err = platform::MkdirAll(dir, 0755); err) return base::Fail(err);

  std::shared_ptr<storage::Storage> source;
  for (const auto& s : restoreOrderedStorages(*this)) {
    auto file = platform::File::Create(local_path);
    if (!file) return base::Fail(file.error());
    base::Error err = s->Download(ctx, key, *file);
    if (!err) {
      if (auto close_err = file->Close(); close_err) return base::Fail(close_err);
      source = s;
      break;
    }
    (void)file->Close();
    if (auto remove_err = RemoveFile(local_path); remove_err) {
      logger::Warn("删除下载失败的临时文件失败 %s: %v", local_path, remove_err);
    }
    logger::Debug("下载失败 [%s] %s: %v, 尝试下一个存储", s->Type(), key, err);
  }
  if (!source) return base::Fail(NoStorageWithKey(key));

  std::string expected = downloadSHA256Sidecar(ctx, *source, key);
  if (auto err = verifySHA256(local_path, expected); err) {
    logger::Error("恢复中断: %v", err);
    return base::Fail(err);
  }
  if (!expected.empty()) logger::Info("SHA256 校验通过: %s", leaf);

  auto restored = restoreDownloadedFile(*this, local_path);
  if (!restored) return base::Fail(restored.error());
  safetyScanFile(restored->Path);
  return RestoreSummary{restored->Path, dir, restored->Count};
}

Error Engine::Restore(const Context& ctx, const std::string& key, const std::string& dir) const {
  auto summary = RestoreWithSummary(ctx, key, dir);
  return summary ? Error() : summary.error();
}

Result<std::string> Engine::RestoreDownloadedFile(const std::string& path) const {
  auto restored = restoreDownloadedFile(*this, path);
  if (!restored) return base::Fail(restored.error());
  return restored->Path;
}

Result<RestoredFile> restoreDownloadedFile(const Engine& e, const std::string& path) {
  std::string current = path;
  if (base::HasSuffix(current, ".enc")) {
    const EngineSettings& settings = e.settings();
    if (settings.encKey.empty() && settings.encKeyPrevious.empty()) {
      return base::Fail(kNoKeyConfigured);
    }
    auto plain = decryptFile(e, current);
    if (!plain) return base::Fail(base::Wrap("decrypt backup", plain.error()));
    current = *plain;
  }
  if (base::HasSuffix(current, ".zip")) {
    auto unpacked = decompressFile(e, current);
    if (!unpacked) return base::Fail(base::Wrap("decompress backup", unpacked.error()));
    return unpacked;
  }
  return RestoredFile{current, 1};
}

Result<std::string> decryptFile(const Engine& e, const std::string& path) {
  const EngineSettings& settings = e.settings();
  const std::string out = base::TrimSuffix(path, ".enc");
  std::vector<const std::string*> keys;
  if (!settings.encKey.empty()) keys.push_back(&settings.encKey);
  if (!settings.encKeyPrevious.empty() && settings.encKeyPrevious != settings.encKey) {
    keys.push_back(&settings.encKeyPrevious);
  }
  if (keys.empty()) return base::Fail(kNoKeyConfigured);

  base::Error last;
  for (size_t i = 0; i < keys.size(); ++i) {
    last = crypto::DecryptFile(path, out, *keys[i]);
    if (!last) {
      if (i > 0) {
        logger::Warn(
            "备份 %s 使用保存的上一个加密密钥解密成功，建议尽快重新加密或确认旧密钥仍在保管",
            KeyLeafName(path));
      }
      if (auto err = RemoveFile(path); err)
        logger::Warn("删除解密前临时文件失败 %s: %v", path, err);
      return out;
    }
    (void)RemoveFile(out);
  }
  return base::Fail(last);
}

Result<RestoredFile> decompressFile(const Engine& e, const std::string& path) {
  return decompressArchive(path, platform::DefaultEnv(), &engineSleeper(e));
}

Error Engine::DeleteBackup(const Context& ctx, const std::string& key) const {
  if (!isBackupFile(*this, key)) {
    return Error::New(fmt::format("refuse to delete non-managed backup key: {}", key));
  }
  if (s_.storages.empty()) return NoStorageWithKey(key);

  // Success means the backup is gone everywhere: one storage that still holds it after its
  // delete failed keeps the backup (and its cost) alive, so the caller must learn of it.
  std::vector<Error> failures;
  for (size_t i = 0; i < s_.storages.size(); ++i) {
    storage::Storage& s = *s_.storages[i];
    Error err = s.Delete(ctx, key);
    if (!err) {
      (void)s.Delete(ctx, key + std::string(kSidecarSuffix));
      continue;
    }
    auto held = StorageHoldsKey(ctx, s, key);
    if (held && !*held) continue;
    if (!held) err = base::Join({err, base::Wrap("list", held.error())});
    failures.push_back(
        base::WrapText(fmt::format("storage {} [{}]: {}", i + 1, s.Type(), err.message()), err));
  }
  if (failures.empty()) return Error();
  return base::Wrap("delete " + key, base::Join(failures));
}

}  // namespace brennix::backup
