// Runs a command-line tool for a test (e.g. the independent ZIP readers unzip and zipinfo). Header
// only: a test that includes it links bnx_platform.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/platform/process.h"

namespace brennix::testutil {

// Output of the tool (both streams); a failure to start or a non-zero exit fails the test.
inline std::string RunTool(const std::vector<std::string>& argv) {
  platform::Command cmd;
  cmd.program = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.combine_output = true;
  auto r = platform::RunProcess(base::Context::Background(), cmd);
  EXPECT_FALSE(r.err) << base::Join(argv, " ") << ": " << r.err.message() << "\n" << r.output;
  return r.output;
}

}  // namespace brennix::testutil
