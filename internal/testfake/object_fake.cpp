#include "internal/testfake/object_fake.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include "internal/base/time.h"
#include "internal/base/xml.h"
#include "internal/testfake/digest.h"
#include "internal/testfake/loopback_server.h"
#include "internal/testfake/sigv4_verify.h"  // UrlDecode

namespace brennix::testfake {

namespace {

using namespace std::chrono_literals;

using digest::Base64;
using digest::Lower;
using digest::Unbase64;

std::string Md5Hex(std::string_view data) { return digest::Hex(digest::Md5(data)); }

std::string NowRfc3339Millis() {
  return base::Time::Now().UTC().Format("2006-01-02T15:04:05.000Z07:00");
}

// "2030-01-31T08:00:00Z" (a fraction allowed): the form object lock dates take.
bool IsIsoUtc(const std::string& s) {
  return s.ends_with('Z') && base::ParseRFC3339(s).has_value();
}

struct Query {
  std::vector<std::pair<std::string, std::string>> params;
  bool Has(std::string_view name) const {
    for (const auto& p : params)
      if (p.first == name) return true;
    return false;
  }
  std::string Get(std::string_view name) const {
    for (const auto& p : params)
      if (p.first == name) return p.second;
    return {};
  }
};

Query ParseQuery(std::string_view raw) {
  Query q;
  size_t i = 0;
  while (i < raw.size()) {
    size_t j = raw.find('&', i);
    if (j == std::string_view::npos) j = raw.size();
    std::string_view part = raw.substr(i, j - i);
    if (!part.empty()) {
      size_t eq = part.find('=');
      q.params.emplace_back(
          UrlDecode(part.substr(0, eq), true),
          eq == std::string_view::npos ? "" : UrlDecode(part.substr(eq + 1), true));
    }
    i = j + 1;
  }
  return q;
}

struct Upload {
  std::string bucket, key;
  std::map<int, std::pair<std::string, std::string>> parts;  // number -> (etag, data)
  std::string lock_mode, lock_retain_until;
};

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (Lower(k) == Lower(name)) return v;
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::SignedHeaders() const {
  std::vector<std::string> out;
  auto auth = Header("Authorization");
  if (!auth) return out;
  // SigV4: "..., SignedHeaders=a;b, ..."; COS: "...&q-header-list=a;b&...".
  std::string list;
  if (auto at = auth->find("SignedHeaders="); at != std::string::npos) {
    list = auth->substr(at + 14);
    list = list.substr(0, list.find(','));
  } else if (auto at = auth->find("q-header-list="); at != std::string::npos) {
    list = auth->substr(at + 14);
    list = list.substr(0, list.find('&'));
  } else {
    return out;
  }
  if (list.empty()) return out;
  for (size_t p = 0;;) {
    size_t q = list.find(';', p);
    out.push_back(list.substr(p, q == std::string::npos ? std::string::npos : q - p));
    if (q == std::string::npos) break;
    p = q + 1;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> RecordedRequest::Query() const {
  size_t q = target.find('?');
  if (q == std::string::npos) return {};
  return ParseQuery(std::string_view(target).substr(q + 1)).params;
}

struct FakeObjectServer::Impl {
  FakeStoreOptions options;
  FakeDialect dialect;
  std::unique_ptr<LoopbackServer> server;

  mutable std::mutex mu;
  std::condition_variable cv;  // wakes delayed handlers when the server stops
  bool stopping = false;
  std::map<std::string, std::map<std::string, FakeObject>> buckets;
  std::map<std::string, Upload> uploads;
  uint64_t next_upload = 1;
  std::vector<FaultRule> faults;
  std::vector<RecordedRequest> requests;
  std::function<void(const RecordedRequest&)> observer;

  // Sleeps for d unless the server stops first.
  void Pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, d, [&] { return stopping; });
  }

  std::optional<FaultRule> TakeFault(const std::string& operation) {
    std::lock_guard lock(mu);
    for (auto& f : faults) {
      if (f.operation == operation && f.times != 0) {
        if (f.after > 0) {
          --f.after;
          continue;
        }
        if (f.times > 0) --f.times;
        return f;
      }
    }
    return std::nullopt;
  }

  static void SendError(httplib::Response& res, int status, const std::string& code,
                        const std::string& message, const std::string& extra = "") {
    res.status = status;
    res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" +
                        base::EscapeXmlText(code) + "</Code><Message>" +
                        base::EscapeXmlText(message) + "</Message>" + extra +
                        "<RequestId>FAKE</RequestId></Error>",
                    "application/xml");
  }

