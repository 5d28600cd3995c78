#include "internal/backup/health.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>

#include "internal/backup/sidecar.h"
#include "internal/base/strings.h"

namespace brennix::backup {

namespace {

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Feeds everything written into SHA-256.
class Sha256Writer : public base::Writer {
 public:
  Sha256Writer() : md_(EVP_MD_CTX_new()) {
    ok_ = md_ && EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) == 1;
  }
  base::IoResult Write(std::span<const char> buf) override {
    if (!ok_ || EVP_DigestUpdate(md_.get(), buf.data(), buf.size()) != 1) {
      ok_ = false;
      return {0, base::Error::New("sha256: digest failed")};
    }
    return {buf.size(), base::Error()};
  }
  base::Result<std::string> Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(md_.get(), digest, &len) != 1) {
      return base::Fail("sha256: digest failed");
    }
    return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdFree> md_;
  bool ok_ = false;
};

std::string NormalizeDependencyKey(const std::string& key) {
  return base::Trim(base::ReplaceAll(base::TrimSpace(key), "\\", "/"), "/");
}

}  // namespace

std::string downloadBackupSidecarSHA256(const base::Context& ctx, storage::Storage& s,
                                        const std::string& key) {
  base::StringWriter body;
  if (auto err = s.Download(ctx, key + std::string(kSidecarSuffix), body); err) return "";
  std::string text = base::TrimSpace(body.str());
  auto cut = text.find_first_of(" \t\r\n");
  if (cut != std::string::npos && cut > 0) text.resize(cut);
  return base::ToLower(base::TrimSpace(text));
}

base::Result<std::string> downloadBackupSHA256(const base::Context& ctx, storage::Storage& s,
                                               const std::string& key) {
  Sha256Writer digest;
  if (auto err = s.Download(ctx, key, digest); err) return base::Fail(err);
  return digest.Hex();
}

BackupHealthCheck checkBackupFile(const base::Context& ctx, storage::Storage& s, base::Time now,
                                  const StorageListing& listing, bool downloadAndHash,
                                  const std::string& key, int64_t expectedSize,
                                  const std::string& expectedSHA256,
                                  const std::vector<BackupDependency>& dependencies) {
  BackupHealthCheck check;
  check.Key = key;
  check.ExpectedSize = expectedSize;
  check.ExpectedSHA256 = base::ToLower(base::TrimSpace(expectedSHA256));
  check.StorageType = s.Type();
  check.Dependencies = dependencies;
  check.CheckedAt = now;

  auto it = listing.find(key);
  if (it == listing.end()) {
    check.Status = BackupHealthMissing;
    check.Issues.push_back("backup object is missing");
    return check;
  }
  check.Size = it->second.Size;
  if (check.ExpectedSize > 0 && check.ExpectedSize != check.Size) {
    check.Issues.push_back(
        fmt::format("size mismatch: expected {}, got {}", check.ExpectedSize, check.Size));
  }
  if (check.ExpectedSHA256.empty()) check.ExpectedSHA256 = downloadBackupSidecarSHA256(ctx, s, key);

  if (downloadAndHash) {
    auto actual = downloadBackupSHA256(ctx, s, key);
    if (!actual) {
      check.Status = BackupHealthError;
      check.Issues.push_back("checksum download failed: " + actual.error().message());
      return check;
    }
    check.ActualSHA256 = *actual;
    check.ChecksumVerified = true;
  }
  if (!check.ExpectedSHA256.empty() && !check.ActualSHA256.empty() &&
      !base::EqualFold(check.ExpectedSHA256, check.ActualSHA256)) {
    check.Status = BackupHealthChecksumFailed;
    check.Issues.push_back("sha256 mismatch");
    return check;
  }
  if (!check.Issues.empty()) {
    check.Status = BackupHealthError;
    return check;
  }
  for (const auto& dep : dependencies) {
    std::string dep_key = NormalizeDependencyKey(dep.Key);
    if (dep_key.empty()) continue;
    if (listing.find(dep_key) == listing.end()) {
      check.Status = BackupHealthDependencyMissing;
      check.Issues.push_back("dependency missing: " + dep_key);
      return check;
    }
  }
  if (check.ExpectedSHA256.empty() || !check.ChecksumVerified) {
    check.Status = BackupHealthUnchecked;
  }
  return check;
}

nlohmann::ordered_json ToJSON(const BackupHealthCheck& check) {
  nlohmann::ordered_json j;
  j["key"] = check.Key;
  j["size"] = check.Size;
  j["expectedSize"] = check.ExpectedSize;
  j["actualSha256"] = check.ActualSHA256;
  j["expectedSha256"] = check.ExpectedSHA256;
  j["storageType"] = check.StorageType;
  j["status"] = check.Status;
  j["issues"] = nlohmann::ordered_json::array();
  for (const auto& issue : check.Issues) j["issues"].push_back(issue);
  j["dependencies"] = nlohmann::ordered_json::array();
  for (const auto& dep : check.Dependencies) {
    j["dependencies"].push_back(nlohmann::ordered_json{{"key", dep.Key}});
  }
  j["checkedAt"] = check.CheckedAt.FormatRFC3339Nano();
  j["checksumVerified"] = check.ChecksumVerified;
  return j;
}

}  // namespace brennix::backup
