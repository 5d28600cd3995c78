// The heartbeat on an injected clock (intervals, back-off, start, restart) and one heartbeat
// against the fake platform service (what it sends and what it takes from the answer).
#include <gmock/gmock.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "internal/app/platform_test_util.h"
#include "internal/base/sleep.h"
#include "internal/config/store.h"

namespace brennix::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

TEST(HeartbeatFunctions, BackoffAndEndpointText) {
  const std::pair<int, base::Duration> waits[] = {{0, 5min},  {1, 10min}, {2, 20min},
                                                  {3, 40min}, {4, 60min}, {30, 60min}};
  for (const auto& [failures, wait] : waits) {
    EXPECT_EQ(heartbeatBackoff(failures), wait) << failures;
  }

  const base::Error boom = base::Error::New(" connection refused ");
  struct Case {
    std::string endpoint;
    base::Error err;
    std::string want;
  } cases[] = {
      {"https://user:secret@p.example.com/v1/heartbeat#frag", boom,
       "https://p.example.com/v1/heartbeat -> connection refused"},
      {" https://p.example.com/v1/heartbeat ", {}, "https://p.example.com/v1/heartbeat"},
      {"", boom, "connection refused"},
      {"https://p.example.com/x", base::Error::New("  "), "https://p.example.com/x"},
      {"https://p.example.com/a@b?c", boom, "https://p.example.com/a@b?c -> connection refused"},
      {"not an address", boom, "not an address -> connection refused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatPlatformEndpointError(c.endpoint, c.err), c.want) << c.endpoint;
  }
}

class HeartbeatTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    hooks_.clock = &clock_;
    hooks_.sleeper = &sleeper_;
    hooks_.heartbeatStartedHook = [this] { ++started_; };
    hooks_.heartbeatStoppedHook = [this] { ++stopped_; };
  }
  // Beats answer from the script (then succeed), counted.
  void Script(std::deque<bool> results) {
    script_ = std::move(results);
    hooks_.heartbeatSender = [this](App&, const base::Context&) {
      std::lock_guard lock(mu_);
      bool ok = true;
      if (!script_.empty()) {
        ok = script_.front();
        script_.pop_front();
      }
      ++beats_;
      return ok;
    };
  }

  base::FakeClock clock_{*base::ParseRFC3339("2026-12-16T10:00:00Z")};
  base::FakeSleeper sleeper_{clock_};
  std::mutex mu_;
  std::deque<bool> script_;
  std::atomic<int> beats_{0};
  std::atomic<int> started_{0};
  std::atomic<int> stopped_{0};
};

TEST_F(HeartbeatTest, BacksOffWhileFailingAndReturnsToFiveMinutes) {
  testfake::FakePlatformServer platform;
  Script({false, false, false, false, false, true});
  WriteConfig(Sections("self") + License(platform));
  auto app = MustNew();
  ASSERT_TRUE(app);
  AppTestPeer::StartHeartbeat(*app);
  ASSERT_TRUE(Eventually([&] { return beats_ == 1; }));  // at once
  EXPECT_EQ(started_, 1);
  const base::Duration waits[] = {10min, 20min, 40min, 60min, 60min, 5min, 5min};
  for (size_t i = 0; i < std::size(waits); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(sleeper_.WaitForSleepers(1));
    clock_.Advance(waits[i] - 1s);
    EXPECT_EQ(sleeper_.Sleepers(), 1);
    EXPECT_EQ(beats_, static_cast<int>(i) + 1);
    clock_.Advance(1s);
    ASSERT_TRUE(Eventually([&] { return beats_ == static_cast<int>(i) + 2; }));
  }
  EXPECT_THAT(LogText(), HasSubstr("心跳上报已启动 (基础间隔 5 分钟)"));

  // A restart ends the running loop and beats at once.
  ASSERT_TRUE(sleeper_.WaitForSleepers(1));
  const int before = beats_;
  app->RestartHeartbeat();
  ASSERT_TRUE(Eventually([&] { return stopped_ == 1 && started_ == 2 && beats_ == before + 1; }));
  app->Shutdown();
  EXPECT_EQ(stopped_, 2);
}

TEST_F(HeartbeatTest, StartsOnlyWithACredential) {
  testfake::FakePlatformServer platform;
  Script({});
  WriteConfig(Sections("self") + License(platform, ""));
  auto app = MustNew();
  ASSERT_TRUE(app);
  AppTestPeer::StartHeartbeat(*app);
  EXPECT_EQ(started_, 0);
  EXPECT_THAT(LogText(), Not(HasSubstr("心跳上报已启动")));
  // A credential installed later, then the restart: the loop begins with a beat.
  config::Config base_cfg = app->Cfg();
  config::Config edited = base_cfg;
  edited.License.DeviceToken = kPlatformToken;
  ASSERT_FALSE(app->ApplyConfigEdit(&base_cfg, &edited));
  EXPECT_EQ(beats_, 0);
  app->RestartHeartbeat();
  ASSERT_TRUE(Eventually([&] { return beats_ == 1; }));
  EXPECT_EQ(started_, 1);
}