  std::string Operation(const std::string& method, bool has_key, const Query& q) const {
    if (!has_key) {
      if (method == "HEAD") return "HeadBucket";
      if (method == "GET") {
        if (!dialect.list_v2) return "ListObjects";
        if (q.Get("list-type") == "2") return "ListObjectsV2";
      }
      return "Unsupported";
    }
    if (method == "PUT") {
      if (q.Has("retention")) return "PutObjectRetention";
      return q.Has("uploadId") ? "UploadPart" : "PutObject";
    }
    if (method == "GET") return q.Has("uploadId") ? "ListParts" : "GetObject";
    if (method == "HEAD") return "HeadObject";
    if (method == "DELETE") return q.Has("uploadId") ? "AbortMultipartUpload" : "DeleteObject";
    if (method == "POST") {
      if (q.Has("uploads")) return "CreateMultipartUpload";
      if (q.Has("uploadId")) return "CompleteMultipartUpload";
    }
    return "Unsupported";
  }

  // The bucket and key a request names: "/bucket[/key]" in path style; in virtual-hosted style
  // the bucket is the first label of the host and the whole path is the key. False when the
  // host is not one of the service's.
  bool Locate(const httplib::Request& req, const std::string& path, std::string* bucket,
              std::string* key) const {
    if (!dialect.virtual_hosted) {
      if (path.size() > 1) {
        size_t slash = path.find('/', 1);
        *bucket = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        if (slash != std::string::npos) *key = path.substr(slash + 1);
      }
      return true;
    }
    std::string host = Lower(req.get_header_value("Host"));
    if (size_t colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
    size_t dot = host.find('.');
    if (dot == std::string::npos || host.substr(dot + 1) != dialect.host_suffix) return false;
    *bucket = host.substr(0, dot);
    if (path.size() > 1) *key = path.substr(1);
    return true;
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    std::string_view target = req.target;
    size_t qpos = target.find('?');
    std::string path = UrlDecode(target.substr(0, qpos), false);
    Query query = ParseQuery(qpos == std::string_view::npos ? "" : target.substr(qpos + 1));
    std::string bucket, key;
    bool located = Locate(req, path, &bucket, &key);
    RecordedRequest rec;
    rec.method = req.method;
    rec.target = req.target;
    rec.bucket = bucket;
    rec.key = key;
    rec.operation = Operation(req.method, !key.empty(), query);
    rec.body_size = req.body.size();
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);

    AuthResult check =
        dialect.authenticate ? dialect.authenticate(rec, req.body) : AuthResult::Ok();
    rec.auth_code = check.ok ? "" : check.code;
    std::function<void(const RecordedRequest&)> notify;
    {
      std::lock_guard lock(mu);
      requests.push_back(rec);
      notify = observer;
    }
    if (notify) notify(rec);
    if (!located) {
      SendError(res, 400, "InvalidURI", "the host does not name a bucket of this service");
      return;
    }
    if (!check.ok) {
      SendError(res, check.status, check.code, check.message, check.extra_xml);
      return;
    }

    if (auto fault = TakeFault(rec.operation)) {
      switch (fault->kind) {
        case FaultKind::kStatus:
          SendError(res, fault->status, fault->code, "injected failure");
          return;
        case FaultKind::kDrop:
          res.set_content_provider(1000, "application/octet-stream",
                                   [](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset > 0) return false;
                                     sink.write("partial", 7);
                                     return true;
                                   });
          return;
        case FaultKind::kDelay:
          Pause(fault->delay);
          break;
        case FaultKind::kError200:
          if (rec.operation != "CompleteMultipartUpload") break;
          res.status = 200;
          // Keep-alive white space first, as the service sends while it works.
          res.set_content("\n\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" +
                              base::EscapeXmlText(fault->code) +
                              "</Code><Message>We encountered an internal error. Please try "
                              "again.</Message><RequestId>FAKE</RequestId></Error>",
                          "application/xml");
          return;
        case FaultKind::kGarbage200:
          res.status = 200;
          res.set_content("this is not xml", "text/plain");
          return;
        case FaultKind::kStallBody:
        case FaultKind::kNoETag:
        case FaultKind::kBlankUploadId:
          break;
      }
      return Dispatch(req, res, rec, bucket, key, query, fault);
    }
    Dispatch(req, res, rec, bucket, key, query, std::nullopt);
  }

