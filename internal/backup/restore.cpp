// Restore of one stored backup into a directory (download, digest check, decryption, unpacking,
// safety scan) and deletion of one managed backup from every storage.
#include "internal/backup/restore.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>

#include "internal/backup/engine_internal.h"
#include "internal/backup/names.h"
#include "internal/backup/sidecar.h"
#include "internal/base/strings.h"
#include "internal/logger/logger.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "pkg/crypto/crypto.h"
#include "pkg/crypto/stream.h"
#include "pkg/hash/hash.h"

namespace brennix::backup {

namespace {

constexpr const char* kNoKeyConfigured = "backup is encrypted but encryption key is not configured";

base::Error NoStorageWithKey(const std::string& key) {
  return base::Error::New(fmt::format("no storage found with key: {}", key));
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

// A restore writes under a hidden temporary name beside the file it makes, and puts the file in
// place only once it is complete and verified: a file of the same name already in the folder
// stays untouched by every failure.
Result<platform::TempFile> RestoreTempFile(const std::string& final_path) {
  return platform::CreateTempFile(platform::DirOf(final_path),
                                  "." + platform::BaseOf(final_path) + ".", ".tmp", 0644);
}

// The keys a restore tries, in order: the current one, then each previous one that differs from
// those before it.
std::vector<std::string> DecryptionKeys(const EngineSettings& settings) {
  std::vector<std::string> keys;
  if (!settings.encKey.empty()) keys.push_back(settings.encKey);
  for (const std::string& k : settings.encKeyPrevious) {
    if (!k.empty() && std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  }
  return keys;
}

// The download of an encrypted backup: the digest of the stored bytes, and their plaintext
// written as they arrive. A failure to decrypt does not stop the download; it is read once the
// digest has been checked.
class decryptingSink : public base::Writer {
 public:
  static base::Result<std::unique_ptr<decryptingSink>> New(base::Writer& plain,
                                                           const std::vector<std::string>& keys) {
    auto dec = crypto::DecryptWriter::New(plain, keys);
    if (!dec) return base::Fail(dec.error());
    return std::unique_ptr<decryptingSink>(new decryptingSink(std::move(*dec)));
  }
  base::IoResult Write(std::span<const char> buf) override {
    (void)digest_.Write(buf);
    if (!err_) err_ = dec_->Write(buf).err;
    return {buf.size(), base::Error()};
  }
  base::Error Finish() { return err_ ? err_ : dec_->Finish(); }
  size_t key_index() const { return dec_->key_index(); }
  base::Result<std::string> HexSum() { return digest_.HexSum(); }

 private:
  explicit decryptingSink(std::unique_ptr<crypto::DecryptWriter> dec) : dec_(std::move(dec)) {}
  std::unique_ptr<crypto::DecryptWriter> dec_;
  hash::Sha256Stream digest_;
  base::Error err_;
};

// An encrypted backup restored in one stream: decrypted while it downloads, its digest taken
// over the stored bytes on the way, and unpacked only once that digest matched the sidecar.
// Nothing when the stream cannot do it (a legacy file, no key that opens it, a damaged record,
// a digest that does not match): its plain output is removed, and the restore step by step
// then does it as always, with the messages and leftovers of each failure.
std::optional<Result<RestoreSummary>> restoreStreamed(const Engine& e, const Context& ctx,
                                                      const std::string& key,
                                                      const std::string& dir,
                                                      const std::string& local_path) {
  const std::vector<std::string> keys = DecryptionKeys(e.settings());
  if (keys.empty()) return std::nullopt;
  const std::string leaf = KeyLeafName(key);
  const std::string plain_path = base::TrimSuffix(local_path, ".enc");
  for (const auto& s : restoreOrderedStorages(e)) {
    // Every way out before the commit removes the temporary file, and only it.
    auto temp = RestoreTempFile(plain_path);
    if (!temp) return std::nullopt;
    auto sink = decryptingSink::New(temp->file(), keys);
    if (!sink) return std::nullopt;
    base::Error err = s->Download(ctx, key, **sink);
    if (err) {
      logger::Debug("下载失败 [%s] %s: %v, 尝试下一个存储", s->Type(), key, err);
      continue;
    }
    base::Error decrypted = (*sink)->Finish();
    base::Error closed = temp->SyncAndClose();
    auto digest = (*sink)->HexSum();
    std::string expected = downloadSHA256Sidecar(ctx, *s, key);
    if (decrypted || closed || !digest || checkSHA256(*digest, expected)) return std::nullopt;
    if (!expected.empty()) logger::Info("SHA256 校验通过: %s", leaf);
    if ((*sink)->key_index() > 0) {
      logger::Warn("备份 %s 使用保存的上一个加密密钥解密成功，建议尽快重新加密或确认旧密钥仍在保管",
                   leaf);
    }
    RestoredFile restored{plain_path, 1};
    if (base::HasSuffix(plain_path, ".zip")) {
      // The archive is unpacked from its temporary name, which the unpacking removes once done;
      // a file named like the archive in the folder is none of its business.
      const std::string archive = temp->path();
      temp->Release();
      auto unpacked = decompressFile(e, archive);
      if (!unpacked) {
        if (platform::FileExists(archive)) (void)removeFile(archive);
        return base::Fail(base::Wrap("decompress backup", unpacked.error()));
      }
      restored = *unpacked;
    } else if (auto moved = temp->CommitTo(plain_path); moved) {
      return base::Fail(moved);
    }
    safetyScanFile(restored.Path);
    return RestoreSummary{restored.Path, dir, restored.Count};
  }
  return base::Fail(NoStorageWithKey(key));
}

}  // namespace

// ---- Functions ------------------------------------------------------------------------------

base::Result<RestoredFile> decompressArchive(const std::string& path, platform::Env& env,
                                             base::Sleeper* sleeper) {
  auto unpacked = archive::UnpackArchive(
      path, [&env](const std::string& dir) { return env.FreeSpace(dir); },
      [&] {
        if (auto err = removeTempFile(path, sleeper); err) {
          logger::Warn("删除解压前临时文件失败 %s: %v", path, err);
        }
      });
  if (!unpacked) {
    if (const auto* no_space = base::As<archive::NoSpaceError>(unpacked.error())) {
      return base::Fail(fmt::format(
          "目标磁盘剩余空间不足：解压需要约 {}，当前可用 {}，请清理磁盘或换一个恢复目录",
          formatBytes(no_space->need()), formatBytes(no_space->available())));
    }
    return base::Fail(unpacked.error());
  }
  return RestoredFile{unpacked->first_file, unpacked->files};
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

  if (base::HasSuffix(local_path, ".enc")) {
    if (auto streamed = restoreStreamed(*this, ctx, key, dir, local_path)) return *streamed;
  }

  // The download's digest is taken as it arrives, so the check against the sidecar reads
  // nothing again.
  // The download goes to a temporary name and takes the key's name only once its digest
  // matched; a failure removes the temporary file and nothing else.
  std::shared_ptr<storage::Storage> source;
  std::string got_digest;
  std::optional<platform::TempFile> downloaded;
  for (const auto& s : restoreOrderedStorages(*this)) {
    auto temp = RestoreTempFile(local_path);
    if (!temp) return base::Fail(temp.error());
    hash::Sha256Tee sink(temp->file());
    base::Error err = s->Download(ctx, key, sink);
    if (!err) {
      if (auto close_err = temp->SyncAndClose(); close_err) return base::Fail(close_err);
      auto digest = sink.HexSum();
      if (!digest) return base::Fail(digest.error());
      got_digest = *digest;
      source = s;
      downloaded.emplace(std::move(*temp));
      break;
    }
    logger::Debug("下载失败 [%s] %s: %v, 尝试下一个存储", s->Type(), key, err);
  }
  if (!source) return base::Fail(NoStorageWithKey(key));

  std::string expected = downloadSHA256Sidecar(ctx, *source, key);
  if (auto err = checkSHA256(got_digest, expected); err) {
    logger::Error("恢复中断: %v", err);
    return base::Fail(err);
  }
  if (!expected.empty()) logger::Info("SHA256 校验通过: %s", leaf);
  if (auto err = downloaded->CommitTo(local_path); err) return base::Fail(err);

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
  const std::vector<std::string> keys = DecryptionKeys(settings);
  if (keys.empty()) return base::Fail(kNoKeyConfigured);

  // Decrypted under a temporary name and moved over out only when a key opened the whole file:
  // a file already named out stays as it was whatever fails.
  base::Error last;
  for (size_t i = 0; i < keys.size(); ++i) {
    auto temp = RestoreTempFile(out);
    if (!temp) return base::Fail(temp.error());
    (void)temp->Close();
    last = crypto::DecryptFile(path, temp->path(), keys[i]);
    if (!last) last = temp->CommitTo(out);
    if (!last) {
      if (i > 0) {
        logger::Warn(
            "备份 %s 使用保存的上一个加密密钥解密成功，建议尽快重新加密或确认旧密钥仍在保管",
            KeyLeafName(path));
      }
      if (auto err = removeFile(path); err)
        logger::Warn("删除解密前临时文件失败 %s: %v", path, err);
      return out;
    }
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
    if (held && !*held) {
      // Already gone here; a sidecar left behind goes with it.
      (void)s.Delete(ctx, key + std::string(kSidecarSuffix));
      continue;
    }
    if (!held) err = base::Join({err, base::Wrap("list", held.error())});
    failures.push_back(
        base::WrapText(fmt::format("storage {} [{}]: {}", i + 1, s.Type(), err.message()), err));
  }
  if (failures.empty()) return Error();
  return base::Wrap("delete " + key, base::Join(failures));
}

}  // namespace brennix::backup
