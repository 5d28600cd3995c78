// Finding the installed WebView2 runtime (Evergreen) without Microsoft's loader DLL, so that the
// program stays one executable. The runtime's updater registers each installation under its
// client key, machine-wide or for one user, with the version ("pv") and the folder that holds the
// version folders ("location"); the version folder holds EBWebView\x64\EmbeddedBrowserWebView.dll,
// whose entry point creates the environment (webview2_abi.h).
//
//   auto runtime = FindInstalledRuntime();   // runtime->dll: the DLL to load, by full path
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace brennix::shell::win32 {

// One installation as the updater registered it.
struct RuntimeRegistration {
  bool per_user = false;  // under HKCU; machine-wide otherwise
  std::string version;    // "pv"; empty or "0.0.0.0" when the runtime is not (or no longer) there
  std::string location;   // "location"; may be absent
};

// Where the installer puts the runtime when a registration names no location.
struct RuntimeFolders {
  std::string machine;  // %ProgramFiles(x86)%\Microsoft\EdgeWebView\Application
  std::string user;     // %LOCALAPPDATA%\Microsoft\EdgeWebView\Application
};

struct FoundRuntime {
  std::string dll;
  std::string version;
};

// The runtime to use: the highest registered version whose DLL exists (on a tie, the earlier
// registration). Registrations come in search order: machine-wide before per-user. The error
// says what is missing: no runtime at all, or the files of a registered one.
base::Result<FoundRuntime> ChooseRuntime(const std::vector<RuntimeRegistration>& registrations,
                                         const RuntimeFolders& folders,
                                         const std::function<bool(const std::string&)>& exists);

// The registrations on this machine: HKLM's 32-bit view (WOW6432Node on 64-bit Windows), HKLM's
// 64-bit view, then HKCU.
std::vector<RuntimeRegistration> ReadRuntimeRegistrations();

// ChooseRuntime over this machine's registrations and standard folders.
base::Result<FoundRuntime> FindInstalledRuntime();

}  // namespace brennix::shell::win32