  void Dispatch(const httplib::Request& req, httplib::Response& res, const RecordedRequest& rec,
                const std::string& bucket, const std::string& key, const Query& query,
                const std::optional<FaultRule>& fault) {
    std::unique_lock lock(mu);
    auto b = buckets.find(bucket);
    if (b == buckets.end()) {
      SendError(res, 404, "NoSuchBucket", "The specified bucket does not exist");
      return;
    }
    const std::string& op = rec.operation;
    auto lock_headers = [&](std::string* mode, std::string* until) -> bool {
      const std::string mode_header = dialect.header_prefix + "object-lock-mode";
      const std::string until_header = dialect.header_prefix + "object-lock-retain-until-date";
      std::string m = req.get_header_value(mode_header.c_str());
      std::string u = req.get_header_value(until_header.c_str());
      if (m.empty() && u.empty()) return true;
      if (m.empty() || u.empty() || (m != "COMPLIANCE" && m != "GOVERNANCE") || !IsIsoUtc(u)) {
        SendError(res, 400, "InvalidArgument",
                  until_header + " and " + mode_header + " must both be supplied and valid");
        return false;
      }
      *mode = m;
      *until = u;
      return true;
    };
    auto missing_length = [&] {
      if (!dialect.require_length || req.has_header("Content-Length")) return false;
      SendError(res, 411, "MissingContentLength",
                "You must provide the Content-Length HTTP header.");
      return true;
    };

    if (op == "HeadBucket") {
      res.status = 200;
    } else if (op == "ListObjectsV2") {
      ListObjects(res, bucket, b->second, query);
    } else if (op == "ListObjects") {
      ListObjectsV1(res, bucket, b->second, query);
    } else if (op == "PutObject") {
      if (missing_length()) return;
      FakeObject obj;
      if (!lock_headers(&obj.lock_mode, &obj.lock_retain_until)) return;
      obj.data = req.body;
      obj.etag = "\"" + Md5Hex(obj.data) + "\"";
      obj.last_modified = NowRfc3339Millis();
      res.set_header("ETag", obj.etag);
      b->second[key] = std::move(obj);
      res.status = 200;
    } else if (op == "GetObject" || op == "HeadObject") {
      auto it = b->second.find(key);
      if (it == b->second.end()) {
        SendError(res, 404, "NoSuchKey", "The specified key does not exist.");
        return;
      }
      res.set_header("ETag", it->second.etag);
      std::string data = it->second.data;
      lock.unlock();
      if (fault && fault->kind == FaultKind::kStallBody && op == "GetObject") {
        auto shared = std::make_shared<std::string>(std::move(data));
        auto delay = fault->delay;
        res.set_content_provider(
            shared->size(), "application/octet-stream",
            [this, shared, delay](size_t offset, size_t, httplib::DataSink& sink) {
              size_t half = shared->size() / 2;
              if (offset == 0) {
                sink.write(shared->data(), half);
              } else {
                Pause(delay);
                sink.write(shared->data() + offset, shared->size() - offset);
              }
              return true;
            });
      } else {
        res.set_content(std::move(data), "application/octet-stream");
      }
      res.status = 200;
    } else if (op == "PutObjectRetention") {
      PutRetention(req, res, b->second, key);
    } else if (op == "DeleteObject") {
      b->second.erase(key);
      res.status = 204;
    } else if (op == "CreateMultipartUpload") {
      Upload up;
      up.bucket = bucket;
      up.key = key;
      if (dialect.multipart_lock_headers && !lock_headers(&up.lock_mode, &up.lock_retain_until)) {
        return;
      }
      // Ids with "+", "/" and "=" as the service's often have: they must be escaped in queries.
      std::string id = "Up+" + std::to_string(next_upload++) + "/Id==";
      uploads[id] = std::move(up);
      if (fault && fault->kind == FaultKind::kBlankUploadId) id = "   ";
      res.status = 200;
      res.set_content(
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InitiateMultipartUploadResult "
          "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>" +
              base::EscapeXmlText(bucket) + "</Bucket><Key>" + base::EscapeXmlText(key) +
              "</Key><UploadId>" + base::EscapeXmlText(id) +
              "</UploadId></InitiateMultipartUploadResult>",
          "application/xml");
    } else if (op == "UploadPart" || op == "ListParts" || op == "CompleteMultipartUpload" ||
               op == "AbortMultipartUpload") {
      auto up = uploads.find(query.Get("uploadId"));
      if (up == uploads.end() || up->second.bucket != bucket || up->second.key != key) {
        SendError(res, 404, "NoSuchUpload", "The specified upload does not exist.");
        return;
      }
      if (op == "UploadPart") {
        if (missing_length()) return;
        int number = std::atoi(query.Get("partNumber").c_str());
        if (number < 1 || number > 10000) {
          SendError(res, 400, "InvalidArgument", "Part number must be between 1 and 10000");
          return;
        }
        std::string etag = "\"" + Md5Hex(req.body) + "\"";
        up->second.parts[number] = {etag, req.body};
        if (!(fault && fault->kind == FaultKind::kNoETag)) res.set_header("ETag", etag);
        res.status = 200;
      } else if (op == "ListParts") {
        ListParts(res, up->first, up->second, query);
      } else if (op == "AbortMultipartUpload") {
        uploads.erase(up);
        res.status = 204;
      } else {
        Complete(req, res, b->second, up);
      }
    } else {
      SendError(res, 501, "NotImplemented", "not implemented by the fake: " + op);
    }
  }

