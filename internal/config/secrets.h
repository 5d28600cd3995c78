// Secrets at rest: the seven kinds of secret field are plain in memory and stored in the file as
// "dpapi:v1:" + base64 of the machine-scope protection output (internal/platform/dataprotect.h),
// so the desktop process and the service of one machine can both read them and a copy of the
// file taken elsewhere cannot. Used by the store only; no other code sees the protected form.
//
// Fields in processing order (the first failure met is the one reported), with their labels:
//   source.items[].password          "SQL Server password"
//   storage.targets[].access_key     "storage access key"
//   storage.targets[].secret_key     "storage secret key"   (right after its target's access key)
//   backup.encryption_key            "backup encryption key"
//   backup.encryption_key_previous   "previous backup encryption key"
//   license.device_token             "device token"
//   alert.channels[].url             "notification secret"
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/config/config.h"

namespace brennix::config {

inline constexpr std::string_view kProtectedPrefix = "dpapi:v1:";

// At least the 9 bytes of the prefix and beginning with them.
bool IsProtectedForm(std::string_view value);

// Protects one value. The empty value stays empty; every other value is protected, even one that
// happens to begin with the prefix: values in memory are always plain, and such a value written
// as it is would be taken for a protected one by the next load.
base::Result<std::string> protectSecret(std::string_view value);

// Opens one value: empty stays empty, a value not in the protected form is plain text and comes
// back unchanged. Errors: "DPAPI ciphertext is invalid", "DPAPI unprotect failed" (the platform's
// error is kept as the cause but not shown in the text).
base::Result<std::string> unprotectSecret(std::string_view value);

// unprotectSecret with "load <label>: " before an error; the flag tells whether a non-empty value
// was plain text.
base::Result<std::pair<std::string, bool>> unprotectField(std::string_view value,
                                                          std::string_view label);

// A copy of cfg with every secret protected; cfg keeps its plain values. Errors name the field:
// "protect <label>: ...".
base::Result<Config> protectSecrets(const Config& cfg);

// Opens every secret of cfg in place; true when some field was plain text. On error cfg is
// partly converted and must be thrown away.
base::Result<bool> unprotectSecrets(Config& cfg);

// Calls fn(value, label) for every secret field of cfg in processing order. fn returns an Error;
// the first error ends the walk and is returned.
// Which fields are secret comes from the field tables (kProtected); only the order across
// sections is fixed here.
base::Error ForEachSecret(Config& cfg,
                          const std::function<base::Error(std::string&, std::string_view)>& fn);

}  // namespace brennix::config
