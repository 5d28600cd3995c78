/*
 * Finds a newer release on the configured update server and downloads it into a private folder,
 * returning its path only once its SHA-256 and RSA signature have been checked. Check sends the
 * client's details, reads the JSON reply and drops a target that is not newer or lacks a digest or
 * signature address; CheckOnly turns that outcome into an UpdateResult. Download applies the
 * version, digest and address rules again to the release it is given, hashes the file while
 * writing it, and then has the signature of that digest verified. Requests of both kinds pass
 * through get, which checks redirect targets and reports an HTTP client that could not be set up
 * in New.
 */
#include "internal/updater/updater.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include "internal/base/http_redirect.h"
#include "internal/base/json_fields.h"
#include "internal/base/json_parse.h"
#include "internal/base/strings.h"
#include "internal/client/client.h"
#include "internal/logger/logger.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/updater/update_key.h"
#include "pkg/hash/hash.h"

namespace brennix::updater {

const char kUpdatePublicKeyPEM[] = BRENNIX_UPDATE_PUBLIC_KEY_PEM;

namespace {

using base::Fail;
using json = nlohmann::json;

constexpr int kMaxRedirects = 4;
// An RSA signature is small: 256 bytes for a 2048-bit key, 344 characters in Base64. The cap
// leaves ample room and bounds the memory a server can make the client use.
constexpr size_t kMaxSignatureBytes = 16384;
constexpr char kDefaultFileName[] = "brennix-update.exe";

// Go's %q for the texts shown here.
std::string Quote(std::string_view s) { return fmt::format("{:?}", s); }

bool IsSuccess(int status) { return status >= 200 && status <= 299; }

// Alternative names for one value (url and download_url, sha256 and checksum_sha256) land in
// separate fields here; ReleaseInfo::Normalize merges them afterwards. The field reader holds a
// pointer to err, so the reads return nothing and a failure shows only in the value returned at
// the end.
Error DecodeRelease(const json& v, ReleaseInfo& r) {
  if (Error err = base::JsonExpectObject(v, "ReleaseInfo")) return err;
  Error err;
  base::JsonFields f(v, "ReleaseInfo", &err);
  f.Text("version", r.Version);
  f.Text("url", r.URL);
  f.Text("download_url", r.DownloadURL);
  f.Text("sha256", r.SHA256);
  f.Text("checksum_sha256", r.Checksum);
  f.Text("release_date", r.ReleaseDate);
  f.Text("changelog", r.Changelog);
  f.Text("release_notes", r.ReleaseNotes);
  f.Flag("force_update", r.ForceUpdate);
  f.Flag("force", r.Force);
  f.Flag("has_update", r.HasUpdate);
  f.Text("signature_url", r.SignatureURL);
  f.Integer("file_size", r.FileSize);
  f.Text("min_client_version", r.MinClientVersion);
  return err;
}

// Keeps the first bytes of a body; past the cap it ends the transfer, since nothing after it is
// ever read.
class CappedWriter : public base::Writer {
 public:
  explicit CappedWriter(size_t cap) : cap_(cap) {}
  // One shared error object, so that a caller can recognise the cap with base::Is and tell it from
  // a failed transfer.
  static const Error& Full() {
    static const Error full = Error::New("body cap reached");
    return full;
  }
  // data_ stays within cap_, so the subtraction cannot wrap. With a cap of 16384 and 16000 bytes
  // held, a piece of 1000 adds 384 and returns Full; a piece that fits exactly returns no error.
  base::IoResult Write(std::span<const char> buf) override {
    size_t take = std::min(buf.size(), cap_ - data_.size());
    data_.append(buf.data(), take);
    return take < buf.size() ? base::IoResult{take, Full()} : base::IoResult{take, Error()};
  }
  std::string& data() { return data_; }

 private:
  size_t cap_;
  std::string data_;
};

// Writes every piece into the file and into the digest in one pass.
class HashingFileWriter : public base::Writer {
 public:
  // Keeps references only: the file and the digest must outlive the writer.
  HashingFileWriter(platform::File& file, hash::Sha256Stream& sum) : file_(file), sum_(sum) {}
  base::IoResult Write(std::span<const char> buf) override {
    auto r = file_.Write(buf);
    // Hashes just the bytes the file accepted, so after a short write the digest still matches
    // what was written.
    if (r.n > 0) sum_.Write(buf.first(r.n));
    return r;
  }

