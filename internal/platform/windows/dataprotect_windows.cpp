// Machine-scope protection with the system's data protection API: any account of this machine
// (the desktop user and the service alike) can open what another protected, and nothing opens on
// another machine. There is no key file on Windows; the system keeps the machine's key.
#include "internal/platform/windows/win.h"

#include <wincrypt.h>

#include <mutex>

#include "internal/platform/dataprotect.h"

namespace brennix::platform {

const Error ErrMachineKeyInvalid = Error::New("machine key is invalid");

namespace {

std::mutex g_path_mu;
std::string g_path_override;

struct LocalBlob {
  DATA_BLOB blob{};
  ~LocalBlob() {
    if (blob.pbData != nullptr) {
      ::SecureZeroMemory(blob.pbData, blob.cbData);
      ::LocalFree(blob.pbData);
    }
  }
};

DATA_BLOB In(std::string_view bytes) {
  DATA_BLOB b;
  b.cbData = static_cast<DWORD>(bytes.size());
  b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return b;
}

}  // namespace

void SetMachineKeyPath(std::string path) {
  std::lock_guard<std::mutex> lock(g_path_mu);
  g_path_override = std::move(path);
}

// Only a setting here: nothing on Windows reads a key file, so an installation that names one
// changes nothing.
std::string MachineKeyPath() {
  std::lock_guard<std::mutex> lock(g_path_mu);
  return g_path_override;
}

Result<std::string> ProtectData(std::string_view plain) {
  if (plain.size() > 0x7fffffff) return base::Fail("data too large to protect");
  DATA_BLOB in = In(plain);
  LocalBlob out;
  // No description, no extra entropy, never a prompt, machine scope.
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                          CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
    return base::Fail(win::LastError("CryptProtectData"));
  }
  return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
}

Result<std::string> UnprotectData(std::string_view protected_data) {
  if (protected_data.empty() || protected_data.size() > 0x7fffffff) {
    return base::Fail("protected data is malformed");
  }
  DATA_BLOB in = In(protected_data);
  LocalBlob out;
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out.blob)) {
    return base::Fail(win::LastError("CryptUnprotectData"));
  }
  return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
}

}  // namespace brennix::platform
