// Runs a service whose run function waits for the stop, writing "running" to the file named by
// its argument once it runs and "stopped" when it saw the stop; the exit status is the handler's
// exit code (0 after a stop). Started by the service manager with "--service" (the command line
// the installation registers), the file is "service_test_host.state" beside the executable.
#include <chrono>
#include <fstream>
#include <thread>

#include "internal/platform/files.h"
#include "internal/service/service.h"

int main(int argc, char** argv) {
  using namespace brennix;
  if (argc != 2) return 2;
  std::string marker = argv[1];
  if (marker == "--service") {
    marker = platform::JoinPath(platform::ExecutableDir().value_or("."), "service_test_host.state");
  }
  service::Service svc("Brennix", [&](const base::Context& ctx) -> base::Error {
    std::ofstream(marker) << "running";
    while (!ctx.Err()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ofstream(marker) << "stopped";
    return ctx.Err();
  });
  return service::RunService("Brennix", svc) ? 1 : 0;
}