 private:
  platform::File& file_;
  hash::Sha256Stream& sum_;
};

// Reports every piece as fully written, so the body of a failed reply is read to its end without
// reaching the caller's file or buffer.
class DiscardWriter : public base::Writer {
 public:
  base::IoResult Write(std::span<const char> buf) override { return {buf.size(), Error()}; }
};

// The last element of an address's path, unescaped; empty without one.
std::string LastPathElement(std::string_view address) {
  size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = address.substr(scheme + 3);
  size_t path_at = rest.find_first_of("/?#");
  if (path_at == std::string_view::npos || rest[path_at] != '/') return "";
  std::string_view path = rest.substr(path_at);
  path = path.substr(0, path.find_first_of("?#"));
  // Unescaping comes before the split, so an escaped slash separates too: "/dl/a%2Fb.exe" becomes
  // "/dl/a/b.exe" and yields "b.exe".
  auto unescaped = base::PathUnescape(path);
  if (!unescaped) return "";
  std::string p = base::TrimRight(*unescaped, "/");
  if (p.empty()) return "";
  return p.substr(p.rfind('/') + 1);
}

}  // namespace

// ---- Records ---------------------------------------------------------------------------------

void ReleaseInfo::Normalize() {
  // The alternative fields only fill gaps; when both are sent, the first name wins. Running this
  // twice changes nothing, so Check, Download and releaseFileName can each call it.
  if (URL.empty()) URL = DownloadURL;
  if (SHA256.empty()) SHA256 = Checksum;
  if (Changelog.empty()) Changelog = ReleaseNotes;
  if (Force) ForceUpdate = true;
}

void UpdateResult::CopyRelease(const ReleaseInfo& r) {
  // Expects a normalized release: the alternative fields, such as DownloadURL or Checksum, are not
  // looked at here.
  HasUpdate = true;
  NewVersion = r.Version;
  Changelog = r.Changelog;
  DownloadURL = r.URL;
  SHA256 = r.SHA256;
  SignatureURL = r.SignatureURL;
  ForceUpdate = r.ForceUpdate;
  FileSize = r.FileSize;
}

nlohmann::ordered_json UpdateResult::ToJSON() const {
  // The ordered type keeps keys in the order they are added. The first four are written in every
  // case; the others are left out when empty, false or zero.
  nlohmann::ordered_json j;
  j["updated"] = Updated;
  j["has_update"] = HasUpdate;
  j["old_version"] = OldVersion;
  j["new_version"] = NewVersion;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("changelog", Changelog);
  text("download_url", DownloadURL);
  text("sha256", SHA256);
  text("signature_url", SignatureURL);
  if (ForceUpdate) j["force_update"] = true;
  if (FileSize != 0) j["file_size"] = FileSize;
  text("backup_path", BackupPath);
  text("rollback_hint", RollbackHint);
  text("error", Error);
  return j;
}

// ---- Versions, addresses, names ----------------------------------------------------------------

std::string normalizeVersion(std::string_view text) {
  std::string v = base::TrimSpace(text);
  v = base::TrimPrefix(v, "v");
  return base::TrimPrefix(v, "V");
}

std::pair<std::vector<int64_t>, bool> parseVersionParts(std::string_view text) {
  std::string v = normalizeVersion(text);
  // Cuts off pre-release and build suffixes, so "v1.0.62-rc.1" gives {1, 0, 62} and compares equal
  // to "1.0.62".
  v = v.substr(0, v.find_first_of("-+"));
  if (v.empty()) return {{}, false};
  std::vector<int64_t> parts;
  for (const std::string& raw : base::Split(v, ".")) {
    std::string part = base::TrimSpace(raw);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // from_chars accepts a minus sign and stops quietly at the first character that is no digit,
    // so both are tested here. "1..2", "1.x" and a number too large for 64 bits make the whole
    // version unreadable.
    if (part.empty() || part[0] == '-' || ec != std::errc() || end != part.data() + part.size()) {
      return {{}, false};
    }
    parts.push_back(n);
  }
  return {parts, true};
}

// Gives -1, 0 or 1 for a below, equal to or above b. An unreadable version also gives 0, so
// callers must look at the flag before the order.
std::pair<int, bool> compareVersions(std::string_view a, std::string_view b) {
  auto [pa, ok_a] = parseVersionParts(a);
  auto [pb, ok_b] = parseVersionParts(b);
  if (!ok_a || !ok_b) return {0, false};
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    // Missing parts count as zero: "1.2" equals "1.2.0", and "1.2.1" is above "1.2".
    int64_t x = i < pa.size() ? pa[i] : 0;
    int64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return {x < y ? -1 : 1, true};
  }
  return {0, true};
}

