#include "internal/client/fingerprint.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "internal/base/strings.h"
#include "internal/platform/process.h"
#include "internal/testutil/testutil.h"
#include "pkg/hash/hash.h"

namespace brennix::client {
namespace {

namespace fs = std::filesystem;

// Identifiers given by the test; nullopt fails the way a missing tool does.
class FakeIdentity : public platform::HardwareIdentity {
 public:
  FakeIdentity(std::optional<std::string> uuid, std::optional<std::string> serial,
               std::optional<std::string> mac)
      : uuid_(std::move(uuid)), serial_(std::move(serial)), mac_(std::move(mac)) {}
  Result<std::string> MachineUUID() const override { return Get(uuid_); }
  Result<std::string> DiskSerial() const override { return Get(serial_); }
  Result<std::string> MACAddress() const override { return Get(mac_); }

 private:
  static Result<std::string> Get(const std::optional<std::string>& v) {
    if (!v) return base::Fail("executable file not found in $PATH");
    return *v;
  }
  std::optional<std::string> uuid_, serial_, mac_;
};

TEST(FingerprintTest, JoinsAvailableIdentifiersInOrder) {
  struct Case {
    FakeIdentity identity;
    std::string joined;
  };
  const Case cases[] = {
      {{"UUID-1", "SER-1", "00-15-5D-01-02-03"}, "UUID-1|SER-1|00-15-5D-01-02-03"},
      // wmic missing: UUID and serial drop out, leaving no empty places.
      {{std::nullopt, std::nullopt, "00-15-5D-01-02-03"}, "00-15-5D-01-02-03"},
      {{"UUID-1", std::nullopt, "00-15-5D-01-02-03"}, "UUID-1|00-15-5D-01-02-03"},
      // An empty "UUID=" is found, so it keeps its (empty) place.
      {{"", "SER-1", "00-15-5D-01-02-03"}, "|SER-1|00-15-5D-01-02-03"},
      {{"UUID-1", "SER-1", std::nullopt}, "UUID-1|SER-1"},
  };
  for (const auto& c : cases) {
    auto fp = GetMachineFingerprintFrom(c.identity);
    ASSERT_TRUE(fp) << c.joined;
    EXPECT_EQ(*fp, base::HexEncode(hash::Sha256(c.joined))) << c.joined;
    EXPECT_EQ(fp->size(), 64u);
  }
  auto none = GetMachineFingerprintFrom(FakeIdentity{std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no hardware identifiers available");
}

void Put(const fs::path& path, const std::string& data, fs::perms mode = fs::perms(0444)) {
  testutil::WriteFileWithMode(path, data, mode);
}

// A machine whose first disk keeps its serial number root-only (as /sys/class/dmi/id's
// product_uuid is): counting it would give root another identity than the desktop user.
void MakeTree(const fs::path& root) {
  Put(root / "etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  fs::create_directories(root / "sys/block/nvme0n1/device");
  Put(root / "sys/block/nvme0n1/device/serial", "PRIVATE", fs::perms(0400));
  fs::create_directories(root / "sys/block/sda/device");
  Put(root / "sys/block/sda/device/serial", "WD-WCC4N1234567\n");
  fs::create_directories(root / "sys/class/net/eth0/device");
  Put(root / "sys/class/net/eth0/address", "52:54:00:ab:cd:ef\n");
  Put(root / "sys/class/net/lo/address", "00:00:00:00:00:00\n");
  // Every directory must be searchable by the unprivileged run.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory()) fs::permissions(entry.path(), fs::perms(0755));
  }
  fs::permissions(root, fs::perms(0755));
}

#if defined(_WIN32)
// This machine's identity through wmic and getmac: 64 hexadecimal characters from what they
// print. Under wine both print nothing, so every identifier is left out and the identity fails
// the documented way (the backend then goes on with "unknown").
TEST(FingerprintTest, ThisMachineThroughTheWindowsTools) {
  auto fp = GetMachineFingerprint();
  if (platform::RunningUnderWine()) {
    ASSERT_FALSE(fp.has_value());
    EXPECT_EQ(fp.error().message(), "no hardware identifiers available");
    EXPECT_FALSE(getWindowsUUID().has_value());
    EXPECT_FALSE(getMACAddress().has_value());
    return;
  }
  ASSERT_TRUE(fp.has_value()) << fp.error().message();
  EXPECT_EQ(fp->size(), 64u);
  EXPECT_EQ(*fp, base::ToLower(*fp));
  EXPECT_EQ(GetMachineFingerprint().value_or(""), *fp) << "the same machine, the same identity";
}
#endif

TEST(FingerprintTest, DigestOfFixedTree) {
  testutil::TempDir root;
  MakeTree(root.path());
  auto fp = GetMachineFingerprintFrom(*platform::NewHardwareIdentityAt(root.str()));
  ASSERT_TRUE(fp) << fp.error().message();
  // sha256("0123456789abcdef0123456789abcdef|WD-WCC4N1234567|52-54-00-AB-CD-EF")
  EXPECT_EQ(*fp, "895160fbeedca95b6d037bd2ea434f5a44a1ed96b48f1fa952d4311d4aeb2a80");

  testutil::TempDir empty;
  auto none = GetMachineFingerprintFrom(*platform::NewHardwareIdentityAt(empty.str()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no hardware identifiers available");
}

std::string Probe(const std::string& root, bool unprivileged) {
  platform::Command cmd;
  if (unprivileged) {
    cmd.program = "setpriv";
    cmd.args = {"--reuid=65534", "--regid=65534", "--clear-groups", BRENNIX_FINGERPRINT_PROBE,
                root};
  } else {
    cmd.program = BRENNIX_FINGERPRINT_PROBE;
    cmd.args = {root};
  }
  cmd.combine_output = true;
  auto r = platform::RunProcess(base::Context::Background(), cmd);
  EXPECT_FALSE(r.err) << r.err.message() << ": " << r.output;
  return base::TrimSpace(r.output);
}

// The service (root) and the desktop (a user) must agree on the identity.
TEST(FingerprintTest, SameIdentityAsRootAndAsUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to compare with an unprivileged run";
  // The probe must be reachable by the unprivileged user.
  if (access(BRENNIX_FINGERPRINT_PROBE, X_OK) != 0) GTEST_SKIP() << "probe not built";

  testutil::TempDir tree;
  MakeTree(tree.path());
  std::string as_root = Probe(tree.str(), false);
  EXPECT_EQ(as_root, "895160fbeedca95b6d037bd2ea434f5a44a1ed96b48f1fa952d4311d4aeb2a80");
  EXPECT_EQ(Probe(tree.str(), true), as_root);

  // And on this machine's own files.
  EXPECT_EQ(Probe("/", true), Probe("/", false));
}

}  // namespace
}  // namespace brennix::client
