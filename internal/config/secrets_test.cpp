/*
 * Exercises the conversion of secrets through the real platform protection, with a machine key
 * kept in a temporary directory per test. The first tests take single values through
 * protectSecret, unprotectSecret and unprotectField and compare exact error texts. The later ones
 * fill a Config with distinct secrets and check the walk, the round trip of the whole
 * configuration and which failure is reported first. Cases that swap or damage the key file are
 * skipped on Windows, and the one that reads as another user needs root.
 */
#include "internal/config/secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "internal/base/strings.h"
#include "internal/config/fields.h"
#include "internal/platform/dataprotect.h"
#include "internal/testutil/testutil.h"

namespace brennix::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The key path is set through a free function, so it would outlast the test object if TearDown did
// not set it again. dir_ is a member and is destroyed after TearDown, when the path no longer
// points into it.
class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetMachineKeyPath((dir_ / "machine.key").string()); }
  void TearDown() override { platform::SetMachineKeyPath(""); }
  testutil::TempDir dir_;
};

// Uses EXPECT because ASSERT returns without a value and cannot stand in a function that returns a
// string. After a failure the caller goes on with an empty text.
std::string MustProtect(std::string_view v) {
  auto r = protectSecret(v);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or("");
}

// Two of each list, with distinct values, so that order and coverage show.
Config WithEverySecret() {
  Config c = Default();
  c.Source.Items = {SourceItem{.Name = "a", .Password = "pw-a"},
                    SourceItem{.Name = "b", .Password = "pw-b"}};
  c.Storage.Targets = {StorageTarget{.AccessKey = "ak-1", .SecretKey = "sk-1"},
                       StorageTarget{.AccessKey = "ak-2", .SecretKey = "sk-2"}};
  c.Backup.EncryptionKey = "enc";
  c.Backup.EncryptionKeyPrevious = "prev";
  c.License.DeviceToken = "token";
  c.Alert.Channels = {AlertChannel{.URL = "url-1"}, AlertChannel{.URL = "url-2"}};
  return c;
}

TEST_F(SecretsTest, ProtectedFormRoundTripsAndIsRandomised) {
  std::string a = MustProtect("p@ss 密码");
  std::string b = MustProtect("p@ss 密码");
  ASSERT_THAT(a, StartsWith("dpapi:v1:"));
  EXPECT_TRUE(base::Base64Decode(a.substr(9)).has_value()) << "standard base64 with padding";
  // The same text protected twice must differ, so that equal secrets cannot be spotted in the
  // file.
  EXPECT_NE(a, b);
  for (const auto& v : {a, b}) {
    auto plain = unprotectSecret(v);
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    EXPECT_EQ(*plain, "p@ss 密码");
  }
  EXPECT_EQ(MustProtect(""), "");
}

// A value that merely begins like the protected form is still a plain value in memory; writing
// it unprotected would leak it and make the next load fail.
TEST_F(SecretsTest, ValueThatLooksProtectedIsProtectedToo) {
  std::string p = MustProtect("dpapi:v1:hunter2");
  EXPECT_NE(p, "dpapi:v1:hunter2");
  EXPECT_THAT(p, Not(HasSubstr("hunter2")));
  // One call removes one layer: the opened text begins with the prefix again and is returned as it
  // is, not opened a second time.
  auto plain = unprotectSecret(p);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(*plain, "dpapi:v1:hunter2");
}

TEST_F(SecretsTest, UnprotectSecretCases) {
  struct Case {
    std::string in;
    std::string want;  // the plain text, or the error text
    bool fails;
  };
  const Case cases[] = {
      {"", "", false},
      {"plain text", "plain text", false},
      {"dpapi:v1", "dpapi:v1", false},  // shorter than the prefix: plain
      {"dpapi:v1:", "DPAPI ciphertext is invalid", true},
      {"dpapi:v1:%%%", "DPAPI ciphertext is invalid", true},
      {"dpapi:v1:" + base::Base64Encode(std::string(40, 'x')), "DPAPI unprotect failed", true},
  };
  // The 40 'x' bytes are valid base64 once encoded, so that case passes the decoding check and
  // fails in the platform call. Comparing the whole message also shows that the platform's cause
  // stays out of the text.
  for (const auto& c : cases) {
    auto r = unprotectSecret(c.in);
    if (c.fails) {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().message(), c.want) << c.in;
    } else {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

// The desktop user outside the program's group learns which group reads the machine key.
TEST_F(SecretsTest, UnreadableMachineKeyNamesTheGroup) {
  const std::string value = MustProtect("pw");
  if (!testutil::RunningAsRoot()) GTEST_SKIP() << "needs root to run the reader as another user";
  EXPECT_TRUE(testutil::CheckAsNobody([&] {
    // The colon after "unprotect failed" matters: only a permission error takes the branch that
    // appends its cause.
    auto r = unprotectSecret(value);
    return !r && r.error().message().starts_with("DPAPI unprotect failed: ") &&
           r.error().message().find("用户组 brennix") != std::string::npos;
  }));
}

TEST_F(SecretsTest, UnprotectFieldFlagsPlainTextAndNamesTheField) {
  auto empty = unprotectField("", "device token");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, std::make_pair(std::string(), false));

  auto plain = unprotectField("abc", "device token");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, std::make_pair(std::string("abc"), true));

  // Same resulting text as the case before but the flag is false: it describes the form of the
  // input, not the result.
  auto opened = unprotectField(MustProtect("abc"), "device token");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, std::make_pair(std::string("abc"), false));

  BRENNIX_SKIP_ON_WINDOWS("the system keeps the machine's key: no second machine's key to use");
  platform::SetMachineKeyPath((dir_ / "other.key").string());
  MustProtect("x");  // another machine, with its own key
  // Built by hand under the other key, then the first key is put back before opening. The value is
  // well formed, so the failure comes from the key and not from the base64 check.
  std::string foreign = "dpapi:v1:" + base::Base64Encode(*platform::ProtectData("y"));
  platform::SetMachineKeyPath((dir_ / "machine.key").string());
  auto err = unprotectField(foreign, "storage secret key");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "load storage secret key: DPAPI unprotect failed");
}