Error validateSecureUpdateURL(std::string_view address, std::string_view label) {
  return base::ValidateSecureURL(address, label);
}

bool isLocalHTTPURL(const base::URL& url) { return base::IsLocalHTTPURL(url); }

// Accepts either letter case, but no surrounding spaces. The cast is needed because isxdigit is
// undefined for negative char values.
bool isSHA256Hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c));
         });
}

std::string safeUpdateFileName(std::string_view name) {
  std::string n = base::TrimSpace(name);
  // Keeps only what follows the last separator of either kind, so a name from the server cannot
  // lead out of the download folder: "..\..\a.exe" becomes "a.exe".
  if (size_t sep = n.find_last_of("/\\"); sep != std::string::npos) n = n.substr(sep + 1);
  // Replaces characters Windows does not allow in file names: "a:b?.exe" becomes "a-b-.exe".
  for (char& c : n) {
    if (std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) c = '-';
  }
  // "." and ".." (or any name of dots alone) name a folder, not a file to write.
  if (n.find_first_not_of('.') == std::string::npos) return kDefaultFileName;
  return n;
}

// The address is tried first, then the version: without a usable path, version "1.0.62" gives
// "brennix-1.0.62.exe". The name matters later too, since isInstallerPackage tells an installer
// from a plain program by it.
std::string releaseFileName(const ReleaseInfo* release) {
  if (!release) return kDefaultFileName;
  // Works on a copy, so the caller's record keeps its fields as received.
  ReleaseInfo r = *release;
  r.Normalize();
  if (std::string last = LastPathElement(base::TrimSpace(r.URL)); !last.empty()) {
    return safeUpdateFileName(last);
  }
  if (!base::TrimSpace(r.Version).empty()) {
    return safeUpdateFileName("brennix-" + r.Version + ".exe");
  }
  return kDefaultFileName;
}

std::string buildCheckURL(const std::string& address,
                          const std::vector<std::pair<std::string, std::string>>& values) {
  std::string_view rest = address;
  std::string fragment;
  // The fragment is cut off first, because a question mark after "#" belongs to it and starts no
  // query.
  if (size_t hash_at = rest.find('#'); hash_at != std::string_view::npos) {
    fragment = std::string(rest.substr(hash_at));
    rest = rest.substr(0, hash_at);
  }
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // The map sorts parameters by key, so their order in the configured address is not kept;
  // repeated values of one key keep theirs.
  std::map<std::string, std::vector<std::string>> params;
  for (const std::string& pair : base::Split(query, "&")) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = base::QueryUnescape(pair.substr(0, eq));
    auto value = base::QueryUnescape(eq == std::string::npos ? "" : pair.substr(eq + 1));
    // A pair with a broken escape is dropped instead of failing the whole check.
    if (key && value) params[*key].push_back(*value);
  }
  // Assigning replaces every value the address had under that key, so the client's own version or
  // channel is sent exactly once.
  for (const auto& [key, value] : values) params[key] = {value};
  std::string out(rest);
  char sep = '?';
  for (const auto& [key, list] : params) {
    for (const std::string& value : list) {
      out += sep;
      out += base::QueryEscape(key) + "=" + base::QueryEscape(value);
      sep = '&';
    }
  }
  return out + fragment;
}

Result<std::string> hashReaderSHA256(base::Reader& reader) {
  hash::Sha256Stream sum;
  // A read error returns a failure, never the digest of the part read so far.
  if (auto copied = base::Copy(sum, reader); copied.err) return Fail(copied.err);
  return sum.HexSum();
}

// ---- Signature ---------------------------------------------------------------------------------

Result<std::string> decodeSignature(std::string_view data) {
  std::string trimmed = base::TrimSpace(data);
  if (trimmed.empty()) return Fail("signature is empty");
  // The signature may be sent as Base64 text or as raw bytes; whatever does not decode is taken as
  // raw.
  if (auto decoded = base::Base64Decode(trimmed)) return *decoded;
  // Returns the untrimmed data, since a raw signature may begin or end with bytes that look like
  // white space.
  return std::string(data);
}

