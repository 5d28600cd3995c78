// Updater: asks the update server for a newer release, downloads it, proves it genuine and puts
// it into effect.
//
// A release is trusted only when the SHA-256 of the downloaded bytes equals the announced digest
// and an RSA signature over that digest (fetched from a second address) verifies with the
// program's update key. Every address, redirects included, must be HTTPS or plain HTTP to this
// computer. The download lands in a private folder made for it; installation re-checks the copy
// it is about to start or move into place.
//
// An Updater is not changed by Check, CheckOnly or Download and may serve several threads; only
// one full update (Run) may run at a time.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/base/url.h"
#include "internal/service/service.h"

namespace brennix::updater {

using base::Context;
using base::Error;
using base::Result;

// The update server's release record.
struct ReleaseInfo {
  std::string Version;
  std::string URL;
  std::string DownloadURL;  // used when URL is empty
  std::string SHA256;
  std::string Checksum;  // used when SHA256 is empty
  std::string ReleaseDate;
  std::string Changelog;
  std::string ReleaseNotes;  // used when Changelog is empty
  bool ForceUpdate = false;
  bool Force = false;  // either flag makes the update urgent
  bool HasUpdate = false;
  std::string SignatureURL;
  int64_t FileSize = 0;
  std::string MinClientVersion;

  // Fills URL, SHA256 and Changelog from their alternatives and ForceUpdate from Force.
  void Normalize();
};

// What the check-only and the full update report.
struct UpdateResult {
  bool Updated = false;
  bool HasUpdate = false;
  std::string OldVersion;
  std::string NewVersion;
  std::string Changelog;
  std::string DownloadURL;
  std::string SHA256;
  std::string SignatureURL;
  bool ForceUpdate = false;
  int64_t FileSize = 0;
  std::string BackupPath;
  std::string RollbackHint;
  std::string Error;
  // The failure behind Error with its chain, for those that tell its cause; not in the JSON.
  base::Error cause;

  // Error's text and its cause.
  void SetError(base::Error err) {
    Error = err.message();
    cause = std::move(err);
  }
  // Sets HasUpdate and copies what the release announces.
  void CopyRelease(const ReleaseInfo& release);
  // "updated", "has_update", "old_version" and "new_version" always; the rest when not empty.
  nlohmann::ordered_json ToJSON() const;
};

// An RSA public key.
using PublicKey = std::shared_ptr<EVP_PKEY>;

// The built-in update key (PEM), empty when the build was given none.
extern const char kUpdatePublicKeyPEM[];

// The hint recorded after a failed installation.
inline constexpr char kRollbackHint[] =
    "更新失败时会保留当前程序备份；如启动失败，可将同目录 .bak 文件改回原程序名。";

// Set in the environment of the program an installation restarts, so that it waits for this
// process to end instead of handing over to it as a second instance would.
inline constexpr char kRestartedByUpdateEnv[] = "BRENNIX_UPDATE_RESTART";

// The system service that may run from the executable a plain installation replaces: it is
// stopped before the file is replaced and started again on the new one, so that it never keeps
// running the old image from the ".bak". Each function left empty is the service manager's.
struct ServiceControl {
  // What the manager knows of the service, for the executable about to be replaced.
  std::function<Result<service::Installed>(const std::string& exe)> query;
  // Stops it and waits until its process has ended.
  std::function<Error()> stop;
  // Starts it and waits until it runs.
  std::function<Error()> start;
};

// The service a plain installation restarts.
inline constexpr char kServiceName[] = "Brennix";

// Starts a program without waiting for it: (program path, arguments after its name).
using ProcessStarter =
    std::function<Error(const std::string& program, const std::vector<std::string>& args)>;

// Settings and seams. The defaults are the product's.
struct UpdaterOptions {
  // The key release signatures must verify with.
  std::string public_key_pem = kUpdatePublicKeyPEM;
  // Trusted besides the system roots and ISRG Root X1.
  std::vector<std::string> extra_root_pems;
  // Whole request, reading of the body included.
  std::chrono::milliseconds timeout{60000};
  // Where the private download and staging folders go; empty: the system's temporary folder.
  std::string temp_root;
  // The executable a plain installation replaces; empty: the running one.
  std::string executable_path;
  // The arguments the new executable is started with; unset: this process's own.
  std::optional<std::vector<std::string>> restart_args;
  // Starts the new executable; unset: platform::StartProcess.
  ProcessStarter start_process;
  // The service restarted around a plain installation, and the seams to it.
  std::string service_name = kServiceName;
  ServiceControl service;
  // Starts an installer elevated; unset: platform::StartElevated in the file's folder.
  std::function<Error(const std::string& path)> start_installer;
  // Called with the staged copy after it was written and before it is checked again.
  std::function<void(const std::string& staged_path)> after_stage_copy;
};

class Updater {
 public:
  static Updater New(std::string current_version, std::string update_url, std::string channel,
                     UpdaterOptions options = {});

