#include "internal/backup/upload.h"

#include <algorithm>
#include <chrono>

#include "internal/backup/engine_internal.h"
#include "internal/backup/names.h"
#include "internal/base/reader_length.h"
#include "internal/base/strings.h"
#include "internal/logger/logger.h"
#include "internal/platform/files.h"
#include "internal/storage/local_taker.h"
#include "internal/storage/metadata.h"
#include "pkg/hash/hash.h"

namespace brennix::backup {

namespace {
constexpr int64_t kDefaultThreshold = 64LL * 1024 * 1024;
constexpr double kMiB = 1048576.0;
}  // namespace

namespace {

// The multipart driver's source: the open file with the size taken when the attempt began.
class fileMultipartReader : public storage::MultipartReader {
 public:
  fileMultipartReader(platform::File& f, int64_t size) : f_(f), size_(size) {}
  base::IoResult ReadAt(std::span<char> buf, int64_t offset) override {
    return f_.ReadAt(buf, offset);
  }
  int64_t Size() const override { return size_; }

 private:
  platform::File& f_;
  int64_t size_;
};

// The open file from its current position, telling how many bytes remain. A body whose length
// is known is streamed as it is sent; one whose length is not would be read ahead into memory
// (through the bandwidth limit) and then leave in one burst.
class sizedFileReader : public base::Reader, public base::LengthTeller {
 public:
  sizedFileReader(platform::File& f, int64_t remaining) : f_(f), remaining_(remaining) {}
  base::IoResult Read(std::span<char> buf) override {
    auto res = f_.Read(buf);
    remaining_ = std::max<int64_t>(0, remaining_ - static_cast<int64_t>(res.n));
    return res;
  }
  int64_t RemainingLength() const override { return remaining_; }

