// How much of the machine this process may use.
#pragma once

namespace brennix::platform {

// The CPUs this process may run on (its affinity mask, which a container or taskset narrows),
// at least one.
int UsableCPUCount();

}  // namespace brennix::platform
