#include "internal/platform/cpu.h"

#include "internal/platform/windows/win.h"

namespace brennix::platform {

int UsableCPUCount() {
  // The process's affinity mask covers its own processor group (up to 64 CPUs), which is where
  // the system schedules its threads unless told otherwise.
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    return __builtin_popcountll(static_cast<unsigned long long>(process));
  }
  SYSTEM_INFO si{};
  ::GetSystemInfo(&si);
  return si.dwNumberOfProcessors > 0 ? static_cast<int>(si.dwNumberOfProcessors) : 1;
}

}  // namespace brennix::platform