TEST_F(HeartbeatTest, AnswerFeedsClockCredentialFiguresAndUpdates) {
  testfake::FakePlatformOptions checking;
  checking.device_token = kPlatformToken;
  testfake::FakePlatformServer platform(checking);
  const std::string key(64, 'c');
  WriteConfig(Sections("self", "  encrypt: false\n  encryption_key: \"" + key + "\"\n",
                       "  quota_mb: 500\n  storage_used_mb: 9\n  storage_plan: basic\n") +
              License(platform));
  auto app = MustNew();
  ASSERT_TRUE(app);

  const base::Time server = clock_.Now() + 120s;
  platform.SetData("/v1/heartbeat", {{"server_time", server.UTC().FormatRFC3339()},
                                     {"storage_quota_mb", 0},
                                     {"storage_used_mb", 0},
                                     {"storage_plan", "pro"},
                                     {"storage_expires", "2027-01-01"},
                                     {"update_available", true}});
  platform.RotateToken("tok-renewed");
  ASSERT_TRUE(app->sendHeartbeat(bg_));

  const auto sent = platform.Requests("/v1/heartbeat");
  ASSERT_EQ(sent.size(), 1u);
  const json body = sent[0].Json();
  EXPECT_EQ(body["fingerprint"], std::string(64, 'a'));
  EXPECT_EQ(body["client_version"], "1.0.61");
  EXPECT_EQ(body["os_version"], "Windows");
  EXPECT_EQ(body["client_kind"], "win10");
  EXPECT_EQ(body["encrypt_key"], key);
  EXPECT_EQ(sent[0].Header("X-Device-Token").value_or(""), kPlatformToken);

  config::Config now = app->Cfg();
  EXPECT_EQ(now.License.ServerTimeOffsetSeconds, 120);
  EXPECT_EQ(now.License.DeviceToken, "tok-renewed");
  EXPECT_EQ(config::Load(ConfigPath())->License.DeviceToken, "tok-renewed");
  EXPECT_EQ(now.Storage.QuotaMB, 500);
  EXPECT_EQ(now.Storage.StorageUsedMB, 0);
  EXPECT_EQ(now.Storage.StoragePlan, "pro");
  EXPECT_EQ(now.Storage.StorageExpires, "2027-01-01");
  EXPECT_EQ(now.Storage.Mode, "self");
  // The figures stay in memory.
  EXPECT_EQ(config::Load(ConfigPath())->Storage.StoragePlan, "basic");
  // An update flag without its record announces nothing.
  EXPECT_FALSE(app->PendingUpdate().has_value());
  EXPECT_THAT(LogText(), HasSubstr("设备凭据已换发为带类型标识的新凭据"));

  platform.SetData("/v1/heartbeat", {{"storage_mode", "both"},
                                     {"storage_quota_mb", 800},
                                     {"device_token", "tok-renewed"},
                                     {"update_available", true},
                                     {"update",
                                      {{"version", "9.9.9"},
                                       {"download_url", "https://dl.example.com/b.exe"},
                                       {"checksum_sha256", std::string(64, 'e')},
                                       {"force", true}}}});
  ASSERT_TRUE(app->sendHeartbeat(bg_));
  // The renewed credential is the one the next beat sends; the same one again saves nothing.
  EXPECT_EQ(platform.Requests("/v1/heartbeat")[1].Header("X-Device-Token").value_or(""),
            "tok-renewed");
  now = app->Cfg();
  EXPECT_EQ(now.Storage.Mode, "platform");
  EXPECT_EQ(now.Storage.QuotaMB, 800);
  ASSERT_TRUE(app->PendingUpdate().has_value());
  EXPECT_EQ(app->PendingUpdate()->Version, "9.9.9");
  EXPECT_EQ(app->PendingUpdate()->URL, "https://dl.example.com/b.exe");
  EXPECT_TRUE(app->PendingUpdate()->ForceUpdate);
  const std::string log = LogText();
  EXPECT_EQ(log.find("设备凭据已换发"), log.rfind("设备凭据已换发"));

  // A platform that does not answer: false, and nothing at the INFO level.
  platform.InjectFault(testfake::PlatformReply("/v1/heartbeat", 502, "bad gateway"));
  const size_t length = LogText().size();
  EXPECT_FALSE(app->sendHeartbeat(bg_));
  EXPECT_THAT(LogText().substr(length), Not(HasSubstr("心跳")));
}

}  // namespace
}  // namespace brennix::app