  // Locks an existing object until a date in the future, as the services' retention request:
  // the body's Content-MD5 must match it, mode COMPLIANCE only, and a lock never shortens.
  void PutRetention(const httplib::Request& req, httplib::Response& res,
                    std::map<std::string, FakeObject>& objects, const std::string& key) {
    auto it = objects.find(key);
    if (it == objects.end()) {
      SendError(res, 404, "NoSuchKey", "The specified key does not exist.");
      return;
    }
    if (req.get_header_value("Content-MD5") != Base64(digest::Md5(req.body))) {
      SendError(res, 400, "InvalidDigest", "The Content-MD5 you specified is not valid.");
      return;
    }
    auto doc = base::XmlDocument::Parse(req.body);
    const bool retention = doc && base::LocalName(doc->Root()) == "Retention";
    const std::string mode = retention ? base::ChildText(doc->Root(), "Mode") : "";
    const std::string until = retention ? base::ChildText(doc->Root(), "RetainUntilDate") : "";
    const auto end = base::ParseRFC3339(until);
    if (mode != "COMPLIANCE" || !IsIsoUtc(until) || !end || !end->After(base::Time::Now())) {
      SendError(res, 400, "MalformedXML", "The retention mode or date is not valid.");
      return;
    }
    const auto held = base::ParseRFC3339(it->second.lock_retain_until);
    if (held && end->Before(*held)) {
      SendError(res, 403, "AccessDenied", "The retention period cannot be shortened.");
      return;
    }
    it->second.lock_mode = mode;
    it->second.lock_retain_until = until;
    res.status = 200;
  }

