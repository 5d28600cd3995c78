// The XML answers that the S3-style services (COS, OSS) share: the marker listing page, the
// initiation and part listing of multipart uploads, and the completion result. Elements are
// matched by local name, whatever namespace the service uses.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/http_client.h"
#include "internal/storage/storage.h"

namespace brennix::storage {

// One page of a bucket listing ("ListBucketResult").
struct ListPage {
  std::vector<StorageFile> files;
  bool truncated = false;
  std::string next_marker;
};

// Decodes a listing page. ModTime comes from LastModified read as RFC 3339, else with
// fallback_layout, else it is the zero time. A body that is not such a page, or whose Size or
// IsTruncated does not parse, fails with the decoder's text.
Result<ListPage> DecodeListBucketResult(std::string_view body, std::string_view fallback_layout);

// A whole bucket listing, page after page (at most 1,000), each page asked for by fetch with the
// marker to start after ("" first): the page's NextMarker, else its last key. It stops at the
// first page not truncated or without a marker, and between pages when ctx is done. A page
// answered other than 200 fails as "<service> list failed: <status> <body>"; pages decode as in
// DecodeListBucketResult.
using ListPageFetch = std::function<Result<base::HttpResponse>(const std::string& marker)>;
ListResult ListByMarker(const Context& ctx, std::string_view service,
                        std::string_view fallback_layout, const ListPageFetch& fetch);

// The UploadId of an "InitiateMultipartUploadResult", untrimmed (possibly blank).
Result<std::string> DecodeInitiateResult(std::string_view body);

// The parts of a "ListPartsResult" in the order given, ETags exactly as listed.
Result<std::vector<MultipartPart>> DecodeListPartsResult(std::string_view body);

// Whether the body of a completion answered 200 is a "CompleteMultipartUploadResult". The
// services send 200 before they have assembled the parts and report a failure in the body, so
// only such a result means the object exists. Otherwise: the failure's "<Code>: <Message>", or
// the body trimmed.
bool IsCompletionResult(std::string_view body, std::string* failure);

}  // namespace brennix::storage
