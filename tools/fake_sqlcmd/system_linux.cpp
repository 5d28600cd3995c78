/*
 * Forks a sleeping child that stays in the caller's process group and is later reaped by its pid,
 * and recognises the null device by device number.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tools/fake_sqlcmd/system.h"

namespace fake_sqlcmd {

void UseBinaryOutput() {}

bool StdinIsNull() {
  struct stat in_st {
  }, null_st{};
  if (fstat(0, &in_st) != 0) return false;
  if (stat("/dev/null", &null_st) != 0) return false;
  return S_ISCHR(in_st.st_mode) && in_st.st_rdev == null_st.st_rdev;
}

int64_t StartSleeper(int ms) {
  pid_t child = fork();
  if (child == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    // Skips the stdio flush, so output buffered before the fork is not written twice.
    _exit(0);
  }
  // A failed fork's -1 becomes 0.
  return child > 0 ? child : 0;
}

void WaitSleeper(int64_t pid) { waitpid(static_cast<pid_t>(pid), nullptr, 0); }

}  // namespace fake_sqlcmd
