// The fixture of the UI-bound App's tests: the backend's fixture (a configuration file in a temp
// folder, the product's hooks with a fixed device identity), the configuration copy to storage
// counted instead of made, and the App's bound methods reached through the method registry.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <string>

#include "internal/app/app_test_util.h"
#include "internal/config/store.h"
#include "internal/desktop/app.h"
#include "internal/desktop/bindings.h"
#include "internal/shell/registry.h"
#include "internal/shell/test_shell.h"

namespace brennix::desktop {

class AppTestPeer {
 public:
  static std::mutex& CfgMu(App& a) { return a.cfgMu; }
  static void Progress(App& a, const backup::ProgressInfo& info) { a.onProgress(info); }
  static void UpdateAvailable(App& a, const updater::ReleaseInfo& r) { a.onUpdateAvailable(r); }
  static void SetBrandDir(App& a, const std::string& dir) { a.brandDir = dir; }
  static void SetExitProcess(App& a, std::function<void(int)> fn) { a.exitProcess = std::move(fn); }
};

class DesktopTest : public app::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    hooks_.backupConfigHook = [this](const base::Context&, const std::string&,
                                     const app::StorageList&,
                                     const std::string&) { ++config_copies_; };
  }
  void TearDown() override {
    ui_.reset();
    AppTest::TearDown();
  }

  // Builds the App and registers its bound methods; false when the backend failed.
  bool Build() {
    auto made = NewApp(ConfigPath(), hooks_);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    if (!made) return false;
    ui_ = std::move(*made);
    RegisterBindings(registry_, *ui_);
    return true;
  }
  // A bound call as the page makes it: the method's name and its JSON argument list.
  base::Result<shell::Json> Call(const std::string& method, const std::string& args = "[]") {
    return registry_.Call(method, shell::Json::parse(args));
  }
  config::Config FileConfig() const {
    auto loaded = config::Load(ConfigPath());
    EXPECT_TRUE(loaded.has_value());
    return loaded ? *loaded : config::Config{};
  }

  std::atomic<int> config_copies_{0};
  shell::Registry registry_;
  std::unique_ptr<App> ui_;
};

}  // namespace brennix::desktop
