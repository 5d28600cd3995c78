// Runs the independent ZIP readers (unzip, zipinfo) for this package's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/platform/process.h"

namespace brennix::datasource::file {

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

}  // namespace brennix::datasource::file
