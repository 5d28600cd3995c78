#include "internal/testfake/update_fake.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "internal/base/strings.h"
#include "pkg/hash/hash.h"

namespace brennix::testfake {

namespace {

PlatformAnswer RawAnswer(const std::string& body) {
  PlatformAnswer a;
  a.body = body;
  a.content_type = "application/octet-stream";
  return a;
}

}  // namespace

std::string PublicKeyPEM(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), key);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

UpdateSigningKey NewUpdateSigningKey() {
  std::shared_ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}),
                                &EVP_PKEY_free);
  return {key, PublicKeyPEM(key.get())};
}

const UpdateSigningKey& TestUpdateSigningKey() {
  static const UpdateSigningKey key = NewUpdateSigningKey();
  return key;
}

std::string SignUpdateDigest(const UpdateSigningKey& key, const std::string& digest_hex) {
  std::string digest = *base::HexDecode(digest_hex);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(key.key.get(), nullptr), &EVP_PKEY_CTX_free);
  EVP_PKEY_sign_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
  size_t len = 0;
  EVP_PKEY_sign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(digest.data()),
                digest.size());
  std::string sig(len, '\0');
  EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
  sig.resize(len);
  return sig;
}

std::string UpdateDigest(const std::string& data) { return base::HexEncode(hash::Sha256(data)); }

UpdateServer::UpdateServer(const std::string& version) : version_(version) {
  server.Route("GET", kCheckPath, [this](const PlatformRequest&) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      fn = on_check_;
    }
    if (fn) fn();
    PlatformAnswer a;
    a.body = nlohmann::json{{"code", 0}, {"data", Release()}}.dump();
    return a;
  });
  RouteReleaseFile(version);
  server.Route("GET", kSignaturePath, [this](const PlatformRequest&) {
    std::lock_guard lock(mu_);
    return RawAnswer(signature_);
  });
  SetPayload("release bytes of " + version + "\n");
}

void UpdateServer::RouteReleaseFile(const std::string& version) {
  server.Route("GET", "/files/brennix-" + version + ".exe", [this](const PlatformRequest&) {
    std::lock_guard lock(mu_);
    return RawAnswer(payload_);
  });
}

void UpdateServer::SetPayload(const std::string& data) {
  std::string sig =
      base::Base64Encode(SignUpdateDigest(TestUpdateSigningKey(), UpdateDigest(data))) + "\n";
  std::lock_guard lock(mu_);
  payload_ = data;
  signature_ = std::move(sig);
}

void UpdateServer::SetData(nlohmann::json data) {
  std::lock_guard lock(mu_);
  data_ = std::move(data);
  custom_data_ = true;
}

void UpdateServer::ResetData() {
  std::lock_guard lock(mu_);
  data_ = nullptr;
  custom_data_ = false;
}

void UpdateServer::EditRelease(const ReleaseEdit& edit) {
  if (edit.version) RouteReleaseFile(*edit.version);
  std::lock_guard lock(mu_);
  if (edit.version) version_ = *edit.version;
  if (edit.force_update) force_update_ = *edit.force_update;
  if (edit.changelog) changelog_ = *edit.changelog;
  data_ = nullptr;
  custom_data_ = false;
}

void UpdateServer::OnCheck(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_check_ = std::move(fn);
}

nlohmann::json UpdateServer::Release() const {
  std::lock_guard lock(mu_);
  if (custom_data_) return data_;
  nlohmann::json release = {{"version", version_},
                            {"url", server.Endpoint() + "/files/brennix-" + version_ + ".exe"},
                            {"sha256", UpdateDigest(payload_)},
                            {"signature_url", server.Endpoint() + kSignaturePath},
                            {"changelog", changelog_}};
  if (force_update_) release["force_update"] = true;
  return release;
}

}  // namespace brennix::testfake
