// The connection test against a real WebDAV server (Apache mod_dav, started by the "webdav"
// fixture): the stored password behind the mask, and a wrong one refused.
#include <gmock/gmock.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "internal/base/error_cause.h"
#include "internal/desktop/desktop_test_util.h"

namespace brennix::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class StorageServerTest : public DesktopTest {};

TEST_F(StorageServerTest, ConnectionTestOnARealWebDAVServer) {
  const testutil::TestServer& dav = testutil::FindTestServer("apache");
  if (dav.fatal) FAIL() << dav.error;
  if (!dav.error.empty()) GTEST_SKIP() << dav.error;
  const std::string name = "views-" + std::to_string(std::random_device{}());
  const fs::path dir = fs::path(dav.get("DAV_DIR")) / name;
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all);  // the server may write as another account
  const std::string url = dav.get("URL") + "/" + name;

  WriteConfig(Head() + "  targets:\n    - {type: webdav, endpoint: \"" + url + "\", access_key: " +
              dav.get("USER") + ", secret_key: \"" + dav.get("PASSWORD") + "\"}\n");
  ASSERT_TRUE(Build());
  json input = (*Call("GetStorageConfig"))["targets"][0];
  EXPECT_EQ(input["secretKey"], maskSecret(dav.get("PASSWORD")));
  input["index"] = 0;
  auto ok = Call("TestStorageConnection", json::array({input}).dump());
  EXPECT_TRUE(ok.has_value()) << ok.error().message();
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    EXPECT_FALSE(e.is_regular_file()) << e.path();
  }

  input["secretKey"] = "not-the-password";
  auto refused = Call("TestStorageConnection", json::array({input}).dump());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "连接失败: " + std::string(base::ErrorCauseText(base::ErrorCause::kAuthRefused)));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brennix::desktop
