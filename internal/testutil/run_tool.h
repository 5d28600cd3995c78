// Runs a command-line tool for a test (e.g. the independent ZIP readers unzip and zipinfo). Header
// only: a test that includes it links bnx_platform.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/platform/process.h"
#include "internal/testutil/testutil.h"

namespace brennix::testutil {

// One argument: text, or a path (as UTF-8).
struct ToolArg {
  ToolArg(const char* s) : text(s) {}                            // NOLINT: implicit by design
  ToolArg(std::string s) : text(std::move(s)) {}                 // NOLINT
  ToolArg(const std::filesystem::path& p) : text(PathText(p)) {}  // NOLINT
  std::string text;
};

// Output of the tool (both streams); a failure to start or a non-zero exit fails the test.
inline std::string RunTool(const std::vector<ToolArg>& argv) {
  platform::Command cmd;
  cmd.program = argv.front().text;
  for (size_t i = 1; i < argv.size(); ++i) cmd.args.push_back(argv[i].text);
  cmd.combine_output = true;
  auto r = platform::RunProcess(base::Context::Background(), cmd);
  EXPECT_FALSE(r.err) << cmd.program << " " << base::Join(cmd.args, " ") << ": " << r.err.message()
                      << "\n"
                      << r.output;
  return r.output;
}

}  // namespace brennix::testutil