  // The <Contents> of the keys under prefix from it on, at most max_keys of them; truncated when
  // more follow, last the last key given.
  struct ContentsPage {
    std::string body;
    int count = 0;
    bool truncated = false;
    std::string last;
  };
  static ContentsPage Contents(std::map<std::string, FakeObject>::const_iterator it,
                               const std::map<std::string, FakeObject>& objects,
                               const std::string& prefix, int max_keys) {
    ContentsPage page;
    for (; it != objects.end(); ++it) {
      if (!it->first.starts_with(prefix)) {
        if (it->first > prefix) break;
        continue;
      }
      if (page.count == max_keys) {
        page.truncated = true;
        break;
      }
      page.body += "<Contents><Key>" + base::EscapeXmlText(it->first) + "</Key><LastModified>" +
                   base::EscapeXmlText(it->second.last_modified) + "</LastModified><ETag>" +
                   base::EscapeXmlText(it->second.etag) + "</ETag><Size>" +
                   std::to_string(it->second.data.size()) +
                   "</Size><StorageClass>STANDARD</StorageClass></Contents>";
      page.last = it->first;
      ++page.count;
    }
    return page;
  }

  void ListObjects(httplib::Response& res, const std::string& bucket,
                   const std::map<std::string, FakeObject>& objects, const Query& q) {
    int max_keys = options.page_size;
    if (q.Has("max-keys")) max_keys = std::clamp(std::atoi(q.Get("max-keys").c_str()), 0, 1000);
    std::string prefix = q.Get("prefix");
    std::string after;
    if (q.Has("continuation-token")) {
      std::string raw = Unbase64(q.Get("continuation-token"));
      if (!raw.starts_with("\xfb\xff\xbf")) {
        SendError(res, 400, "InvalidArgument", "The continuation token provided is incorrect");
        return;
      }
      after = raw.substr(3);
    }
    auto it = after.empty() ? objects.lower_bound(prefix) : objects.upper_bound(after);
    auto [body, count, truncated, last] = Contents(it, objects, prefix, max_keys);
    std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult "
        "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>" +
        base::EscapeXmlText(bucket) + "</Name><Prefix>" + base::EscapeXmlText(prefix) +
        "</Prefix><KeyCount>" + std::to_string(count) + "</KeyCount><MaxKeys>" +
        std::to_string(max_keys) + "</MaxKeys><IsTruncated>" + (truncated ? "true" : "false") +
        "</IsTruncated>";
    if (q.Has("continuation-token")) {
      head += "<ContinuationToken>" + base::EscapeXmlText(q.Get("continuation-token")) +
              "</ContinuationToken>";
    }
    if (truncated) {
      // Opaque like the service's, with "+", "/" and "=" that must be escaped when sent back.
      head += "<NextContinuationToken>" + base::EscapeXmlText(Base64("\xfb\xff\xbf" + last)) +
              "</NextContinuationToken>";
    }
    res.status = 200;
    res.set_content(head + body + "</ListBucketResult>", "application/xml");
  }

