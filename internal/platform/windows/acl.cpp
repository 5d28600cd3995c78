// Owner-only access lists: the Windows form of POSIX modes without group and other bits.
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "internal/platform/windows/win.h"

namespace brennix::platform::win {

namespace {

// The token's user SID, copied out of the token buffer.
base::Result<std::vector<unsigned char>> TokenUserSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return base::Fail(LastError("open process token"));
  }
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return base::Fail(LastError("query process token"));
  }
  auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
  const DWORD len = ::GetLengthSid(user->User.Sid);
  std::vector<unsigned char> sid(len);
  if (!::CopySid(len, sid.data(), user->User.Sid)) return base::Fail(LastError("copy sid"));
  return sid;
}

}  // namespace

base::Result<OwnerOnlyAcl> OwnerOnlyAcl::Make() {
  auto user = TokenUserSid();
  if (!user) return base::Fail(user.error());
  unsigned char system_sid[SECURITY_MAX_SID_SIZE];
  DWORD system_size = sizeof system_sid;
  if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &system_size)) {
    return base::Fail(LastError("create system sid"));
  }
  EXPLICIT_ACCESSW entries[2] = {};
  PSID sids[2] = {user->data(), system_sid};
  for (int i = 0; i < 2; ++i) {
    entries[i].grfAccessPermissions = GENERIC_ALL;
    entries[i].grfAccessMode = SET_ACCESS;
    entries[i].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[i].Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    entries[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
  }
  // Running as LocalSystem, both entries name the same account; one is enough.
  const ULONG count = ::EqualSid(sids[0], sids[1]) ? 1 : 2;
  OwnerOnlyAcl out;
  if (DWORD rc = ::SetEntriesInAclW(count, entries, nullptr, &out.acl_); rc != ERROR_SUCCESS) {
    return base::Fail(Win32Error("build access list", rc));
  }
  if (!::InitializeSecurityDescriptor(&out.sd_, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&out.sd_, TRUE, out.acl_, FALSE) ||
      !::SetSecurityDescriptorControl(&out.sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return base::Fail(LastError("build security descriptor"));
  }
  out.sa_.nLength = sizeof out.sa_;
  out.sa_.lpSecurityDescriptor = &out.sd_;
  out.sa_.bInheritHandle = FALSE;
  return out;
}

OwnerOnlyAcl::OwnerOnlyAcl(OwnerOnlyAcl&& other) noexcept
    : acl_(other.acl_), sd_(other.sd_), sa_(other.sa_) {
  other.acl_ = nullptr;
  // The descriptor points at the list; both moved, so point at our copies.
  ::SetSecurityDescriptorDacl(&sd_, TRUE, acl_, FALSE);
  sa_.lpSecurityDescriptor = &sd_;
}

OwnerOnlyAcl::~OwnerOnlyAcl() {
  if (acl_ != nullptr) ::LocalFree(acl_);
}

base::Error SetOwnerOnly(HANDLE h, const std::string& path) {
  auto acl = OwnerOnlyAcl::Make();
  if (!acl) return acl.error();
  const DWORD rc = ::SetSecurityInfo(h, SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, acl->acl(), nullptr);
  if (rc != ERROR_SUCCESS) return Win32Error("set access list " + path, rc);
  return base::Error();
}

base::Error SetOwnerOnly(const std::string& path) {
  auto wide = WidePath(path);
  if (!wide) return wide.error();
  Handle h(::CreateFileW(wide->c_str(), READ_CONTROL | WRITE_DAC,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr));
  if (!h.valid()) return LastError("open " + path);
  return SetOwnerOnly(h.get(), path);
}

base::Error CheckOwnedByUs(HANDLE h, const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                               nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return Win32Error("read owner of " + path, rc);
  auto user = TokenUserSid();
  bool ours = user && ::EqualSid(owner, user->data());
  if (!ours) {
    unsigned char admins[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof admins;
    BOOL member = FALSE;
    if (::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size) &&
        ::EqualSid(owner, admins) && ::CheckTokenMembership(nullptr, admins, &member)) {
      ours = member != FALSE;
    }
  }
  std::string owner_text = "?";
  if (LPWSTR text = nullptr; ::ConvertSidToStringSidW(owner, &text)) {
    owner_text = Narrow(text);
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  if (!user) return user.error();
  if (!ours) return base::Error::New(path + " belongs to another user (" + owner_text + ")");
  return base::Error();
}

base::Result<std::string> CurrentUserSid() {
  auto sid = TokenUserSid();
  if (!sid) return base::Fail(sid.error());
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid->data(), &text)) return base::Fail(LastError("sid to text"));
  std::string out = Narrow(text);
  ::LocalFree(text);
  return out;
}

}  // namespace brennix::platform::win
