// The HTTP client's trust in the Windows root store. Each case puts a CA of its own into the
// machine's ROOT store and takes it out again: test programs share one wine prefix, and a CA
// no other test's server uses changes nothing for them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "internal/base/http_client.h"
#include "internal/base/tls_roots.h"
#include "internal/testutil/test_ca.h"
#include "internal/testutil/testutil.h"

namespace brennix::base {
namespace {

using ::testing::HasSubstr;

std::string PemToDer(const std::string& pem) {
  DWORD size = 0;
  if (!::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                              nullptr)) {
    return "";
  }
  std::string der(size, '\0');
  if (!::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER,
                              reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr)) {
    return "";
  }
  der.resize(size);
  return der;
}

// A certificate in the machine's ROOT store for this object's life. Each change is committed at
// once: a registry-backed store otherwise writes it only when its last reference goes.
class MachineRoot {
 public:
  // With code_signing_only the store narrows the root's usage to code signing, as the system
  // does for a root it no longer trusts for TLS servers.
  MachineRoot(std::string der, bool code_signing_only) : der_(std::move(der)) {
    HCERTSTORE store = OpenStore();
    if (store == nullptr) return;
    PCCERT_CONTEXT cert = nullptr;
    if (!::CertAddEncodedCertificateToStore(
            store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der_.data()),
            static_cast<DWORD>(der_.size()), CERT_STORE_ADD_NEW, &cert)) {
      error_ = ::GetLastError();
    } else {
      added_ = true;
      char oid[] = szOID_PKIX_KP_CODE_SIGNING;
      LPSTR oids[] = {oid};
      CERT_ENHKEY_USAGE usage{1, oids};
      if (code_signing_only && !::CertSetEnhancedKeyUsage(cert, &usage)) error_ = ::GetLastError();
      ::CertFreeCertificateContext(cert);
    }
    Commit(store);
  }
  ~MachineRoot() { Remove(); }
  MachineRoot(const MachineRoot&) = delete;
  MachineRoot& operator=(const MachineRoot&) = delete;

  // Zero once the certificate is in as asked; otherwise the system's code (access denied
  // without an administrator's rights on Windows).
  DWORD error() const { return error_; }

  void Remove() {
    if (!added_) return;
    added_ = false;
    HCERTSTORE store = OpenStore();
    if (store == nullptr) return;
    PCCERT_CONTEXT wanted = ::CertCreateCertificateContext(
        X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der_.data()),
        static_cast<DWORD>(der_.size()));
    PCCERT_CONTEXT found = wanted == nullptr
                               ? nullptr
                               : ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                              CERT_FIND_EXISTING, wanted, nullptr);
    if (found != nullptr) ::CertDeleteCertificateFromStore(found);  // frees found too
    if (wanted != nullptr) ::CertFreeCertificateContext(wanted);
    Commit(store);
  }

 private:
  HCERTSTORE OpenStore() {
    HCERTSTORE store =
        ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    if (store == nullptr) error_ = ::GetLastError();
    return store;
  }
  static void Commit(HCERTSTORE store) {
    ::CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    ::CertCloseStore(store, 0);
  }

  std::string der_;
  bool added_ = false;
  DWORD error_ = 0;
};

// An HTTPS server on 127.0.0.1 with a certificate from a CA of its own, counting the requests
// that reached it.
class RootTestServer {
 public:
  RootTestServer() {
    auto certs = testutil::MakeTestCertificates(dir_.path());
    if (!certs) {
      error_ = certs.error().message();
      return;
    }
    ca_pem_ = certs->ca_pem;
    ca_der_ = PemToDer(ca_pem_);
    server_ = std::make_unique<httplib::SSLServer>(testutil::PathText(certs->cert).c_str(),
                                                   testutil::PathText(certs->key).c_str());
    server_->Get("/hello", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content("secure", "text/plain");
    });
    int port = server_->bind_to_any_port("127.0.0.1");
    url_ = "https://127.0.0.1:" + std::to_string(port) + "/hello";
    thread_ = std::jthread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RootTestServer() {
    if (server_) {
      server_->stop();
      thread_.join();
    }
  }

