// The WebDAV backend: objects are resources below one base collection of a WebDAV server
// (RFC 4918), reached with HTTP Basic authentication.
//
// Because Basic authentication sends the account with every request, nothing is sent unless the
// base address uses HTTPS, or plain HTTP to a loopback host. Keys become addresses segment by
// segment, each percent-encoded (RFC 3986), so "#", "?" or "%" in a name never address another
// resource; "." and ".." segments are refused. Folders of a key are made with MKCOL before an
// upload; listings walk the collections with PROPFIND (Depth 1).
//
// Resumable uploads write "<key>.bnxpart" and commit it with MOVE. The part grows in chunks: the
// first goes as an ordinary PUT, the following ones as ranged PUTs ("Content-Range: bytes
// a-b/*"), so that an interrupted upload keeps every chunk that arrived, on servers that apply
// ranged writes (Apache mod_dav). A server that refuses or ignores them (nginx answers 501,
// rclone replaces the resource with the range) is found out after the first ranged write: a
// part begun in the same call is then sent whole, and a continuation fails, so that the caller,
// seeing the length it expected missing, discards the part and uploads whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/http_client.h"
#include "internal/base/time.h"
#include "internal/storage/storage.h"

namespace brennix::storage::webdav {

namespace detail {
struct ChunkSource;
}  // namespace detail

inline constexpr std::chrono::seconds kRequestTimeout{120};
// Bodies of uploads and downloads have no overall limit, only this one for a transfer in which
// no byte moves, so that a long but moving transfer completes.
inline constexpr std::chrono::seconds kTransferStallLimit{120};
// Resumable uploads send the part in chunks of this size.
inline constexpr int64_t kResumableChunk = 8 * 1024 * 1024;

class WebDAVStorage : public Storage, public ResumableUploader, public StalePartPruner {
 public:
  // Every trailing "/" of base_url goes; nothing is contacted or checked here.
  WebDAVStorage(std::string base_url, std::string user, std::string password);

  Error Delete(const Context& ctx, const std::string& key) override;
  Error Download(const Context& ctx, const std::string& key, base::Writer& w) override;
  // Keys relative to the base collection; files directly in it come out as "/" + name when the
  // prefix is empty. A collection that does not exist lists nothing.
  ListResult List(const Context& ctx, const std::string& prefix) override;
  Error Ping(const Context& ctx) override;
  std::string Type() const override { return "webdav"; }
  Error Upload(const Context& ctx, const std::string& key, base::Reader& r) override;

  Error CommitResumable(const Context& ctx, const std::string& key) override;
  Error DiscardResumable(const Context& ctx, const std::string& key) override;
  Result<int64_t> ResumableOffset(const Context& ctx, const std::string& key) override;
  CountResult UploadResumable(const Context& ctx, const std::string& key, base::Reader& r,
                              int64_t offset) override;
  CountResult PruneStaleParts(const Context& ctx, const std::string& prefix,
                              base::Time cutoff) override;

  // For tests and special set-ups, before the backend is handed out: the HTTP client (extra
  // roots; its limit becomes the one of ordinary requests), the stall limit of transfers and
  // the chunk size of resumable uploads.
  void SetHttpClient(base::HttpClient c) { client = std::move(c); }
  void SetTransferStallLimit(std::chrono::milliseconds limit) { stallLimit = limit; }
  void SetChunkSize(int64_t bytes) { chunkSize = bytes > 0 ? bytes : kResumableChunk; }

  const std::string& base_url() const { return baseURL; }

  // The address of key: baseURL + "/" + the key's segments, each percent-encoded. Leading "/"
  // are dropped; "." and ".." segments are refused, and so are an empty key and empty segments
  // (they would name a collection, not an object).
  Result<std::string> url(const std::string& key) const;
  // validateWebDAVURL of the base address.
  Error ensureSecure() const;

 private:
  struct PartHead {
    int status = 0;
    int64_t length = 0;
    bool ranges = false;  // "Accept-Ranges" names bytes
  };
  struct Request {
    Request(std::string m, std::string u) : method(std::move(m)), url(std::move(u)) {}
    std::string method;
    std::string url;
    base::HttpHeaders headers;
    const std::string* body = nullptr;  // sent from memory with its length
    base::Reader* body_reader = nullptr;
    int64_t body_length = -1;
    base::Writer* sink = nullptr;  // the body of a 200 (or 206) answer goes here
  };

  Result<base::HttpResponse> doRequestWith(const base::HttpClient& with, const Context& ctx,
                                           const Request& req) const;
  base::HttpClient transferClient() const;
  Error mkdirAll(const Context& ctx, const std::string& folder) const;
  ListResult listDir(const Context& ctx, const std::string& folder) const;
  Result<PartHead> headPart(const Context& ctx, const std::string& part_url) const;
  Result<std::string> readPrefix(const Context& ctx, const std::string& part_url,
                                 int64_t length) const;
  // Whether ranged writes land where they are aimed: byte 0 of the part (its own value, given
  // as first) is written again with a Content-Range. A server that applies ranges keeps the
  // part's length; one that refuses leaves the part as it was; one that takes the range for
  // the whole resource leaves that one byte, still the beginning of the data. Empty when ranges
  // work, else why not; an error only when the exchange failed.
  Result<std::string> probeRangedWrite(const Context& ctx, const std::string& part_url, char first,
                                       int64_t length) const;
  // Writes chunk and then the rest of src into the part from start (0: a new part).
  CountResult writePart(const Context& ctx, const std::string& part_url, detail::ChunkSource& src,
                        int64_t start, std::string chunk) const;
  Result<std::string> folderURL(const std::string& folder) const;

  std::string baseURL;
  std::string username;
  std::string password;
  base::HttpClient client;
  std::chrono::milliseconds stallLimit = kTransferStallLimit;
  int64_t chunkSize = kResumableChunk;
};

// Accepts https in any letter case, and http to a loopback host; refuses everything else with a
// text that says why.
Error validateWebDAVURL(std::string_view address);
// "localhost" in any case, or an address in 127.0.0.0/8 or ::1 (IPv4-mapped forms included).
bool isLoopbackHost(std::string_view host);

// One response of a PROPFIND answer.
struct DavEntry {
  std::string href;  // the href's path, percent-decoded
  bool IsCollection = false;
  int64_t Size = 0;
  base::Time ModTime;
};

// Reads a multistatus answer. Only propstats with a 2xx status count: a resource is a
// collection when one of them carries resourcetype/collection, and its size and time come from
// them (servers add a 404 propstat for the properties they do not have).
Result<std::vector<DavEntry>> ParseMultistatus(std::string_view body);

inline std::unique_ptr<WebDAVStorage> New(std::string base_url, std::string user,
                                          std::string password) {
  return std::make_unique<WebDAVStorage>(std::move(base_url), std::move(user), std::move(password));
}

}  // namespace brennix::storage::webdav
