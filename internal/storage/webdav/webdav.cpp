/*
 * Stores objects as resources under a base WebDAV collection. Keys become addresses in url and
 * folderURL, and requests go out through doRequestWith, which checks the base address and adds the
 * login. Listings walk the collections level by level and read the XML replies with
 * ParseMultistatus. Resumable uploads write a part beside the object: ResumableOffset tells its
 * length, UploadResumable extends or rebuilds it through writePart, then CommitResumable moves it
 * over the object or DiscardResumable deletes it. The part on the server is the record of
 * progress, so lengths are asked for again instead of being remembered here.
 */
#include "internal/storage/webdav/webdav.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "internal/base/reader_length.h"
#include "internal/base/strings.h"
#include "internal/base/url.h"
#include "internal/base/xml.h"

namespace brennix::storage::webdav {

namespace detail {

// Reads a reader in chunks and remembers how it ended.
struct ChunkSource {
  explicit ChunkSource(base::Reader& reader) : r(reader) {}
  base::Reader& r;
  bool ended = false;  // end of stream or failure seen
  Error err;           // the failure, when not the end of stream

  // Appends up to want bytes.
  void Fill(std::string& buf, int64_t want) {
    // Loops because one Read may give less than was asked. Bytes that come together with an error
    // are counted before the error is looked at, so data ahead of a failure stays in buf. The
    // failure itself is not returned: callers must look at ended and err. Once ended is set, the
    // reader is not called again.
    size_t target = buf.size() + static_cast<size_t>(want);
    size_t have = buf.size();
    buf.resize(target);
    while (!ended && have < target) {
      auto [n, e] = r.Read(std::span<char>(buf.data() + have, target - have));
      have += n;
      if (e) {
        ended = true;
        if (!base::Is(e, base::ErrEOF)) err = e;
      }
    }
    buf.resize(have);
  }
};

}  // namespace detail

namespace {

using detail::ChunkSource;

constexpr std::string_view kPropfindBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\">\n"
    "  <D:prop>\n"
    "    <D:displayname/>\n"
    "    <D:getcontentlength/>\n"
    "    <D:getlastmodified/>\n"
    "    <D:resourcetype/>\n"
    "  </D:prop>\n"
    "</D:propfind>";

// Takes plain decimal digits with optional space around them. Empty text, a sign or another
// character gives nullopt, which the callers here turn into 0.
std::optional<int64_t> ParseInt64(std::string_view text) {
  std::string t = base::TrimSpace(text);
  if (t.empty() || t.size() > 19) return std::nullopt;
  int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "HTTP/1.1 200 OK" -> 200; 0 when there is no code.
int StatusCode(std::string_view line) {
  std::string t = base::TrimSpace(line);
  auto sp = t.find(' ');
  if (sp == std::string::npos) return 0;
  auto code = ParseInt64(std::string_view(t).substr(sp + 1, 3));
  return code ? static_cast<int>(*code) : 0;
}

// getlastmodified: RFC 1123 with a zone name, else with a numeric zone, else the zero time.
base::Time ParseModTime(std::string_view text) {
  std::string t = base::TrimSpace(text);
  if (auto v = base::Parse(base::kLayoutRFC1123, t)) return *v;
  if (auto v = base::Parse(base::kLayoutRFC1123Z, t)) return *v;
  return base::Time();
}

// The path of an href, which servers write as a path or as an absolute address. An href names a
// resource and never carries a fragment, so "#" is part of the name: some servers leave it
// unescaped ("/dav/db#1_full.bak").
std::string HrefPath(std::string_view href) {
  std::string h = base::TrimSpace(href);
  auto scheme = h.find("://");
  if (scheme != std::string::npos && h.find('/') > scheme) {
    auto slash = h.find('/', scheme + 3);
    h = slash == std::string::npos ? "/" : h.substr(slash);
  }
  // The query is cut before decoding, so an escaped question mark ("%3F") in a name survives.
  if (auto cut = h.find('?'); cut != std::string::npos) h.resize(cut);
  auto decoded = base::PathUnescape(h);
  // A name with a broken escape is kept as the server wrote it, so the entry is still listed.
  return decoded ? *decoded : h;
}

// The last "/"-segment of a path, trailing "/" ignored.
std::string LastSegment(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

bool Is2xx(int status) { return status >= 200 && status < 300; }

std::string StripSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Bytes held in memory, then the rest of a source.
class PrefixedReader : public base::Reader {
 public:
  PrefixedReader(std::string head, ChunkSource& rest) : head_(std::move(head)), rest_(rest) {}
  base::IoResult Read(std::span<char> buf) override {
    if (pos_ < head_.size()) {
      size_t n = std::min(buf.size(), head_.size() - pos_);
      std::memcpy(buf.data(), head_.data() + pos_, n);
      pos_ += n;
      return {n, Error()};
    }
    // The end is kept in the shared ChunkSource, not in this reader. That lets writePart see after
    // a failed request that the source broke, and it repeats the same ending on later reads
    // without touching the source again.
    if (rest_.ended) return {0, rest_.err ? rest_.err : base::ErrEOF};
    auto res = rest_.r.Read(buf);
    if (res.err) {
      rest_.ended = true;
      if (!base::Is(res.err, base::ErrEOF)) rest_.err = res.err;
    }
    return res;
  }

 private:
  std::string head_;
  ChunkSource& rest_;
  size_t pos_ = 0;
};

const Error kPrefixComplete = Error::New("prefix complete");

// Keeps the first limit bytes of a body and then stops the transfer.
class LimitWriter : public base::Writer {
 public:
  explicit LimitWriter(size_t limit) : limit_(limit) {}
  base::IoResult Write(std::span<const char> buf) override {
    // data_ never grows past limit_, so the subtraction cannot wrap. With a limit of 10 and two
    // writes of 8 bytes, the first is kept whole; the second keeps 2 and returns kPrefixComplete.
    // A body of exactly limit bytes ends without that error.
    size_t n = std::min(buf.size(), limit_ - data_.size());
    data_.append(buf.data(), n);
    if (data_.size() == limit_ && n < buf.size()) return {n, kPrefixComplete};
    return {buf.size(), Error()};
  }
  std::string& data() { return data_; }

 private:
  size_t limit_;
  std::string data_;
};

}  // namespace

// ---- address rule ----

bool isLoopbackHost(std::string_view host) {
  std::string h = base::ToLower(base::TrimSpace(host));
  if (h == "localhost") return true;
  return base::IsLoopbackIP(h);
}

// Accepts https to any host and http to a loopback host, because the login travels with the
// requests and Basic authentication does not encrypt it. Malformed addresses get the short
// message; a well-formed address with another scheme or a remote http host gets the one that
// explains the HTTPS rule.
Error validateWebDAVURL(std::string_view address) {
  const Error bad = Error::New("WebDAV 地址不正确");
  std::string a = base::TrimSpace(address);
  auto colon = a.find("://");
  if (colon == std::string::npos || colon == 0) return bad;
  std::string scheme = base::ToLower(a.substr(0, colon));
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return bad;
    }
  }
  std::string authority = a.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // What stands before the last "@" is user information, not the host. Without this step
  // "localhost@remote" could be judged by the wrong name.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host;
  // An IPv6 host has colons of its own, so it is taken from between its brackets: "[::1]:8080"
  // gives "::1". Cutting at the first colon, as for other hosts, would leave "[".
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string::npos) return bad;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return bad;
  if (scheme == "https") return Error();
  if (scheme == "http" && isLoopbackHost(host)) return Error();
  return Error::New(
      "WebDAV 地址必须使用 HTTPS（http 仅允许本机回环地址调试），否则账号口令会以明文发送");
}