Result<PublicKey> PEMToPublicKey(std::string_view pem) {
  // The BIO reads straight from the caller's memory without copying it, so pem must stay valid
  // until parsing is done.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                &BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &der_len) != 1) {
    // OpenSSL queues errors per thread; clearing them keeps this failure from showing up in a
    // later, unrelated call.
    ERR_clear_error();
    return Fail("failed to parse PEM block");
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  // d2i_PUBKEY moves the pointer it is given, so it gets a copy; der must keep the start of the
  // block to be freed.
  const unsigned char* p = der;
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, der_len);
  OPENSSL_free(der);
  if (!key) {
    ERR_clear_error();
    return Fail("x509: failed to parse public key");
  }
  // Takes ownership before the type check, so the early return for a key that is not RSA frees it
  // as well.
  PublicKey owned(key, &EVP_PKEY_free);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return Fail("not RSA public key");
  return owned;
}

namespace {

// RSASSA-PKCS1-v1_5 with SHA-256 over an already computed digest: the key operation on the
// digest itself, so that it is not hashed a second time.
Error VerifyDigestSignature(const PublicKey& key, const std::string& digest,
                            const std::string& signature) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
  // Each result is compared with 1 because EVP_PKEY_verify returns 0 for a wrong signature and may
  // return a negative value for other errors; a plain truth test would accept the latter. The
  // digest must be the 32 raw bytes, not hex text.
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
            EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(digest.data()),
                            digest.size()) == 1;
  ERR_clear_error();
  return ok ? Error() : Error::New("crypto/rsa: verification error");
}

}  // namespace

// ---- Updater -----------------------------------------------------------------------------------

Updater Updater::New(std::string current_version, std::string update_url, std::string channel,
                     UpdaterOptions options) {
  Updater u;
  u.currentVersion_ = std::move(current_version);
  u.updateURL = std::move(update_url);
  u.channel = std::move(channel);
  base::HttpClientOptions http;
  http.timeout = options.timeout;
  http.extra_root_pems.push_back(client::kISRGRootX1);
  for (const auto& pem : options.extra_root_pems) http.extra_root_pems.push_back(pem);
  // New has no way to return an error, so a failed client setup is stored and get reports it on
  // first use.
  if (auto c = base::HttpClient::New(std::move(http))) {
    u.client = *c;
  } else {
    u.setup_err_ = c.error();
  }
  // Moved last, because the timeout and the extra roots are read from options above.
  u.options_ = std::move(options);
  return u;
}

void Updater::SetFingerprint(std::string_view value) { fingerprint = base::TrimSpace(value); }
void Updater::SetClientKind(std::string_view value) { clientKind = base::TrimSpace(value); }

std::string Updater::tempRoot() const {
  return options_.temp_root.empty() ? platform::TempDir() : options_.temp_root;
}

// A reply with a failure status is still returned as a response, not as an error, so callers must
// check the status themselves. The writer receives the body only for a 2xx status.
Result<base::HttpResponse> Updater::get(const Context& ctx, const std::string& url,
                                        base::Writer* writer) const {
  if (setup_err_) return Fail(setup_err_);
  base::HttpRequest request;
  request.url = url;
  DiscardWriter discard;
  request.body_writer = [&](const base::HttpResponse& head) -> base::Writer* {
    return IsSuccess(head.status) ? writer : &discard;
  };
  base::RedirectPolicy policy;
  policy.max_redirects = kMaxRedirects;
  policy.too_many = [](const base::HttpRequest& next) {
    return Error::New(fmt::format("Get \"{}\": 更新请求重定向次数过多", next.url));
  };
  // Redirect targets must pass the same check as a first address; otherwise a secure address could
  // lead on to an insecure one.
  policy.check_target = [](const std::string& target) {
    return base::Wrap(fmt::format("Get \"{}\"", target),
                      validateSecureUpdateURL(target, "重定向地址"));
  };
  return base::DoWithRedirects(client, ctx, std::move(request), policy);
}

