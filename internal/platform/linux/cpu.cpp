/*
 * Counts the CPUs the calling thread may run on, else those online, else 1, so the result is
 * always positive.
 */
#include "internal/platform/cpu.h"

#include <sched.h>
#include <unistd.h>

namespace brennix::platform {

int UsableCPUCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

}  // namespace brennix::platform
