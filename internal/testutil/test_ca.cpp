#include "internal/testutil/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

#include "internal/testutil/testutil.h"

namespace brennix::testutil {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

CertPtr MakeCert(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                 long serial, bool is_ca, const std::string& alt_names = "") {
  CertPtr cert(X509_new(), &X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (is_ca) {
    ok = AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         AddExt(cert.get(), signer, NID_subject_alt_name,
                ("IP:127.0.0.1,DNS:localhost" + alt_names).c_str()) &&
         AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  if (!ok || X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) {
    return CertPtr(nullptr, &X509_free);
  }
  return cert;
}

std::string ToPem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Through memory rather than a FILE*, which OpenSSL cannot take from another C runtime.
bool WritePem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  bool ok = cert ? PEM_write_bio_X509(bio.get(), cert) == 1
                 : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                            nullptr) == 1;
  if (!ok) return false;
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  try {
    WriteFile(path, std::string(data, static_cast<size_t>(n)));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

base::Result<TestCertificates> MakeTestCertificates(
    const std::filesystem::path& dir, const std::vector<std::string>& extra_dns_names) {
  std::string alt_names;
  for (const auto& name : extra_dns_names) alt_names += ",DNS:" + name;
  KeyPtr ca_key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  KeyPtr leaf_key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!ca_key || !leaf_key) return base::Fail("test ca: key generation failed");
  CertPtr ca = MakeCert("brennix test CA", ca_key.get(), nullptr, nullptr, 1, true);
  if (!ca) return base::Fail("test ca: CA certificate failed");
  CertPtr leaf = MakeCert("127.0.0.1", leaf_key.get(), ca.get(), ca_key.get(), 2, false, alt_names);
  if (!leaf) return base::Fail("test ca: server certificate failed");

  TestCertificates out;
  out.ca_pem = ToPem(ca.get());
  out.cert = dir / "server.pem";
  out.key = dir / "server.key";
  if (!WritePem(out.cert, leaf.get(), nullptr) || !WritePem(out.key, nullptr, leaf_key.get())) {
    return base::Fail("test ca: cannot write server files");
  }
  return out;
}

}  // namespace brennix::testutil