  // The marker listing (GET Bucket): keys after `marker`, at most max-keys of them and never
  // more than the page size, with NextMarker on a truncated page when the dialect gives it.
  void ListObjectsV1(httplib::Response& res, const std::string& bucket,
                     const std::map<std::string, FakeObject>& objects, const Query& q) {
    int max_keys = 1000;
    if (q.Has("max-keys")) max_keys = std::clamp(std::atoi(q.Get("max-keys").c_str()), 0, 1000);
    max_keys = std::min(max_keys, options.page_size);
    std::string prefix = q.Get("prefix");
    std::string marker = q.Get("marker");
    auto it = objects.upper_bound(std::max(marker, prefix));
    if (marker < prefix) it = objects.lower_bound(prefix);
    auto [body, count, truncated, last] = Contents(it, objects, prefix, max_keys);
    std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult><Name>" +
                       base::EscapeXmlText(bucket) + "</Name><Prefix>" +
                       base::EscapeXmlText(prefix) + "</Prefix><Marker>" +
                       base::EscapeXmlText(marker) + "</Marker><MaxKeys>" +
                       std::to_string(max_keys) + "</MaxKeys><IsTruncated>" +
                       (truncated ? "true" : "false") + "</IsTruncated>";
    if (truncated && dialect.next_marker)
      head += "<NextMarker>" + base::EscapeXmlText(last) + "</NextMarker>";
    res.status = 200;
    res.set_content(head + body + "</ListBucketResult>", "application/xml");
  }

  void ListParts(httplib::Response& res, const std::string& id, const Upload& up, const Query& q) {
    int max_parts = options.parts_page_size;
    if (q.Has("max-parts")) max_parts = std::clamp(std::atoi(q.Get("max-parts").c_str()), 0, 1000);
    int marker = std::atoi(q.Get("part-number-marker").c_str());
    std::string body;
    int count = 0, last = 0;
    bool truncated = false;
    for (auto it = up.parts.upper_bound(marker); it != up.parts.end(); ++it) {
      if (count == max_parts) {
        truncated = true;
        break;
      }
      body += "<Part><PartNumber>" + std::to_string(it->first) +
              "</PartNumber><LastModified>2024-01-01T00:00:00.000Z</LastModified><ETag>" +
              base::EscapeXmlText(it->second.first) + "</ETag><Size>" +
              std::to_string(it->second.second.size()) + "</Size></Part>";
      last = it->first;
      ++count;
    }
    res.status = 200;
    res.set_content(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListPartsResult "
        "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>" +
            base::EscapeXmlText(up.bucket) + "</Bucket><Key>" + base::EscapeXmlText(up.key) +
            "</Key><UploadId>" + base::EscapeXmlText(id) + "</UploadId><PartNumberMarker>" +
            std::to_string(marker) + "</PartNumberMarker><NextPartNumberMarker>" +
            std::to_string(last) + "</NextPartNumberMarker><MaxParts>" + std::to_string(max_parts) +
            "</MaxParts><IsTruncated>" + (truncated ? "true" : "false") + "</IsTruncated>" + body +
            "</ListPartsResult>",
        "application/xml");
  }