// ---- listing replies ----

Result<std::vector<DavEntry>> ParseMultistatus(std::string_view body) {
  auto doc = base::XmlDocument::Parse(body);
  if (!doc) return base::Fail(doc.error());
  pugi::xml_node root = doc->Root();
  // A 200 reply may carry some other XML document. Refusing a foreign root keeps such a reply from
  // passing as an empty listing.
  if (base::LocalName(root) != "multistatus") {
    return base::Fail(
        fmt::format("expected element type <multistatus> but have <{}>", base::LocalName(root)));
  }
  std::vector<DavEntry> out;
  for (const auto& resp : base::ChildElements(root, "response")) {
    DavEntry e;
    e.href = HrefPath(base::ChildText(resp, "href"));
    // A server groups properties by status, so one entry may have a 200 group with what was found
    // and a 404 group with what it lacks, such as the length of a collection. Groups with other
    // than a 2xx status are skipped; an empty getcontentlength in a 404 group would otherwise set
    // Size back to 0.
    for (const auto& ps : base::ChildElements(resp, "propstat")) {
      pugi::xml_node status = base::ChildElement(ps, "status");
      // A propstat without a status is read as found.
      if (status && !Is2xx(StatusCode(status.text().get()))) continue;
      pugi::xml_node prop = base::ChildElement(ps, "prop");
      if (auto rt = base::ChildElement(prop, "resourcetype")) {
        if (base::ChildElement(rt, "collection")) e.IsCollection = true;
      }
      if (auto len = base::ChildElement(prop, "getcontentlength")) {
        e.Size = ParseInt64(len.text().get()).value_or(0);
      }
      if (auto mod = base::ChildElement(prop, "getlastmodified")) {
        e.ModTime = ParseModTime(mod.text().get());
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// ---- requests ----

WebDAVStorage::WebDAVStorage(std::string base_url, std::string user, std::string pass)
    : baseURL(std::move(base_url)),
      username(std::move(user)),
      password(std::move(pass)),
      client(base::HttpClient().WithTimeout(kRequestTimeout)) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
}

Error WebDAVStorage::ensureSecure() const { return validateWebDAVURL(baseURL); }

// Builds the address of one object, escaping segment by segment so that the slashes between them
// stay: "/a/b c#1" becomes baseURL + "/a/b%20c%231". Leading slashes are dropped, but an empty
// segment further on, as in "a//b" or "a/", is refused.
Result<std::string> WebDAVStorage::url(const std::string& key) const {
  std::string_view k = key;
  while (!k.empty() && k.front() == '/') k.remove_prefix(1);
  auto refuse = [&](std::string_view why) {
    return base::Fail(fmt::format("webdav: refused key \"{}\": {}", key, why));
  };
  // An empty key would address the base collection itself, and a DELETE sent there would take the
  // whole store with it.
  if (k.empty()) return refuse("names the base collection");
  std::string out = baseURL;
  for (const auto& seg : base::Split(k, "/")) {
    // Dot segments may be resolved by the client or the server and so lead out of the base
    // collection.
    if (seg == "." || seg == "..") return refuse("\".\" and \"..\" segments are not allowed");
    if (seg.empty()) return refuse("empty segment");
    out += "/" + base::EscapeRFC3986(seg);
  }
  return out;
}

// Gives a collection's address with a closing slash. It is more lenient than url about empty
// segments: "a//b" gives baseURL + "/a/b/", and an empty folder gives the base collection, which a
// listing of everything needs.
Result<std::string> WebDAVStorage::folderURL(const std::string& folder) const {
  std::string out = baseURL + "/";
  for (const auto& seg : base::Split(folder, "/")) {
    if (seg.empty()) continue;
    if (seg == "." || seg == "..") {
      return base::Fail(
          fmt::format("webdav: refused prefix \"{}\": \".\" and \"..\" segments are "
                      "not allowed",
                      folder));
    }
    out += base::EscapeRFC3986(seg) + "/";
  }
  return out;
}

// A large body can rightly take longer than the fixed timeout set in the constructor, so transfers
// trade that timeout for a limit on stalling.
base::HttpClient WebDAVStorage::transferClient() const {
  return client.WithTimeout(std::chrono::milliseconds(0)).WithStallLimit(stallLimit);
}

Result<base::HttpResponse> WebDAVStorage::doRequestWith(const base::HttpClient& with,
                                                        const Context& ctx,
                                                        const Request& req) const {
  // Checked before the Authorization header is built, so a refused base address gets no request
  // and no login. Callers that check earlier do so to fail before other work.
  if (auto err = ensureSecure(); err) return base::Fail(err);
  base::HttpRequest hr;
  hr.method = req.method;
  hr.url = req.url;
  hr.headers.emplace_back("Authorization",
                          "Basic " + base::Base64Encode(username + ":" + password));
  for (const auto& h : req.headers) hr.headers.push_back(h);
  if (req.body != nullptr) {
    hr.body = *req.body;
  } else if (req.body_reader != nullptr) {
    hr.body_reader = req.body_reader;
    hr.body_length = req.body_length;
  }
  if (req.sink != nullptr) {
    base::Writer* sink = req.sink;
    // The sink gets the body of a 200 or 206 reply and no other, so the text of an error page does
    // not end up in the caller's data.
    hr.body_writer = [sink](const base::HttpResponse& head) -> base::Writer* {
      return head.status == 200 || head.status == 206 ? sink : nullptr;
    };
  }
  return with.Do(ctx, hr);
}

// Creates the parents first, since MKCOL fails with 409 when the parent is missing: "a/b/c" sends
// MKCOL for "a/", "a/b/" and "a/b/c/". Errors from the parents are dropped; a request that gets no
// reply for the folder itself is returned.
Error WebDAVStorage::mkdirAll(const Context& ctx, const std::string& folder) const {
  std::string f = StripSlashes(folder);
  if (f.empty() || f == ".") return Error();
  if (auto pos = f.rfind('/'); pos != std::string::npos) {
    (void)mkdirAll(ctx, f.substr(0, pos));
  }
  auto addr = folderURL(f);
  if (!addr) return addr.error();
  // Every status is fine: an existing folder answers with an error status.
  auto res = doRequestWith(client, ctx, Request("MKCOL", *addr));
  if (!res) return res.error();
  return Error();
}

Error WebDAVStorage::Upload(const Context& ctx, const std::string& key, base::Reader& r) {
  if (auto err = ensureSecure(); err) return err;
  auto addr = url(key);
  if (!addr) return addr.error();
  // The folders must exist before the PUT, which a WebDAV server refuses with 409 otherwise. For
  // "a/b/full.bak" that is "a/b"; a key without a slash needs none.
  std::string k = StripSlashes(key);
  if (auto pos = k.rfind('/'); pos != std::string::npos) {
    if (auto err = mkdirAll(ctx, k.substr(0, pos)); err) return base::Wrap("webdav mkdir", err);
  }
  Request req("PUT", *addr);
  req.body_reader = &r;
  // A negative length means the stream does not tell how much it holds.
  req.body_length = base::RemainingLength(r);
  auto res = doRequestWith(transferClient(), ctx, req);
  if (!res) return res.error();
  if (res->status != 200 && res->status != 201 && res->status != 204) {
    return Error::New(fmt::format("webdav upload failed: {} {}", res->status, res->body));
  }
  return Error();
}

Error WebDAVStorage::Download(const Context& ctx, const std::string& key, base::Writer& w) {
  if (auto err = ensureSecure(); err) return err;
  auto addr = url(key);
  if (!addr) return addr.error();
  Request req("GET", *addr);
  req.sink = &w;
  auto res = doRequestWith(transferClient(), ctx, req);
  if (!res) return res.error();
  if (res->status != 200) return Error::New(fmt::format("webdav download failed: {}", res->status));
  return Error();
}

Error WebDAVStorage::Delete(const Context& ctx, const std::string& key) {
  if (auto err = ensureSecure(); err) return err;
  auto addr = url(key);
  if (!addr) return addr.error();
  auto res = doRequestWith(client, ctx, Request("DELETE", *addr));
  if (!res) return res.error();
  // A missing object answers 404 and is reported as a failure here, unlike in DiscardResumable.
  if (res->status != 200 && res->status != 204) {
    return Error::New(fmt::format("webdav delete failed: {} {}", res->status, res->body));
  }
  return Error();
}

Error WebDAVStorage::Ping(const Context& ctx) {
  auto res = doRequestWith(client, ctx, Request("OPTIONS", baseURL + "/"));
  if (!res) return res.error();
  // Redirects and other statuses below 400 count as reachable; a refused login (401) fails the
  // ping.
  if (res->status >= 400) return Error::New(fmt::format("webdav ping: {}", res->status));
  return Error();
}

ListResult WebDAVStorage::List(const Context& ctx, const std::string& prefix) {
  if (auto err = ensureSecure(); err) return {{}, err};
  return listDir(ctx, StripSlashes(prefix));
}

// Lists one collection and calls itself for the collections inside it, gathering their files into
// one flat result. folder must come without outer slashes, as both callers pass it.
ListResult WebDAVStorage::listDir(const Context& ctx, const std::string& folder) const {
  ListResult out;
  auto addr = folderURL(folder);
  if (!addr) {
    out.err = addr.error();
    return out;
  }
  // req holds just a pointer to the body, so this copy has to live until the request is done.
  const std::string body(kPropfindBody);
  Request req("PROPFIND", *addr);
  // Depth 1 asks for the collection and its direct members. Servers may refuse an unlimited depth,
  // so the descent is done here.
  req.headers = {{"Depth", "1"}, {"Content-Type", "application/xml"}};
  req.body = &body;
  auto res = doRequestWith(client, ctx, req);
  if (!res) {
    out.err = res.error();
    return out;
  }
  // A collection that is not there holds nothing, as a missing folder does on a disk.
  if (res->status == 404) return out;
  if (res->status != 207 && res->status != 200) {
    out.err = Error::New(fmt::format("webdav list failed: {} {}", res->status, res->body));
    return out;
  }
  auto entries = ParseMultistatus(res->body);
  if (!entries) {
    out.err = base::Wrap("webdav parse list", entries.error());
    return out;
  }
  // The first response is the collection itself.
  for (size_t i = 1; i < entries->size(); ++i) {
    const DavEntry& e = (*entries)[i];
    // The key is built from the folder asked for and the last part of the href, so the path of the
    // base address does not leak into it: folder "db/2024" and href "/dav/db/2024/full.bak" give
    // "db/2024/full.bak".
    std::string name = LastSegment(e.href);
    if (e.IsCollection) {
      auto sub = listDir(ctx, StripSlashes(folder + "/" + name));
      // A subfolder that cannot be read fails the whole listing; callers must check err before
      // they take files as complete.
      if (sub.err) {
        out.err = sub.err;
        return out;
      }
      for (auto& f : sub.files) out.files.push_back(std::move(f));
    } else {
      std::string key = folder.ends_with('/') ? folder + name : folder + "/" + name;
      out.files.push_back({key, e.Size, e.ModTime});
    }
  }
  return out;
}

// ---- resumable uploads ----

Result<WebDAVStorage::PartHead> WebDAVStorage::headPart(const Context& ctx,
                                                        const std::string& part_url) const {
  auto res = doRequestWith(client, ctx, Request("HEAD", part_url));
  if (!res) return base::Fail(res.error());
  PartHead h;
  h.status = res->status;
  // With another status, such as 404 for a part not yet begun, length stays at its initial value
  // and the call still succeeds. Callers that must tell a missing part from an empty one look at
  // status.
  if (res->status == 200) {
    h.length = ParseInt64(res->Header("Content-Length").value_or("")).value_or(0);
    h.ranges = base::Contains(base::ToLower(res->Header("Accept-Ranges").value_or("")), "bytes");
  }
  return h;
}

Result<int64_t> WebDAVStorage::ResumableOffset(const Context& ctx, const std::string& key) {
  if (auto err = ensureSecure(); err) return base::Fail(err);
  auto addr = url(key);
  if (!addr) return base::Fail(addr.error());
  auto h = headPart(ctx, *addr + std::string(kPartSuffix));
  if (!h) return base::Fail(h.error());
  return h->length;
}

Result<std::string> WebDAVStorage::readPrefix(const Context& ctx, const std::string& part_url,
                                              int64_t length) const {
  // length must be at least 1, because the last byte of a range is inclusive: a length of 5 asks
  // for "bytes=0-4".
  LimitWriter w(static_cast<size_t>(length));
  Request req("GET", part_url);
  req.headers = {{"Range", fmt::format("bytes=0-{}", length - 1)}};
  req.sink = &w;
  auto res = doRequestWith(transferClient(), ctx, req);
  // A server that ignores Range sends the whole part with status 200. LimitWriter then breaks the
  // transfer off once it has enough, and that particular error counts as success.
  if (!res && !base::Is(res.error(), kPrefixComplete)) return base::Fail(res.error());
  if (res && res->status != 200 && res->status != 206) {
    return base::Fail(fmt::format("webdav 断点续传失败: {} {}", res->status, res->body));
  }
  // Fewer bytes than asked for would leave a gap in a part rebuilt from them, so a short answer is
  // an error.
  if (static_cast<int64_t>(w.data().size()) != length) {
    return base::Fail(
        fmt::format("webdav 断点续传失败: 已传部分只读到 {}/{} 字节", w.data().size(), length));
  }
  return std::move(w.data());
}

// Expects r to stand at byte offset of the data and returns the length of the part afterwards.
// Depending on what the server holds, the part is continued in place, rebuilt from its first
// offset bytes, or begun anew.
CountResult WebDAVStorage::UploadResumable(const Context& ctx, const std::string& key,
                                           base::Reader& r, int64_t offset) {
  if (auto err = ensureSecure(); err) return {0, err};
  auto addr = url(key);
  if (!addr) return {0, addr.error()};
  const std::string part_url = *addr + std::string(kPartSuffix);
  if (offset < 0) offset = 0;
  if (auto err = ctx.Err(); err) return {offset, err};
  std::string k = StripSlashes(key);
  if (auto pos = k.rfind('/'); pos != std::string::npos) {
    if (auto err = mkdirAll(ctx, k.substr(0, pos)); err) {
      return {0, base::Wrap("webdav mkdir", err)};
    }
  }

  // The first chunk is read before the part is looked at, because whether more data exists decides
  // if there is anything to do.
  ChunkSource src(r);
  std::string chunk;
  src.Fill(chunk, chunkSize);
  if (offset == 0) return writePart(ctx, part_url, src, 0, std::move(chunk));

  auto h = headPart(ctx, part_url);
  if (!h) return {offset, h.error()};
  const int64_t current = h->status == 200 ? h->length : 0;
  // A part shorter than the offset cannot be continued: a new part holds what the reader gives
  // from here (the caller sees a total that differs from its size and discards it).
  if (current < offset) return writePart(ctx, part_url, src, 0, std::move(chunk));
  // The part already holds everything and the reader has no more, so nothing is sent. A source
  // that failed does not pass here.
  if (chunk.empty() && src.ended && !src.err && current == offset) return {current, Error()};
  // A short part is cheaper to send again than to probe: its first offset bytes are read back
  // and the part is written anew, which also cuts a longer part to the offset.
  if (offset <= chunkSize) {
    // Reading back changes nothing on the server, so a failure can still report the current
    // length. With offset 3 and a part of 5 bytes, bytes 0 to 2 are fetched and the new chunk
    // follows them.
    auto prefix = readPrefix(ctx, part_url, offset);
    if (!prefix) return {current, prefix.error()};
    return writePart(ctx, part_url, src, 0, std::move(*prefix) + chunk);
  }
  if (current == offset && h->ranges) {
    return writePart(ctx, part_url, src, offset, std::move(chunk));
  }
  // Reached when the part is too long to read back and is either longer than offset or on a server
  // without byte ranges. The new part lacks the first offset bytes, so its total falls short of
  // the caller's size.
  return writePart(ctx, part_url, src, 0, std::move(chunk));
}

// Tests ranged writes by sending the part's own first byte to position 0, which changes nothing on
// a server that honours the range. One that ignores it cuts the part to a single byte: for a part
// of 8 bytes, HEAD then tells 1. An empty string means the range worked, a text says why it did
// not, and an error means that a request failed.
Result<std::string> WebDAVStorage::probeRangedWrite(const Context& ctx, const std::string& part_url,
                                                    char first, int64_t length) const {
  const std::string body(1, first);
  Request req("PUT", part_url);
  req.body = &body;
  req.headers = {{"Content-Range", "bytes 0-0/*"}};
  auto res = doRequestWith(client, ctx, req);
  if (!res) return base::Fail(res.error());
  const int s = res->status;
  if (s != 200 && s != 201 && s != 204 && s != 206) {
    return fmt::format("webdav 断点续传失败: {} {}", s, res->body);
  }
  auto h = headPart(ctx, part_url);
  if (!h) return base::Fail(h.error());
  if (h->status != 200 || h->length != length) {
    return std::string("webdav 断点续传失败: 服务器没有按 Content-Range 写入");
  }
  return std::string();
}

// Sends chunk and then the rest of src into the part from start on, one chunk per request. A start
// of 0 replaces the part; otherwise the caller must have seen that the part is exactly start bytes
// long. Returns the part's length, with the error if there was one.
CountResult WebDAVStorage::writePart(const Context& ctx, const std::string& part_url,
                                     ChunkSource& src, int64_t start, std::string chunk) const {
  const bool fresh = start == 0;
  int64_t pos = start;  // what the part is known to hold
  // A failure reports the part's length as the server tells it, else what is known.
  auto fail = [&](Error err) -> CountResult {
    auto h = headPart(ctx, part_url);
    if (h && h->status == 200) return {h->length, err};
    return {pos, err};
  };
  auto done = [&]() -> CountResult {
    // The bytes read before a source failure have been sent by now, so the failure is reported
    // with the length a later attempt can resume from.
    if (src.err) return fail(src.err);
    auto h = headPart(ctx, part_url);
    if (!h) return {pos, h.error()};
    return {h->status == 200 ? h->length : 0, Error()};
  };
  // A part begun here whose server does not apply ranged writes: everything goes in one PUT,
  // which makes the part the data's beginning again even where it fails half-way.
  auto whole = [&](std::string head) -> CountResult {
    Request req("PUT", part_url);
    std::optional<PrefixedReader> rest;
    // Once the source has ended, head is all the data and can go from memory; otherwise the
    // remainder is streamed behind it.
    if (src.ended) {
      req.body = &head;
    } else {
      rest.emplace(std::move(head), src);
      req.body_reader = &*rest;
    }
    auto res = doRequestWith(transferClient(), ctx, req);
    // A broken source also makes the request fail, so its own error is preferred as the real
    // cause.
    if (!res) return fail(src.err ? src.err : res.error());
    if (res->status != 200 && res->status != 201 && res->status != 204) {
      return fail(Error::New(fmt::format("webdav upload failed: {} {}", res->status, res->body)));
    }
    return done();
  };

  std::string held;  // a fresh part's bytes, kept until a ranged write is seen to work
  bool ranges_proven = false;
  for (;;) {
    if (auto err = ctx.Err(); err) return fail(err);
    const int64_t len = static_cast<int64_t>(chunk.size());
    if (pos == 0) {
      // The first write of a new part is an ordinary PUT (even an empty one).
      Request req("PUT", part_url);
      req.body = &chunk;
      auto res = doRequestWith(transferClient(), ctx, req);
      if (!res) return fail(res.error());
      if (res->status != 200 && res->status != 201 && res->status != 204) {
        return fail(Error::New(fmt::format("webdav upload failed: {} {}", res->status, res->body)));
      }
      pos = len;
      // Needed only if a second write follows: whole can then start over from byte 0, although the
      // reader cannot be rewound.
      if (!src.ended) held = chunk;
    } else if (len > 0) {
      if (!ranges_proven) {
        // Before the first ranged write the server must say it has byte ranges, hold what the
        // part should hold, and show that a range lands where it is aimed. Some servers take
        // a ranged PUT for the whole resource, which would leave the part holding later bytes
        // at its start; the probe leaves at worst the part's first byte.
        // (A continuation's caller has checked the first two already.)
        if (fresh) {
          auto h = headPart(ctx, part_url);
          if (!h) return fail(h.error());
          if (h->status != 200 || !h->ranges || h->length != pos ||
              held.size() != static_cast<size_t>(pos)) {
            return whole(held + chunk);
          }
        }
        // A fresh part still has its first byte in memory. A continuation holds nothing, so the
        // byte is fetched from the server.
        std::string first = held.substr(0, 1);
        if (first.empty()) {
          auto prefix = readPrefix(ctx, part_url, 1);
          if (!prefix) return fail(prefix.error());
          first = std::move(*prefix);
        }
        auto why = probeRangedWrite(ctx, part_url, first[0], pos);
        if (!why) return fail(why.error());
        if (!why->empty()) {
          // Falling back to one PUT needs the data from byte 0, which a continuation does not
          // have; it has to stop with the reason.
          if (fresh) return whole(held + chunk);
          return fail(Error::New(*why));
        }
      }
      Request req("PUT", part_url);
      req.body = &chunk;
      req.headers = {{"Content-Range", fmt::format("bytes {}-{}/*", pos, pos + len - 1)}};
      auto res = doRequestWith(transferClient(), ctx, req);
      if (!res) return fail(res.error());
      const int s = res->status;
      if (s != 200 && s != 201 && s != 204 && s != 206) {
        if (fresh && !ranges_proven) return whole(held + chunk);
        return fail(Error::New(fmt::format("webdav 断点续传失败: {} {}", s, res->body)));
      }
      if (!ranges_proven) {
        // The probe passed, yet the length still shows a write that went elsewhere: the part
        // is no longer the data's beginning and must not be continued.
        auto h = headPart(ctx, part_url);
        if (!h) return fail(h.error());
        // After 4 bytes written at 8 the part must be 12 long. This is checked for the first
        // ranged write; later ones rely on it.
        if (h->status != 200 || h->length != pos + len) {
          (void)doRequestWith(client, ctx, Request("DELETE", part_url));
          return {0, Error::New("webdav 断点续传失败: 服务器没有按 Content-Range 写入")};
        }
        // From here on the fallback to one PUT is closed, so the held copy can be released.
        ranges_proven = true;
        held.clear();
      }
      pos += len;
    }
    if (src.ended) return done();
    chunk.clear();
    src.Fill(chunk, chunkSize);
    // Data that ends exactly on a chunk boundary shows its end only in this extra read, which
    // brings no bytes to write.
    if (chunk.empty() && src.ended) return done();
  }
}

Error WebDAVStorage::CommitResumable(const Context& ctx, const std::string& key) {
  if (auto err = ensureSecure(); err) return err;
  auto addr = url(key);
  if (!addr) return addr.error();
  Request req("MOVE", *addr + std::string(kPartSuffix));
  // "Overwrite: T" lets the part replace an object already stored under the key. Destination takes
  // the full address, built by url like the source.
  req.headers = {{"Destination", *addr}, {"Overwrite", "T"}};
  auto res = doRequestWith(client, ctx, req);
  if (!res) return res.error();
  if (res->status != 201 && res->status != 200 && res->status != 204) {
    return Error::New(fmt::format("webdav 提交临时文件失败: {} {}", res->status, res->body));
  }
  return Error();
}

Error WebDAVStorage::DiscardResumable(const Context& ctx, const std::string& key) {
  if (auto err = ensureSecure(); err) return err;
  auto addr = url(key);
  if (!addr) return addr.error();
  auto res = doRequestWith(client, ctx, Request("DELETE", *addr + std::string(kPartSuffix)));
  if (!res) return res.error();
  // A part that is already gone counts as discarded, so the call can be repeated.
  if (res->status != 404 && res->status != 200 && res->status != 204) {
    return Error::New(fmt::format("webdav 清理临时文件失败: {}", res->status));
  }
  return Error();
}

// Walks the whole listing below prefix and deletes the parts not modified after cutoff. A part
// whose time the server did not give in a readable form has the zero time and is deleted as well.
CountResult WebDAVStorage::PruneStaleParts(const Context& ctx, const std::string& prefix,
                                           base::Time cutoff) {
  CountResult out;
  auto listed = List(ctx, prefix);
  if (listed.err) {
    out.err = listed.err;
    return out;
  }
  for (const auto& f : listed.files) {
    if (!f.Key.ends_with(kPartSuffix)) continue;
    if (!f.ModTime.IsZero() && f.ModTime.After(cutoff)) continue;
    // DiscardResumable adds the suffix itself, so it must be given the object's key and not the
    // part's.
    std::string object_key = f.Key.substr(0, f.Key.size() - kPartSuffix.size());
    // A part that cannot be deleted is left out of the count and does not stop the others.
    if (!DiscardResumable(ctx, object_key)) ++out.n;
  }
  return out;
}

}  // namespace brennix::storage::webdav