 private:
  platform::File& f_;
  int64_t remaining_;
};

// The open file read from offset (its current position) to size, behind the bandwidth limit
// when one is set.
base::Reader& LimitedSource(const EngineSettings& settings, const Context& ctx,
                            platform::File& file, int64_t offset, int64_t size,
                            std::unique_ptr<base::Reader>& sized,
                            std::unique_ptr<base::Reader>& holder) {
  sized = std::make_unique<sizedFileReader>(file, size - offset);
  if (!settings.bandwidth) return *sized;
  holder = settings.bandwidth->Reader(ctx, *sized);
  return *holder;
}

// The resumable road: true when the file is complete on the target; false to fall back on a
// whole upload.
bool uploadResumableFile(const EngineSettings& settings, const Context& ctx,
                         storage::ResumableUploader& uploader, storage::Storage& s,
                         const std::string& key, platform::File& file, int64_t size);

// The target's own move-in, seen through the metadata wrapper (which adds nothing to uploads)
// but not through a wrapper that may add to them, whose Upload must then see the bytes.
storage::LocalFileTaker* directTaker(storage::Storage& s) {
  storage::Storage* cur = &s;
  while (dynamic_cast<storage::MetadataCarrier*>(cur) != nullptr) {
    auto* wrapper = dynamic_cast<storage::StorageWrapper*>(cur);
    if (wrapper == nullptr || wrapper->Unwrap() == nullptr) break;
    cur = wrapper->Unwrap();
  }
  return dynamic_cast<storage::LocalFileTaker*>(cur);
}

// Ends the unfinished multipart upload of key recorded in the checkpoint store and forgets its
// checkpoint. A failure is only logged: the service's own expiry of old uploads still applies.
void abandonMultipart(const EngineSettings& settings, const Context& ctx,
                      storage::MultipartUploader& uploader, const std::string& type,
                      const std::string& key, int64_t size) {
  auto* store = settings.multipartCheckpoint.get();
  if (store == nullptr) return;
  auto state = store->Load(ctx, key, size);
  if (!state || !state->has_value() || (*state)->UploadID.empty()) return;
  if (auto err = uploader.AbortMultipart(ctx, key, (*state)->UploadID); err) {
    logger::Warn("取消未完成的分片上传失败 [%s] %s: %v", type, key, err);
    return;
  }
  (void)store->Clear(ctx, key);
  logger::Info("已取消不再需要的分片上传 [%s] %s", type, key);
}

}  // namespace

bool useMultipart(const Engine& e, int64_t size) {
  const EngineSettings& settings = e.settings();
  int64_t threshold =
      settings.multipartThreshold > 0 ? settings.multipartThreshold : kDefaultThreshold;
  return (settings.multipartCheckpoint != nullptr || settings.multipartThreshold > 0) &&
         size >= threshold;
}

bool useResumable(const Engine& e, int64_t size) {
  const EngineSettings& settings = e.settings();
  int64_t threshold =
      settings.multipartThreshold > 0 ? settings.multipartThreshold : kDefaultThreshold;
  return size >= threshold;
}

Error sleepBeforeRetry(const Engine& e, const Context& ctx, base::Duration d) {
  return engineSleeper(e).Sleep(ctx, d);
}

Result<uploadResult> uploadWithRetry(const Engine& e, const Context& ctx, storage::Storage& s,
                                     const std::string& key, const std::string& path,
                                     const std::string& sha256) {
  RetryPolicy p = e.settings().retryPolicy.Normalize();
  int attempts = p.MaxAttempts();
  Error last;
  for (int i = 0; i < attempts; ++i) {
    if (i > 0) {
      base::Duration d = p.Delay(i);
      logger::Warn("上传重试 %d/%d [%s] %s, %v后重试...", i, p.MaxRetries, s.Type(), key,
                   base::FormatDuration(d));
      if (auto err = sleepBeforeRetry(e, ctx, d); err) return base::Fail(err);
    }
    auto r = uploadFile(e, ctx, s, key, path, sha256);
    if (r) return r;
    last = r.error();
    logger::Error("上传失败 [%s] attempt=%d: %v", s.Type(), i + 1, last);
    if (is4xx(last)) break;
  }
  return base::Fail(last);
}

Result<uploadResult> uploadFile(const Engine& e, const Context& ctx, storage::Storage& s,
                                const std::string& key, const std::string& path,
                                const std::string& sha256) {
  const EngineSettings& settings = e.settings();
  auto opened = platform::File::Open(path);
  if (!opened) return base::Fail(opened.error());
  platform::File& file = *opened;
  auto file_size = file.Size();
  if (!file_size) return base::Fail(file_size.error());
  const int64_t size = *file_size;
  auto digest = sha256.empty() ? hash::FileSHA256(path) : Result<std::string>(sha256);
  if (!digest) return base::Fail(base::Wrap("计算备份文件 SHA256 失败", digest.error()));
  const std::string type = s.Type();

  // A target on this machine takes the file by a move (or one copy), unless the bandwidth
  // limit asks for the file to be paced through a stream, or an interrupted upload of the key
  // waits in a part file to be resumed.
  if (!settings.bandwidth) {
    auto* taker = directTaker(s);
    if (taker != nullptr && useResumable(e, size)) {
      if (auto* resumer = storage::FindCapability<storage::ResumableUploader>(s)) {
        auto offset = resumer->ResumableOffset(ctx, key);
        if (offset && *offset > 0) taker = nullptr;
      }
    }
    if (taker != nullptr) {
      if (auto err = taker->TakeFile(ctx, key, path); err) return base::Fail(err);
      logger::Debug("上传成功 [%s] %s (%.2f MB)", type, key, size / kMiB);
      return uploadResult{key, size, *digest, ""};
    }
  }

  // A multipart upload that failed here and that the whole upload then made needless.
  struct AbandonedMultipart {
    storage::MultipartUploader* uploader = nullptr;
    std::string key;
  } abandoned;
  if (useMultipart(e, size)) {
    if (auto* uploader = storage::FindCapability<storage::MultipartUploader>(s)) {
      std::string signature = storageSignature(s);
      std::string upload_key = key;
      // An upload of these very bytes that stopped part way belongs to the key it was started
      // under; finishing it there saves sending the parts again.
      if (auto* finder =
              dynamic_cast<storage::PendingMultipartFinder*>(settings.multipartCheckpoint.get())) {
        auto pending = finder->FindPending(ctx, *digest, signature, size);
        if (pending && pending->has_value() && !(*pending)->UploadID.empty()) {
          upload_key = (*pending)->Key;
          logger::Info("发现未完成的分片上传，继续断点 [%s] %s", type, upload_key);
        }
      }
      logger::Info("开始分片上传 [%s] %s (%.2f MB)", type, upload_key, size / kMiB);
      fileMultipartReader plain(file, size);
      std::unique_ptr<storage::ReaderAtSizer> limited;
      storage::MultipartReader* source = &plain;
      if (settings.bandwidth) {
        limited = settings.bandwidth->ReaderAt(ctx, plain);
        source = limited.get();
      }
      storage::MultipartUploadOptions opts;
      opts.PartSize = settings.multipartPartSize;
      opts.Checkpoint = settings.multipartCheckpoint;
      opts.Identity = *digest;
      opts.Backend = signature;
      std::string progress_name = KeyBaseName(upload_key);
      opts.OnProgress = [&e, progress_name](int64_t done, int64_t total) {
        if (total <= 0) return;
        ProgressInfo info;
        info.Phase = "upload";
        info.FileName = progress_name;
        info.Percentage = static_cast<double>(done) / static_cast<double>(total) * 100;
        info.BytesDone = done;
        info.BytesTotal = total;
        emitProgress(e, info);
      };
      std::string not_locked;
      opts.OnNotLocked = [&not_locked](const Error& why) { not_locked = why.message(); };
      Error err = uploader->UploadMultipart(ctx, upload_key, *source, opts);
      if (!err) {
        logger::Debug("分片上传成功 [%s] %s (%.2f MB)", type, upload_key, size / kMiB);
        return uploadResult{upload_key, size, *digest, not_locked};
      }
      logger::Warn("分片上传失败，回退到整体上传 [%s] %s: %v", type, upload_key, err);
      abandoned = AbandonedMultipart{uploader, upload_key};
    }
  }

  if (useResumable(e, size)) {
    if (auto* uploader = storage::FindCapability<storage::ResumableUploader>(s)) {
      if (uploadResumableFile(settings, ctx, *uploader, s, key, file, size)) {
        return uploadResult{key, size, *digest, ""};
      }
      if (auto err = file.Seek(0); err) return base::Fail(err);
    }
  }

  if (auto err = file.Seek(0); err) return base::Fail(err);
  std::unique_ptr<base::Reader> sized, limited;
  base::Reader& source = LimitedSource(settings, ctx, file, 0, size, sized, limited);
  if (auto err = s.Upload(ctx, key, source); err) return base::Fail(err);
  logger::Debug("上传成功 [%s] %s (%.2f MB)", type, key, size / kMiB);
  if (abandoned.uploader != nullptr) {
    // The file is stored whole: the unfinished upload of it can never be needed again, and the
    // service keeps its parts until it is ended.
    abandonMultipart(settings, ctx, *abandoned.uploader, type, abandoned.key, size);
  }
  return uploadResult{key, size, *digest, ""};
}

namespace {

bool uploadResumableFile(const EngineSettings& settings, const Context& ctx,
                         storage::ResumableUploader& uploader, storage::Storage& s,
                         const std::string& key, platform::File& file, int64_t size) {
  const std::string type = s.Type();
  auto got = uploader.ResumableOffset(ctx, key);
  if (!got) {
    logger::Warn("读取断点偏移失败，改为整体上传 [%s] %s: %v", type, key, got.error());
    return false;
  }
  int64_t offset = *got;
  if (offset > size) {
    logger::Warn("断点偏移 %d 超过源文件大小 %d，已丢弃残留临时文件 [%s] %s", offset, size, type,
                 key);
    if (auto err = uploader.DiscardResumable(ctx, key); err) {
      logger::Warn("丢弃残留临时文件失败 [%s] %s: %v", type, key, err);
    }
    offset = 0;
  }
  if (offset >= size && size > 0) {
    if (auto err = uploader.CommitResumable(ctx, key); !err) {
      logger::Info("临时文件已完整，直接提交 [%s] %s", type, key);
      return true;
    }
    offset = 0;
  }
  if (offset > 0) {
    logger::Info("断点续传 [%s] %s：从 %.2f MB / %.2f MB 继续", type, key, offset / kMiB,
                 size / kMiB);
  }
  if (auto err = file.Seek(offset); err) {
    logger::Warn("定位断点失败，改为整体上传: %v", err);
    return false;
  }
  std::unique_ptr<base::Reader> sized, limited;
  base::Reader& source = LimitedSource(settings, ctx, file, offset, size, sized, limited);
  auto written = uploader.UploadResumable(ctx, key, source, offset);
  if (written.err) {
    logger::Warn("断点续传中断 [%s] %s：已写入 %.2f MB，下次将从该位置继续: %v", type, key,
                 written.n / kMiB, written.err);
    return false;
  }
  if (written.n == size) {
    if (auto err = uploader.CommitResumable(ctx, key); err) {
      logger::Warn("提交断点续传文件失败 [%s] %s: %v", type, key, err);
      return false;
    }
    logger::Debug("断点续传成功 [%s] %s (%.2f MB)", type, key, size / kMiB);
    return true;
  }
  logger::Warn("断点续传写入字节数不匹配（写入 %d，期望 %d），丢弃临时文件后整体上传", written.n,
               size);
  if (auto err = uploader.DiscardResumable(ctx, key); err) {
    logger::Warn("丢弃临时文件失败: %v", err);
  }
  return false;
}

}  // namespace

void pruneStaleResumableParts(const Engine& e, const Context& ctx,
                              const std::set<const storage::Storage*>* skip) {
  base::Time cutoff = now(e).Add(-std::chrono::hours(7 * 24));
  for (const auto& target : e.settings().storages) {
    if (skip != nullptr && skip->count(target.get()) > 0) continue;
    auto* pruner = storage::FindCapability<storage::StalePartPruner>(*target);
    if (pruner == nullptr) continue;
    auto res = pruner->PruneStaleParts(ctx, e.settings().prefix, cutoff);
    // A warning: a target that makes this wait out its time limit must show in the log.
    if (res.err) logger::Warn("清理断点临时文件失败 [%s]: %v", target->Type(), res.err);
    if (res.n > 0) logger::Info("已清理 %d 个过期断点临时文件 [%s]", res.n, target->Type());
  }
}

std::string storageSignature(const storage::Storage& s) {
  storage::StorageMeta m = storage::storageMetadata(s);
  std::vector<std::string> fields;
  bool any = false;
  for (const std::string* f :
       {&m.Role, &m.PoolKey, &m.StorageType, &m.Bucket, &m.Region, &m.Endpoint, &m.Prefix}) {
    fields.push_back(base::ToLower(base::TrimSpace(*f)));
    any = any || !fields.back().empty();
  }
  if (!any) return base::ToLower(base::TrimSpace(s.Type()));
  return base::Join(fields, std::string_view("\0", 1));
}

bool is4xx(const Error& err) {
  if (!err) return false;
  std::string msg = err.message();
  if (base::Contains(msg, "RequestTimeout")) return false;
  for (std::string_view code :
       {"status=400", "status=401", "status=403", "status=404", "status=405", "status=409"}) {
    if (base::Contains(msg, code)) return true;
  }
  return false;
}

}  // namespace brennix::backup