  void Complete(const httplib::Request& req, httplib::Response& res,
                std::map<std::string, FakeObject>& objects,
                std::map<std::string, Upload>::iterator up) {
    auto doc = base::XmlDocument::Parse(req.body);
    if (!doc || base::LocalName(doc->Root()) != "CompleteMultipartUpload") {
      SendError(res, 400, "MalformedXML", "The XML you provided was not well-formed");
      return;
    }
    std::vector<std::pair<int, std::string>> listed;
    for (const auto& part : base::ChildElements(doc->Root(), "Part")) {
      listed.emplace_back(std::atoi(base::ChildText(part, "PartNumber").c_str()),
                          base::ChildText(part, "ETag"));
    }
    if (listed.empty()) {
      SendError(res, 400, "MalformedXML", "The XML you provided was not well-formed");
      return;
    }
    auto unquote = [](std::string s) {
      if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
      return s;
    };
    std::string data, md5s;
    for (size_t i = 0; i < listed.size(); ++i) {
      if (i > 0 && listed[i].first <= listed[i - 1].first) {
        SendError(res, 400, "InvalidPartOrder",
                  "The list of parts was not in ascending order. The parts list must be "
                  "specified in order by part number.");
        return;
      }
      auto p = up->second.parts.find(listed[i].first);
      if (p == up->second.parts.end() || unquote(p->second.first) != unquote(listed[i].second)) {
        SendError(res, 400, "InvalidPart",
                  "One or more of the specified parts could not be found.");
        return;
      }
      if (i + 1 < listed.size() &&
          static_cast<int64_t>(p->second.second.size()) < options.min_part_size) {
        SendError(res, 400, "EntityTooSmall",
                  "Your proposed upload is smaller than the minimum allowed object size.");
        return;
      }
      data += p->second.second;
      md5s += unquote(p->second.first);
    }
    FakeObject obj;
    obj.data = std::move(data);
    obj.etag = "\"" + Md5Hex(md5s) + "-" + std::to_string(listed.size()) + "\"";
    obj.last_modified = NowRfc3339Millis();
    obj.lock_mode = up->second.lock_mode;
    obj.lock_retain_until = up->second.lock_retain_until;
    std::string key = up->second.key, bucket = up->second.bucket;
    objects[key] = obj;
    uploads.erase(up);
    res.status = 200;
    res.set_content(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUploadResult "
        "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Location>/" +
            base::EscapeXmlText(bucket) + "/" + base::EscapeXmlText(key) + "</Location><Bucket>" +
            base::EscapeXmlText(bucket) + "</Bucket><Key>" + base::EscapeXmlText(key) +
            "</Key><ETag>" + base::EscapeXmlText(obj.etag) +
            "</ETag></CompleteMultipartUploadResult>",
        "application/xml");
  }
};

FakeObjectServer::FakeObjectServer(FakeStoreOptions options, FakeDialect dialect)
    : store_options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  impl_->options = store_options_;
  impl_->dialect = std::move(dialect);
  for (const auto& b : store_options_.buckets) impl_->buckets[b];
  impl_->server = std::make_unique<LoopbackServer>(
      store_options_.tls, [impl = impl_.get()](const httplib::Request& req,
                                               httplib::Response& res) { impl->Handle(req, res); });
}

FakeObjectServer::~FakeObjectServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  impl_->server->Stop();
}

std::string FakeObjectServer::Endpoint() const { return impl_->server->Endpoint(); }

int FakeObjectServer::Port() const { return impl_->server->port(); }

void FakeObjectServer::InjectFault(FaultRule rule) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(std::move(rule));
}

void FakeObjectServer::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

std::vector<RecordedRequest> FakeObjectServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeObjectServer::Requests(const std::string& operation) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests)
    if (r.operation == operation) out.push_back(r);
  return out;
}

void FakeObjectServer::OnRequest(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(impl_->mu);
  impl_->observer = std::move(observer);
}

void FakeObjectServer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

std::optional<FakeObject> FakeObjectServer::Object(const std::string& bucket,
                                                   const std::string& key) const {
  std::lock_guard lock(impl_->mu);
  auto b = impl_->buckets.find(bucket);
  if (b == impl_->buckets.end()) return std::nullopt;
  auto it = b->second.find(key);
  if (it == b->second.end()) return std::nullopt;
  return it->second;
}

void FakeObjectServer::PutObject(const std::string& bucket, const std::string& key,
                                 std::string data, std::string last_modified) {
  std::lock_guard lock(impl_->mu);
  FakeObject obj;
  obj.etag = "\"" + Md5Hex(data) + "\"";
  obj.data = std::move(data);
  obj.last_modified = last_modified.empty() ? NowRfc3339Millis() : std::move(last_modified);
  impl_->buckets[bucket][key] = std::move(obj);
}

size_t FakeObjectServer::OpenUploads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->uploads.size();
}

std::vector<int> FakeObjectServer::StoredParts(const std::string& upload_id) const {
  std::lock_guard lock(impl_->mu);
  std::vector<int> out;
  auto it = impl_->uploads.find(upload_id);
  if (it == impl_->uploads.end()) return out;
  for (const auto& [n, _] : it->second.parts) out.push_back(n);
  return out;
}

}  // namespace brennix::testfake
