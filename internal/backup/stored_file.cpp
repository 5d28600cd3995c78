#include "internal/backup/stored_file.h"

#include "internal/base/async_writer.h"
#include "internal/logger/logger.h"
#include "internal/platform/files.h"
#include "pkg/crypto/stream.h"
#include "pkg/hash/hash.h"

namespace brennix::backup {

namespace {

// The stored file, pushed on to the disk as it grows, so that the sync before it is stored does
// not wait for all of it.
class writeBackFile : public base::Writer {
 public:
  static constexpr int64_t kWriteBackStep = 16 << 20;

  explicit writeBackFile(platform::File file) : file_(std::move(file)) {}
  base::IoResult Write(std::span<const char> buf) override {
    auto r = file_.Write(buf);
    written_ += static_cast<int64_t>(r.n);
    if (written_ - started_ >= kWriteBackStep) {
      file_.StartWriteBack(started_, written_ - started_);
      started_ = written_;
    }
    return r;
  }
  platform::File& file() { return file_; }

 private:
  platform::File file_;
  int64_t written_ = 0;
  int64_t started_ = 0;  // written up to here when write-back last started
};

class cacheFileWriter : public datasource::StoredFileWriter {
 public:
  cacheFileWriter(std::string path, platform::File file,
                  std::function<void(const std::string&)> on_finish)
      : path_(std::move(path)),
        file_(std::move(file)),
        async_(std::make_unique<base::AsyncWriter>(out_)),
        on_finish_(std::move(on_finish)) {}

  ~cacheFileWriter() override {
    if (finished_) return;
    enc_.reset();
    async_.reset();  // no write reaches the file after this
    (void)file_.file().Close();
    if (auto err = platform::Remove(path_); err && !base::Is(err, base::ErrNotExist)) {
      logger::Warn("删除已处理临时文件失败 %s: %v", path_, err);
    }
  }

  Error Encrypt(const std::string& key) {
    auto enc = crypto::EncryptWriter::New(*async_, key);
    if (!enc) return enc.error();
    enc_ = std::move(*enc);
    return {};
  }

  base::IoResult Write(std::span<const char> buf) override {
    if (finished_) return {0, Error::New("write after finish: " + path_)};
    return enc_ ? enc_->Write(buf) : async_->Write(buf);
  }

  const std::string& path() const override { return path_; }

  Error Finish() override {
    if (finished_) return {};
    if (enc_) {
      if (auto err = enc_->Finish(); err) return err;
    }
    if (auto err = async_->Flush(); err) return err;
    if (auto err = file_.file().Close(); err) return err;
    auto digest = out_.HexSum();
    if (!digest) return digest.error();
    sha256_ = *digest;
    finished_ = true;
    if (on_finish_) on_finish_(sha256_);
    return {};
  }

  std::string SHA256() const override { return sha256_; }

 private:
  std::string path_;
  writeBackFile file_;
  hash::Sha256Tee out_{file_};  // the stored file's digest, taken as it is written
  // The stored file's digest and its writing run on a thread of their own, beside the
  // encryption (and the archive's own digest) of the caller's thread.
  std::unique_ptr<base::AsyncWriter> async_;
  std::unique_ptr<crypto::EncryptWriter> enc_;
  std::function<void(const std::string&)> on_finish_;
  std::string sha256_;
  bool finished_ = false;
};

}  // namespace

Result<std::unique_ptr<datasource::StoredFileWriter>> newCacheFileWriter(
    const std::string& path, const std::string& key,
    std::function<void(const std::string& sha256)> on_finish) {
  // Backup files hold the user's data: owner-only, also before encryption has a say.
  auto file = platform::File::OpenWith(
      path, platform::kOpenWrite | platform::kOpenCreate | platform::kOpenTruncate, 0600);
  if (!file) return base::Fail(file.error());
  if (auto err = file->Chmod(0600); err) {
    (void)file->Close();
    (void)platform::Remove(path);
    return base::Fail(err);
  }
  auto w = std::make_unique<cacheFileWriter>(path, std::move(*file), std::move(on_finish));
  if (!key.empty()) {
    if (auto err = w->Encrypt(key); err) return base::Fail(err);  // w removes the file
  }
  return std::unique_ptr<datasource::StoredFileWriter>(std::move(w));
}

Result<std::unique_ptr<datasource::StoredFileWriter>> runFileMaker::Create(
    const std::string& path) {
  const EngineSettings& s = e_.settings();
  const bool encrypt = s.encrypt && !s.encKey.empty();
  const std::string out = encrypt ? path + ".enc" : path;
  Made made;
  made.suffix = encrypt ? ".enc" : "";
  return newCacheFileWriter(out, encrypt ? s.encKey : std::string(),
                            [this, out, made](const std::string& sha256) mutable {
                              made.sha256 = sha256;
                              Finished(out, std::move(made));
                            });
}

std::optional<runFileMaker::Made> runFileMaker::Find(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = made_.find(path);
  if (it == made_.end()) return std::nullopt;
  return it->second;
}

void runFileMaker::Finished(const std::string& path, Made made) {
  std::lock_guard lock(mu_);
  made_[path] = std::move(made);
}

}  // namespace brennix::backup
