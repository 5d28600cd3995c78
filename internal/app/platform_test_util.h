// The fixture of the platform tests: a configuration with the fake platform as server, a file
// source, and helpers to wait for background work.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "internal/app/app_test_util.h"
#include "internal/testfake/platform_fake.h"
#include "internal/testfake/s3_fake.h"

namespace brennix::app {

using testutil::Eventually;

inline constexpr const char* kPlatformToken = "tok-5e1d";

class PlatformTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    std::filesystem::create_directories(dir_ / "docs");
    testutil::WriteFile(dir_ / "docs" / "a.txt", "the contents of a document");
  }

  std::string Source() const {
    return "source:\n  items:\n    - {type: file, name: docs, paths: [" + (dir_ / "docs").string() +
           "]}\n";
  }
  std::string License(const testfake::FakePlatformServer& platform,
                      const std::string& token = kPlatformToken) const {
    return "license:\n  server_url: \"" + platform.Endpoint() + "\"\n  device_token: \"" + token +
           "\"\n";
  }
  // app, backup (with the given lines) and storage (mode and further lines) sections.
  std::string Sections(const std::string& mode, const std::string& backup_lines = "",
                       const std::string& storage_lines = "") const {
    return "app:\n  data_dir: data\nbackup:\n  cache_dir: cache\n  retry_count: 0\n" +
           (backup_lines.empty() ? std::string("  encrypt: false\n") : backup_lines) +
           "storage:\n  mode: " + mode + "\n" + storage_lines;
  }
  static nlohmann::json S3Pool(const testfake::FakeS3Server& s3,
                               const std::string& key = "pool-s3") {
    return {{"pool_key", key},
            {"pool_name", "华东一号"},
            {"type", "s3"},
            {"bucket", "bk"},
            {"region", "us-east-1"},
            {"endpoint", s3.Endpoint()},
            {"access_key", s3.options().access_key},
            {"secret_key", s3.options().secret_key}};
  }
  // The prefix the fixture's device identity (64 "a") gets without a pool prefix.
  static std::string MachinePrefix() { return "tenants/default/machines/" + std::string(16, 'a'); }

  base::Context bg_ = base::Context::Background();
};

}  // namespace brennix::app
