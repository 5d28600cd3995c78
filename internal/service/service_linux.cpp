// RunService on Linux: the stop requests of the service manager arrive as SIGTERM (systemd's stop
// and the machine's shutdown) or SIGINT, read through a signalfd and sent to the handler's queue.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stop_token>
#include <thread>

#include "internal/logger/logger.h"
#include "internal/service/service.h"

namespace brennix::service {

using base::Error;

Error RunService(const std::string& name, Service& svc) {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigset_t old;
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &mask, &old); rc != 0) {
    return base::SysError("block signals", rc);
  }
  int fd = ::signalfd(-1, &mask, SFD_CLOEXEC);
  if (fd < 0) {
    Error err = base::SysError("signalfd", errno);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return err;
  }

  ControlQueue requests;
  ServiceStatus last;
  std::mutex last_mu;
  {
    std::jthread signals([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, 200);
        if (n <= 0) continue;
        signalfd_siginfo info{};
        if (::read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        ChangeRequest request;
        request.cmd = Control::kStop;
        {
          std::lock_guard<std::mutex> lock(last_mu);
          request.current_status = last;
        }
        requests.Send(request);
      }
    });
    auto [specific, code] = svc.Execute({}, requests, [&](const ServiceStatus& s) {
      std::lock_guard<std::mutex> lock(last_mu);
      last = s;
    });
    (void)specific;
    signals.request_stop();
    signals.join();
    ::close(fd);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (code != 0) {
      logger::Error("服务 %s 异常退出, 退出码 %d", name, code);
      return Error::New("service " + name + " ended with exit code " + std::to_string(code));
    }
  }
  return Error();
}

}  // namespace brennix::service
