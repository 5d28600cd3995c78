// The update server for tests: a release signing key made per test binary, signatures as the
// release tooling makes them, and an in-process server (over FakePlatformServer) with the check
// route, one release file and its signature.
//
//   testfake::UpdateServer server;                  // release 1.0.62, correctly signed
//   options.public_key_pem = testfake::UpdateSigningKeyPEM();
//   config: updater.update_url = server.CheckURL()
#pragma once

#include <openssl/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "internal/testfake/platform_fake.h"

namespace brennix::testfake {

struct UpdateSigningKey {
  std::shared_ptr<EVP_PKEY> key;
  std::string public_pem;  // X.509 SubjectPublicKeyInfo
};

// The public half of key as a PEM block (X.509 SubjectPublicKeyInfo).
std::string PublicKeyPEM(EVP_PKEY* key);
// A fresh 2048-bit RSA key pair.
UpdateSigningKey NewUpdateSigningKey();
// The key of this test binary (made once), and its public half.
const UpdateSigningKey& TestUpdateSigningKey();
inline const std::string& UpdateSigningKeyPEM() { return TestUpdateSigningKey().public_pem; }

// RSASSA-PKCS1-v1_5 with SHA-256 over the 32 digest bytes themselves (not hashed again).
std::string SignUpdateDigest(const UpdateSigningKey& key, const std::string& digest_hex);

// Lower-case hexadecimal SHA-256 of data.
std::string UpdateDigest(const std::string& data);

class UpdateServer {
 public:
  static constexpr char kCheckPath[] = "/v1/updates/check";
  static constexpr char kSignaturePath[] = "/files/release.sig";

  // Offers release `version` (the file "/files/brennix-<version>.exe") signed with the test key.
  explicit UpdateServer(const std::string& version = "1.0.62");

  // The release file's bytes; the signature follows them.
  void SetPayload(const std::string& data);
  // The `data` of the check's reply, replacing the release record.
  void SetData(nlohmann::json data);
  // The release record is the check's `data` again, in place of what SetData gave.
  void ResetData();
  // Edits fields of the release record and makes it the check's `data` again. A new version
  // serves its release file under its own name.
  struct ReleaseEdit {
    std::optional<std::string> version;
    std::optional<bool> force_update;
    std::optional<std::string> changelog;
  };
  void EditRelease(const ReleaseEdit& edit);
  // Called on the server thread at each check, before it answers.
  void OnCheck(std::function<void()> fn);

  std::string CheckURL() const { return server.Endpoint() + kCheckPath; }
  int Checks() const { return static_cast<int>(server.Requests(kCheckPath).size()); }
  // The release record the server offers.
  nlohmann::json Release() const;

  FakePlatformServer server;

 private:
  // Serves the release file of version at its own path.
  void RouteReleaseFile(const std::string& version);

  mutable std::mutex mu_;
  std::string version_;
  bool force_update_ = false;
  std::string changelog_ = "fixes";
  std::string payload_;
  std::string signature_;
  nlohmann::json data_;
  bool custom_data_ = false;
  std::function<void()> on_check_;
};

}  // namespace brennix::testfake