// The flag says whether there is an update to offer. A target that is refused is no error: its
// Version is cleared, which makes the flag false, while the rest of the release is still returned.
Result<std::pair<std::optional<ReleaseInfo>, bool>> Updater::Check(const Context& ctx) const {
  std::string address = base::TrimSpace(updateURL);
  if (address.empty()) return Fail("未配置更新地址");
  auto parsed = base::ParseURL(address);
  if (!parsed) return Fail(base::Wrap("更新地址无效", parsed.error()));
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return Fail("更新地址必须以 http:// 或 https:// 开头");
  }
  // Plain HTTP is accepted only for an address that counts as local.
  if (parsed->scheme == "http" && !isLocalHTTPURL(*parsed)) return Fail("更新地址必须使用 HTTPS");

  std::vector<std::pair<std::string, std::string>> values = {
      {"version", currentVersion_}, {"channel", channel}, {"os", "windows"}, {"arch", "amd64"}};
  if (!fingerprint.empty()) values.emplace_back("fingerprint", fingerprint);
  if (!clientKind.empty()) values.emplace_back("client_kind", clientKind);

  base::StringWriter body;
  const std::string check_url = buildCheckURL(address, values);
  auto response = get(ctx, check_url, &body);
  // The request's query (version, device fingerprint) stays out of a text the user is shown:
  // the configured address names the server well enough.
  if (!response) {
    return Fail(base::WrapText(base::ReplaceAll(response.error().message(), check_url, address),
                               response.error()));
  }
  if (!IsSuccess(response->status)) {
    return Fail(fmt::format("check update failed: http {}", response->status));
  }

  auto decoded = base::ParseJson(body.str());
  if (!decoded) {
    // This error is passed on unchanged so that callers can still recognise it; other parse
    // failures get one fixed text.
    if (base::Is(decoded.error(), base::ErrJsonTooDeep)) return Fail(decoded.error());
    return Fail("invalid character in update reply: not JSON");
  }
  json reply = std::move(*decoded);
  // A bare null passes as an empty reply: the release stays blank and no update is reported.
  if (!reply.is_object() && !reply.is_null()) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go value of type checkReply",
                            reply.is_number() ? "number" : reply.type_name()));
  }
  ReleaseInfo release;
  if (reply.is_object()) {
    if (auto code = reply.find("code");
        code != reply.end() && !code->is_null() && !code->is_number_integer()) {
      return Fail("json: cannot unmarshal code into Go struct field of type int");
    }
    if (auto data = reply.find("data"); data != reply.end()) {
      if (Error err = DecodeRelease(*data, release)) return Fail(err);
    }
  }
  // Must come before the checks below, since the digest may have arrived under its alternative
  // name.
  release.Normalize();

  if (!release.Version.empty()) {
    // With 1.0.61 running, a target of "1.0.61" gives order 0 and is dropped, while "v1.0.62"
    // gives 1 and is stored as "1.0.62".
    auto [order, valid] = compareVersions(release.Version, currentVersion_);
    if (!valid) {
      logger::Warn("%s", "[UPDATER] 忽略无法识别的目标版本: " + Quote(release.Version));
      release.Version.clear();
    } else if (order <= 0) {
      logger::Warn("[UPDATER] 忽略不高于当前版本的更新目标: 目标 %s，当前 %s", release.Version,
                   currentVersion_);
      release.Version.clear();
    } else {
      release.Version = normalizeVersion(release.Version);
    }
  }
  // Download refuses a release without these, so offering one would only lead to a failed update.
  if (!release.Version.empty() &&
      (!isSHA256Hex(release.SHA256) || base::TrimSpace(release.SignatureURL).empty())) {
    logger::Warn("[UPDATER] 忽略缺少校验值或签名的更新目标: %s", release.Version);
    release.Version.clear();
  }
  if (std::string min = base::TrimSpace(release.MinClientVersion); !min.empty()) {
    auto [order, valid] = compareVersions(currentVersion_, min);
    // An unreadable minimum version is ignored. The flag is set even when no target is left, but
    // CheckOnly copies it only along with an update.
    if (valid && order < 0) {
      logger::Warn("[UPDATER] 当前版本 %s 低于最低兼容版本 %s，需要升级", currentVersion_, min);
      release.ForceUpdate = true;
    }
  }
  bool has_update = !release.Version.empty();
  return std::make_pair(std::optional<ReleaseInfo>(std::move(release)), has_update);
}

UpdateResult Updater::CheckOnly(const Context& ctx) const {
  UpdateResult result;
  result.OldVersion = currentVersion_;
  auto checked = Check(ctx);
  if (!checked) {
    result.SetError(base::Wrap("check update", checked.error()));
    return result;
  }
  // The optional can be read without a test, because Check fills it whenever it succeeds.
  if (checked->second) result.CopyRelease(*checked->first);
  return result;
}

