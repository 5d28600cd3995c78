// Includes none of the project's headers, so <windows.h> renames nothing of ours.
#include <windows.h>
// clang-format off
#include <fcntl.h>
#include <io.h>
// clang-format on

#include <cstdio>
#include <map>
#include <string>

#include "tools/fake_sqlcmd/system.h"

namespace fake_sqlcmd {

namespace {
std::map<int64_t, HANDLE>& Sleepers() {
  static std::map<int64_t, HANDLE> sleepers;
  return sleepers;
}
}  // namespace

void UseBinaryOutput() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

bool StdinIsNull() {
  // The null device is a character device that, unlike a console, has no console mode.
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  return GetFileType(in) == FILE_TYPE_CHAR && !GetConsoleMode(in, &mode);
}

int64_t StartSleeper(int ms) {
  wchar_t self[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
  if (n == 0 || n >= std::size(self)) return 0;
  std::wstring switch_name(kSleeperSwitch, kSleeperSwitch + std::char_traits<char>::length(
                                                                kSleeperSwitch));
  std::wstring cmdline = L"\"" + std::wstring(self, n) + L"\" " + switch_name + L" " +
                         std::to_wstring(ms);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No breakaway: a child stays in the job its parent runs in, as a real tool's helper would.
  if (!CreateProcessW(self, cmdline.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi)) {
    return 0;
  }
  CloseHandle(pi.hThread);
  Sleepers()[pi.dwProcessId] = pi.hProcess;
  return pi.dwProcessId;
}

void WaitSleeper(int64_t pid) {
  auto it = Sleepers().find(pid);
  if (it == Sleepers().end()) return;
  WaitForSingleObject(it->second, INFINITE);
  CloseHandle(it->second);
  Sleepers().erase(it);
}

}  // namespace fake_sqlcmd
