// The desktop mode of the desktop build: the GTK window over the loopback bridge.
#pragma once

#include <string>
#include <vector>

namespace brennix::desktop {

// Runs the desktop host with the process arguments (the program name first); the exit code.
int RunDesktop(const std::vector<std::string>& args);

}  // namespace brennix::desktop