// Takes the release by value and normalizes its own copy. On success the file and its folder are
// left to the caller; on failure both are removed.
Result<std::string> Updater::Download(const Context& ctx, ReleaseInfo release) const {
  release.Normalize();
  if (base::TrimSpace(release.Version).empty()) return Fail("缺少服务端下发的目标版本，拒绝安装");
  if (Error err = validateSecureUpdateURL(release.URL, "下载地址")) return Fail(err);
  // Checked again here because the release comes from the caller and need not have passed through
  // Check. An equal version is refused as well as a lower one.
  auto [order, valid] = compareVersions(release.Version, currentVersion_);
  if (!valid) return Fail("更新包版本号无法识别: " + Quote(release.Version));
  if (order <= 0) {
    return Fail(fmt::format("拒绝降级安装: 目标版本 {} 不高于当前版本 {}", release.Version,
                            currentVersion_));
  }
  if (base::TrimSpace(release.SHA256).empty()) return Fail("sha256 is required");
  if (!isSHA256Hex(release.SHA256)) return Fail("sha256 is invalid");
  if (base::TrimSpace(release.SignatureURL).empty()) return Fail("signature_url is required");
  if (Error err = validateSecureUpdateURL(release.SignatureURL, "签名地址")) return Fail(err);

  // A folder of our own, made fresh for this download: nobody else can have prepared it or
  // swap the file in it between the checks and the installation.
  auto dir = platform::MakePrivateTempDir(tempRoot(), "brennix_update-");
  if (!dir) return Fail(base::Wrap("创建更新下载目录失败", dir.error()));
  const std::string path = platform::JoinPath(*dir, releaseFileName(&release));
  bool keep = false;
  // Holds references, so the destructor sees the final value of keep. The file goes before its
  // folder, which must be empty to be removed. It is declared before the file object, which is
  // therefore destroyed first; Windows can refuse to delete a file that is still open.
  struct Cleanup {
    const std::string& dir;
    const std::string& path;
    const bool& keep;
    ~Cleanup() {
      if (keep) return;
      (void)platform::Remove(path);
      (void)platform::Remove(dir);
    }
  } cleanup{*dir, path, keep};

  // The file is readable and writable by its owner only, and a link at that path is not followed.
  auto file = platform::File::OpenWith(path,
                                       platform::kOpenWrite | platform::kOpenCreate |
                                           platform::kOpenTruncate | platform::kOpenNoFollow,
                                       0600);
  if (!file) return Fail(file.error());
  hash::Sha256Stream sum;
  HashingFileWriter sink(*file, sum);
  auto response = get(ctx, base::TrimSpace(release.URL), &sink);
  if (!response) return Fail(response.error());
  if (!IsSuccess(response->status)) {
    return Fail(fmt::format("download failed: http {}", response->status));
  }
  // Closed before any check so that an error reported only at closing counts, and so that the
  // returned path has no handle left open here.
  if (Error err = file->Close()) return Fail(err);
  auto got = sum.HexSum();
  if (!got) return Fail(got.error());
  // Letter case is ignored because isSHA256Hex lets upper-case digests through.
  if (!base::EqualFold(*got, release.SHA256)) {
    return Fail(fmt::format("sha256 mismatch: got {}, want {}", *got, release.SHA256));
  }
  // The digest was sent with the release, so a match shows only that the file is the one the
  // server described. The signature ties it to the holder of the private key.
  if (Error err = verifyDownloadSignature(ctx, *got, base::TrimSpace(release.SignatureURL))) {
    return Fail(err);
  }
  // Set only after the last check; any return added above this line still deletes the download.
  keep = true;
  return path;
}

Error Updater::verifyDownloadSignature(const Context& ctx, const std::string& digest_hex,
                                       const std::string& signature_url) const {
  CappedWriter capped(kMaxSignatureBytes);
  auto response = get(ctx, signature_url, &capped);
  // Reaching the cap is not a failure: the first 16384 bytes are then judged as the signature. The
  // status needs no check in that case, because get passes a body to this writer only for a 2xx
  // reply.
  if (!response && !base::Is(response.error(), CappedWriter::Full())) return response.error();
  if (response && !IsSuccess(response->status)) {
    return Error::New(fmt::format("download signature failed: http {}", response->status));
  }
  auto signature = decodeSignature(capped.data());
  if (!signature) return signature.error();
  auto key = PEMToPublicKey(options_.public_key_pem);
  if (!key) return key.error();
  // Turns the 64 hex characters into the 32 raw bytes that VerifyDigestSignature needs.
  auto digest = base::HexDecode(digest_hex);
  if (!digest) return digest.error();
  // Relies on Wrap returning no error when it is given none, so a valid signature comes out as
  // success.
  return base::Wrap("signature verify", VerifyDigestSignature(*key, *digest, *signature));
}

}  // namespace brennix::updater
