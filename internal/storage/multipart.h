// The sequential multipart upload driver: one part after another against a MultipartBackend,
// resuming an interrupted upload from its checkpoint and the service's own part list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/storage/storage.h"

namespace brennix::storage {

// 8 MiB, the part size when none is requested.
inline constexpr int64_t kDefaultPartSize = 8 * 1024 * 1024;
// The services accept at most this many parts in one upload.
inline constexpr int64_t kMaxParts = 10000;

// The requested size (the default when 0 or less), doubled until size / part < 10,000.
int64_t ResolvePartSize(int64_t size, int64_t requested);

// The completion request body: the XML declaration, a line feed, then
// <CompleteMultipartUpload><Part><PartNumber>n</PartNumber><ETag>..</ETag></Part>...
// in the order given, ETag quotes written as &#34;.
Result<std::string> BuildCompleteRequestBody(const std::vector<MultipartPart>& parts);

// Uploads reader's whole content to key as a multipart upload. A checkpoint in opts is loaded
// before any request and saved after every part, so that the next run with the same key, size
// and part size only sends the parts the service does not list. The driver never retries; a
// part's failure is returned as "上传分片 %d/%d 失败: %w".
Error RunMultipartUpload(const Context& ctx, MultipartBackend* backend, const std::string& key,
                         MultipartReader* reader, const MultipartUploadOptions& opts);

}  // namespace brennix::storage