TEST_F(SecretsTest, WalkOrderAndCoverage) {
  Config c = WithEverySecret();
  std::vector<std::string> seen;
  // Addresses identify the fields themselves, whatever their values. A set would hide a field
  // visited twice, but the exact list in seen would show it.
  std::set<const std::string*> walked;
  auto err = ForEachSecret(c, [&](std::string& v, std::string_view label) {
    seen.push_back(std::string(label) + "=" + v);
    walked.insert(&v);
    return base::Error();
  });
  ASSERT_FALSE(err) << err.message();
  EXPECT_THAT(
      seen,
      ElementsAre("SQL Server password=pw-a", "SQL Server password=pw-b", "storage access key=ak-1",
                  "storage secret key=sk-1", "storage access key=ak-2", "storage secret key=sk-2",
                  "backup encryption key=enc", "previous backup encryption key=prev",
                  "device token=token", "notification secret=url-1", "notification secret=url-2"));
  // Every field the tables mark protected is walked, and nothing else.
  std::set<const std::string*> marked;
  ForEachProtected(c, [&](std::string& v) { marked.insert(&v); });
  EXPECT_EQ(walked, marked);
}

TEST_F(SecretsTest, ProtectAndUnprotectWholeConfig) {
  Config plain = WithEverySecret();
  auto prot = protectSecrets(plain);
  ASSERT_TRUE(prot.has_value()) << prot.error().message();
  EXPECT_EQ(plain, WithEverySecret()) << "the argument keeps its plain values";
  int protected_fields = 0;
  (void)ForEachSecret(*prot, [&](std::string& v, std::string_view) {
    EXPECT_THAT(v, StartsWith("dpapi:v1:"));
    ++protected_fields;
    return base::Error();
  });
  // Two passwords, four storage keys, two backup keys, one token and two channel URLs. Without the
  // count, a walk that visited nothing would pass the loop above.
  EXPECT_EQ(protected_fields, 11);

  // unprotectSecrets works in place, so each case below opens its own copy and *prot stays
  // protected for the next.
  Config back = *prot;
  auto had_plain = unprotectSecrets(back);
  ASSERT_TRUE(had_plain.has_value()) << had_plain.error().message();
  EXPECT_FALSE(*had_plain);
  EXPECT_EQ(back, plain);

  Config mixed = *prot;
  mixed.License.DeviceToken = "plain-token";
  mixed.Backup.EncryptionKeyPrevious = "";  // empty never counts as plain
  had_plain = unprotectSecrets(mixed);
  ASSERT_TRUE(had_plain.has_value());
  EXPECT_TRUE(*had_plain);

  // In the mixed case the plain token alone sets the flag and would hide an empty value that
  // counted as plain; here nothing else could set it.
  Config only_empty = *prot;
  only_empty.License.DeviceToken = "";
  had_plain = unprotectSecrets(only_empty);
  ASSERT_TRUE(had_plain.has_value());
  EXPECT_FALSE(*had_plain);
}

TEST_F(SecretsTest, FirstFailureFollowsTheProcessingOrder) {
  // The field tables put the backup section before the sources; the report must not.
  Config c = Default();
  // Both values are a bare prefix and fail in the same way, so only the label in the message tells
  // which one was reached first.
  c.Backup.EncryptionKey = "dpapi:v1:";
  c.Source.Items = {SourceItem{.Password = "dpapi:v1:"}};
  auto r = unprotectSecrets(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "load SQL Server password: DPAPI ciphertext is invalid");
}

TEST_F(SecretsTest, ProtectFailureNamesTheField) {
  BRENNIX_SKIP_ON_WINDOWS("the system keeps the machine's key: no key file to damage");
  testutil::WriteFile(dir_ / "machine.key", "not a key");
  Config c = Default();
  c.Backup.EncryptionKey = "enc";
  // This value could not be protected either; the backup key is named because its section is
  // walked before the channels.
  c.Alert.Channels = {AlertChannel{.URL = "u"}};
  auto r = protectSecrets(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(),
              StartsWith("protect backup encryption key: DPAPI protect failed: "));
  // The cause must survive both wraps, the one in protectSecret and the one that adds the label.
  EXPECT_TRUE(base::Is(r.error(), platform::ErrMachineKeyInvalid));
  EXPECT_EQ(c.Backup.EncryptionKey, "enc");
}

}  // namespace
}  // namespace brennix::config
