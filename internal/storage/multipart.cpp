#include "internal/storage/multipart.h"

#include <fmt/format.h>

#include <algorithm>

namespace brennix::storage {

int64_t ResolvePartSize(int64_t size, int64_t requested) {
  int64_t part = requested > 0 ? requested : kDefaultPartSize;
  while (size > 0 && size / part >= kMaxParts) part *= 2;
  return part;
}

namespace {

// XML character data the way Go's encoding/xml escapes it.
void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

Result<std::string> BuildCompleteRequestBody(const std::vector<MultipartPart>& parts) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUpload>";
  for (const auto& p : parts) {
    out += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>", p.Number);
    AppendEscaped(out, p.ETag);
    out += "</ETag></Part>";
  }
  out += "</CompleteMultipartUpload>";
  return out;
}

Error RunMultipartUpload(const Context& ctx, MultipartBackend* backend, const std::string& key,
                         MultipartReader* reader, const MultipartUploadOptions& opts) {
  if (backend == nullptr) return Error::New("multipart backend is nil");
  if (reader == nullptr) return Error::New("multipart upload requires a source reader");

  const int64_t size = reader->Size();
  const int64_t part_size = ResolvePartSize(size, opts.PartSize);
  int64_t count = size > 0 ? size / part_size + (size % part_size != 0 ? 1 : 0) : 0;
  if (count == 0) return Error::New("multipart upload requires a non-empty source");

  MultipartState state;
  state.Key = key;
  state.Size = size;
  state.PartSize = part_size;
  state.Identity = opts.Identity;
  state.Backend = opts.Backend;

  auto* checkpoint = opts.Checkpoint.get();
  if (checkpoint != nullptr) {
    auto loaded = checkpoint->Load(ctx, key, size);
    if (loaded && loaded->has_value() && !(*loaded)->UploadID.empty() &&
        (*loaded)->PartSize != part_size) {
      // Parts of another size cannot be reused: the new upload replaces the old one, which is
      // ended rather than left on the service.
      (void)backend->AbortMultipart(ctx, key, (*loaded)->UploadID);
      (void)checkpoint->Clear(ctx, key);
    } else if (loaded && loaded->has_value() && !(*loaded)->UploadID.empty()) {
      const std::string& upload_id = (*loaded)->UploadID;
      auto listed = backend->ListParts(ctx, key, upload_id);
      if (!listed) {
        // A new upload replaces it: the old one is ended rather than left on the service.
        (void)backend->AbortMultipart(ctx, key, upload_id);
        (void)checkpoint->Clear(ctx, key);
      } else {
        // The service's list is the truth; the checkpoint's own parts may be stale.
        state.UploadID = upload_id;
        for (const auto& p : *listed) state.Parts[p.Number] = p.ETag;
      }
    }
  }

  if (state.UploadID.empty()) {
    auto created = backend->CreateMultipart(ctx, key);
    if (!created) return created.error();
    state.UploadID = *created;
    state.Parts.clear();
  }

  auto save = [&] {
    if (checkpoint != nullptr) (void)checkpoint->Save(ctx, state);
  };
  auto progress = [&](int64_t done) {
    if (opts.OnProgress) opts.OnProgress(done, size);
  };

  save();
  for (int64_t i = 1; i <= count; ++i) {
    const int64_t offset = (i - 1) * part_size;
    const int64_t length = std::min(part_size, size - offset);
    const int64_t end = offset + length;
    const int number = static_cast<int>(i);
    if (state.Parts.count(number) != 0) {
      progress(end);
      continue;
    }
    base::SectionReader body(*reader, offset, length);
    auto etag = backend->UploadPart(ctx, key, state.UploadID, number, body);
    if (!etag) {
      save();
      return base::WrapText(
          fmt::format("上传分片 {}/{} 失败: {}", i, count, etag.error().message()), etag.error());
    }
    state.Parts[number] = *etag;
    save();
    progress(end);
  }

  // std::map keeps part numbers in ascending order.
  std::vector<MultipartPart> parts;
  parts.reserve(state.Parts.size());
  for (const auto& [num, etag] : state.Parts) parts.push_back({num, etag});
  if (auto err = backend->CompleteMultipart(ctx, key, state.UploadID, parts); err) return err;

  if (checkpoint != nullptr) (void)checkpoint->Clear(ctx, key);
  return Error();
}

}  // namespace brennix::storage