  void SetFingerprint(std::string_view value);
  void SetClientKind(std::string_view value);

  // The newest acceptable release (a release without a higher version, a digest or a signature
  // address counts as none) and whether it is an update.
  Result<std::pair<std::optional<ReleaseInfo>, bool>> Check(const Context& ctx) const;
  UpdateResult CheckOnly(const Context& ctx) const;
  // Downloads and verifies the release; the path of the verified file.
  Result<std::string> Download(const Context& ctx, ReleaseInfo release) const;
  // Check, download and install.
  UpdateResult Run(const Context& ctx) const;
  // Installs a downloaded file that must still have the digest expected_sha256: (backup path
  // or empty, error); the backup path comes with a failure too.
  std::pair<std::string, Error> ApplyVerified(const std::string& path,
                                              const std::string& expected_sha256) const;
  // Installs a file without a digest to check it against: (backup path or empty, error).
  std::pair<std::string, Error> Apply(const std::string& path) const;

  Error verifyDownloadSignature(const Context& ctx, const std::string& digest_hex,
                                const std::string& signature_url) const;
  // (staged path, staged flag).
  Result<std::pair<std::string, bool>> stageVerifiedInstaller(const std::string& path,
                                                              const std::string& expected) const;
  Error startInstaller(const std::string& path) const;

  const std::string& currentVersion() const { return currentVersion_; }

 private:
  Updater() = default;
  // GET through the redirect rule; the body goes to writer when the status is 2xx.
  Result<base::HttpResponse> get(const Context& ctx, const std::string& url,
                                 base::Writer* writer) const;
  std::string tempRoot() const;
  // options_.service with the service manager's functions where it has none.
  ServiceControl serviceControl() const;
  // The plain route: a checked copy beside the executable moved into its place, the old one
  // kept as ".bak", the service running from it restarted on the new one, the new program
  // started (expected empty: the copy is not checked).
  std::pair<std::string, Error> replaceExecutable(const std::string& path,
                                                  const std::string& expected) const;

  std::string currentVersion_;
  std::string updateURL;
  std::string channel;
  std::string fingerprint;
  std::string clientKind;
  base::HttpClient client;
  Error setup_err_;  // an extra root that did not parse
  UpdaterOptions options_;
};

// Signature and key.
Result<std::string> decodeSignature(std::string_view data);
Result<PublicKey> PEMToPublicKey(std::string_view pem);

// Versions.
std::pair<int, bool> compareVersions(std::string_view a, std::string_view b);
std::pair<std::vector<int64_t>, bool> parseVersionParts(std::string_view text);
std::string normalizeVersion(std::string_view text);

// Addresses and digests.
Error validateSecureUpdateURL(std::string_view address, std::string_view label);
bool isLocalHTTPURL(const base::URL& url);
bool isSHA256Hex(std::string_view text);

// File names.
std::string releaseFileName(const ReleaseInfo* release);
std::string safeUpdateFileName(std::string_view name);

Result<std::string> hashReaderSHA256(base::Reader& reader);

// Installation helpers.
bool isInstallerPackage(const std::string& path);
// The icacls arguments that leave full control of folder, inherited by what it holds, to the
// user sid, the local system account and the administrators group only.
std::vector<std::string> hardenStagedDirArgs(const std::string& folder, const std::string& sid);
// A SID in its text form "S-<revision>-<authority>-<sub>-...", the authority in hexadecimal
// ("0x" and twelve digits) when it does not fit 32 bits, as the system writes it.
std::string formatSID(int revision, uint64_t authority, const std::vector<uint32_t>& subs);
// Makes the staging folder private to the caller (here: 0700 and owned by the caller, refusing
// a folder that someone else made).
Error hardenStagedDir(const std::string& folder);

// The update-check address with the query values set (replacing same-named ones, keys sorted).
std::string buildCheckURL(const std::string& address,
                          const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace brennix::updater
