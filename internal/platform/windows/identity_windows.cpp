// The hardware identifiers on Windows are what `wmic` and `getmac` print, each tool run as a
// hidden child. A tool that cannot run or prints nothing leaves its identifier out.
#include "internal/platform/identity.h"

namespace brennix::platform {

std::unique_ptr<HardwareIdentity> NewHardwareIdentity() { return NewToolHardwareIdentity(); }

}  // namespace brennix::platform