  const std::string& error() const { return error_; }
  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& ca_der() const { return ca_der_; }
  int requests() const { return requests_.load(); }

  // A fresh client, which reads the store at its first connection.
  Result<HttpResponse> Get(const HttpClient& client = HttpClient()) const {
    HttpRequest req;
    req.url = url_;
    return client.Do(Context::Background(), req);
  }

 private:
  testutil::TempDir dir_;
  std::string error_, ca_pem_, ca_der_, url_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::jthread thread_;
  std::atomic<int> requests_{0};
};

bool InSystemRoots(const std::string& der) {
  auto roots = SystemRootCertificates();
  return std::find(roots.begin(), roots.end(), der) != roots.end();
}

constexpr char kNeedsAdministrator[] =
    "adding to the machine's ROOT store needs an administrator's rights";

TEST(HttpClientWindowsRoots, TrustsARootOfTheSystemStore) {
  RootTestServer server, pinned_server;
  ASSERT_EQ(server.error(), "");
  ASSERT_EQ(pinned_server.error(), "");
  ASSERT_FALSE(server.ca_der().empty());
  {
    MachineRoot root(server.ca_der(), /*code_signing_only=*/false);
    if (root.error() == ERROR_ACCESS_DENIED) GTEST_SKIP() << kNeedsAdministrator;
    ASSERT_EQ(root.error(), 0u) << "CertAddEncodedCertificateToStore";
    EXPECT_TRUE(InSystemRoots(server.ca_der()));

    auto res = server.Get();
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "secure");

    // A client that pins a root of its own (the platform client, the updater) trusts the
    // system's roots beside it.
    HttpClientOptions options;
    options.extra_root_pems = {pinned_server.ca_pem()};
    auto pinned = HttpClient::New(options);
    ASSERT_TRUE(pinned) << pinned.error().message();
    auto via_store = server.Get(*pinned);
    ASSERT_TRUE(via_store) << via_store.error().message();
    auto via_pin = pinned_server.Get(*pinned);
    ASSERT_TRUE(via_pin) << via_pin.error().message();
  }
  // Taken out of the store, the root vouches for nothing any more.
  EXPECT_FALSE(InSystemRoots(server.ca_der()));
  auto after = server.Get();
  ASSERT_FALSE(after);
  EXPECT_THAT(after.error().message(), HasSubstr("SSL certificate problem"));
}

// A root missing from the store, and one the store keeps for other uses only, are refused with
// libcurl's certificate text before any request reaches the server.
TEST(HttpClientWindowsRoots, RefusesAServerTheStoreDoesNotVouchFor) {
  struct Case {
    const char* name;
    bool in_store;  // then for code signing only
  };
  for (const Case& c :
       {Case{"not in the store", false}, Case{"in the store for code signing only", true}}) {
    SCOPED_TRACE(c.name);
    RootTestServer server;
    ASSERT_EQ(server.error(), "");
    std::optional<MachineRoot> root;
    if (c.in_store) {
      root.emplace(server.ca_der(), /*code_signing_only=*/true);
      if (root->error() == ERROR_ACCESS_DENIED) GTEST_SKIP() << kNeedsAdministrator;
      ASSERT_EQ(root->error(), 0u) << "CertAddEncodedCertificateToStore";
    }
    EXPECT_FALSE(InSystemRoots(server.ca_der()));
    auto res = server.Get();
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().message(),
                HasSubstr("SSL certificate problem: unable to get local issuer certificate"));
    EXPECT_THAT(res.error().message(), HasSubstr("Get \"https://127.0.0.1:"));
    EXPECT_EQ(server.requests(), 0);
  }
}

}  // namespace
}  // namespace brennix::base
