// Update management: the pending update and the user told of it once per version. Filled in by
// the update-management area; until then a notice is dropped.
#include "internal/app/app.h"

namespace brennix::app {

void App::notifyPendingUpdate(const updater::ReleaseInfo& /*release*/) {}

}  // namespace brennix::app
