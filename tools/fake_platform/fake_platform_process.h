// brennix_fake_platform as a child process of a test: started with its output in files of a
// scratch folder, its address lines read, ended with SIGTERM.
//
//   FakePlatformProcess fake;
//   ASSERT_TRUE(fake.Start(BRENNIX_FAKE_PLATFORM, dir, {"--key-out", key}));
//   httplib::Client(fake.address).Post("/control/update", body, "application/json");
//   EXPECT_EQ(fake.Stop(), 0);
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/testutil/testutil.h"

extern char** environ;

namespace brennix::fakeplatform {

class FakePlatformProcess {
 public:
  FakePlatformProcess() = default;
  FakePlatformProcess(const FakePlatformProcess&) = delete;
  FakePlatformProcess& operator=(const FakePlatformProcess&) = delete;
  ~FakePlatformProcess() { Stop(); }

  // Starts program with args, standard output and error into fake-platform.out and .err in dir,
  // and waits until it prints both lines; false when it ends or stays silent for a minute.
  bool Start(const std::string& program, const std::filesystem::path& dir,
             std::vector<std::string> args = {}) {
    out_ = dir / "fake-platform.out";
    err_ = dir / "fake-platform.err";
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = 0;
      return false;
    }
    for (int i = 0; i < 600; ++i) {
      const std::string text = std::filesystem::exists(out_) ? testutil::ReadFile(out_) : "";
      const auto a = text.find("address=");
      const auto u = text.find("update_url=");
      if (a != std::string::npos && u != std::string::npos && !text.empty() &&
          text.back() == '\n') {
        address = text.substr(a + 8, text.find('\n', a) - a - 8);
        update_url = text.substr(u + 11, text.find('\n', u) - u - 11);
        return true;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Ends it with SIGTERM and gives its exit status (128 + the signal when a signal ended it);
  // -1 when it was not running.
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // What it wrote on standard error.
  std::string Errors() const {
    return std::filesystem::exists(err_) ? testutil::ReadFile(err_) : "";
  }

  std::string address;     // "http://127.0.0.1:<port>"
  std::string update_url;  // address + "/v1/updates/check"

 private:
  pid_t pid_ = 0;
  std::filesystem::path out_, err_;
};

}  // namespace brennix::fakeplatform
