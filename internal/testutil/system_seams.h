// System-settings seams for a test (internal/platform/syssettings.h): units and autostart entries
// under a temporary folder, every tool call and ownership change recorded as one line
// ("systemctl enable Brennix.service", "chgrp brennix /path"), tools answered from a table by
// program name (success with no output otherwise), no real pause. Header only: a test that
// includes it links bnx_platform. The real seams come back on destruction.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/platform/syssettings.h"

namespace brennix::testutil {

class RecordingSystemSeams {
 public:
  explicit RecordingSystemSeams(const std::string& root) {
    platform::SystemSeams seams;
    seams.unit_dir = root + "/units";
    seams.autostart_dir = root + "/autostart";
    seams.run = [this](const base::Context&, const platform::Command& cmd) {
      std::vector<std::string> argv = {cmd.program};
      argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
      std::lock_guard<std::mutex> lock(mu_);
      calls.push_back(base::Join(argv, " "));
      if (hook) {
        if (auto it = hook(cmd); it.err || !it.output.empty()) return it;
      }
      auto it = answers.find(cmd.program);
      return it == answers.end() ? platform::ProcessResult{} : it->second;
    };
    seams.chgrp = [this](const std::string& path, const std::string& group) {
      std::lock_guard<std::mutex> lock(mu_);
      calls.push_back("chgrp " + group + " " + path);
      return base::Error();
    };
    seams.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard<std::mutex> lock(mu_);
      calls.push_back("sleep " + std::to_string(d.count()));
    };
    platform::SetSystemSeams(seams);
  }
  ~RecordingSystemSeams() { platform::SetSystemSeams({}); }
  RecordingSystemSeams(const RecordingSystemSeams&) = delete;
  RecordingSystemSeams& operator=(const RecordingSystemSeams&) = delete;

  // The calls so far, without the pauses.
  std::vector<std::string> Tools() const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.rfind("sleep ", 0) != 0) out.push_back(c);
    }
    return out;
  }

  std::vector<std::string> calls;
  std::map<std::string, platform::ProcessResult> answers;
  // Answers a call before the table when it returns an error or output.
  std::function<platform::ProcessResult(const platform::Command&)> hook;

 private:
  std::mutex mu_;
};

}  // namespace brennix::testutil
