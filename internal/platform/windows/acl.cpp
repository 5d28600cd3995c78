// Owner-only access lists: the Windows form of POSIX modes without group and other bits.
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "internal/base/strings.h"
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
  // The first query passes no buffer and is expected to fail; it only fills in the size needed. A
  // size still at zero means that it failed for another reason.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return base::Fail(LastError("query process token"));
  }
  auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
  // The SID pointer leads into buf, which ends with this function, so the bytes are copied into a
  // vector of their own.
  const DWORD len = ::GetLengthSid(user->User.Sid);
  std::vector<unsigned char> sid(len);
  if (!::CopySid(len, sid.data(), user->User.Sid)) return base::Fail(LastError("copy sid"));
  return sid;
}

// A SID from its text form, in memory the caller frees with LocalFree.
base::Result<PSID> SidFromText(const std::string& text) {
  auto wide = Widen(text);
  if (!wide) return base::Fail(wide.error());
  PSID sid = nullptr;
  if (!::ConvertStringSidToSidW(wide->c_str(), &sid)) return base::Fail(LastError("sid " + text));
  return sid;
}

// Gives "?" when the SID cannot be converted.
std::string SidText(PSID sid) {
  std::string out = "?";
  if (LPWSTR text = nullptr; ::ConvertSidToStringSidW(sid, &text)) {
    out = Narrow(text);
    ::LocalFree(text);
  }
  return out;
}

// The entries as an access list, in their order and with their inheritance flags exactly (no
// reordering or merging), in memory the caller frees with LocalFree.
base::Result<PACL> BuildAcl(const std::vector<acl::Entry>& entries) {
  // These SIDs are needed only while the list is built, since adding an entry copies the SID into
  // it. Every way out of the function frees them.
  std::vector<PSID> sids;
  auto free_sids = [&sids] {
    for (PSID sid : sids) ::LocalFree(sid);
  };
  DWORD size = sizeof(ACL);
  for (const acl::Entry& e : entries) {
    auto sid = SidFromText(e.sid);
    if (!sid) {
      free_sids();
      return base::Fail(sid.error());
    }
    sids.push_back(*sid);
    // The entry structure already counts the first four bytes of the SID in its last field, so
    // these are taken off. For a 28-byte SID that is 12 - 4 + 28 = 36 bytes, and with the 8-byte
    // list header a list of one entry takes 44.
    size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(*sid);
  }
  // Rounds up to a multiple of four, as an access list must be aligned to a DWORD: 44 stays 44,
  // and 45 would become 48.
  size = (size + sizeof(DWORD) - 1) & ~static_cast<DWORD>(sizeof(DWORD) - 1);
  auto* list = static_cast<PACL>(::LocalAlloc(LPTR, size));
  if (list == nullptr) {
    free_sids();
    return base::Fail(LastError("build access list"));
  }
  bool ok = ::InitializeAcl(list, size, ACL_REVISION) != FALSE;
  // Stops at the first entry that fails, so the thread's last error still belongs to that call.
  for (size_t i = 0; ok && i < entries.size(); ++i) {
    ok = ::AddAccessAllowedAceEx(list, ACL_REVISION, entries[i].inherit, entries[i].mask,
                                 sids[i]) != FALSE;
  }
  // The error is captured before anything is freed, because LocalFree may overwrite the last
  // error.
  base::Error err = ok ? base::Error() : LastError("build access list");
  free_sids();
  if (err) {
    ::LocalFree(list);
    return base::Fail(err);
  }
  return list;
}

// Opens a folder of ours for a change of its access list: a real folder, not a link.
base::Result<Handle> OpenOwnFolder(const std::string& dir) {
  auto wide = WidePath(dir);
  if (!wide) return base::Fail(wide.error());
  // WRITE_DAC is for the new list, READ_CONTROL for reading the owner and FILE_READ_ATTRIBUTES for
  // the type check. A folder can be opened only with backup semantics, and the reparse flag opens
  // a link itself rather than its target.
  Handle h(::CreateFileW(wide->c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES, kShareAll,
                         nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return base::Fail(LastError("open " + dir));
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!::GetFileInformationByHandle(h.get(), &bi)) return base::Fail(LastError("lstat " + dir));
  // Both tests are needed: a junction has the directory attribute too and is told apart only by
  // its reparse attribute.
  if (!(bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return base::Fail(dir + " is not a directory");
  }
  // The checks run on the handle that is returned, so the caller changes the very object that was
  // checked, even if the path is renamed in between.
  if (auto err = CheckOwnedByUs(h.get(), dir); err) return base::Fail(err);
  return h;
}

// Replaces the whole access list of the open object; entries that were there before are not merged
// in. The handle needs WRITE_DAC.
base::Error SetEntries(HANDLE h, const std::string& path, const std::vector<acl::Entry>& entries) {
  auto made = OwnerOnlyAcl::FromEntries(entries);
  if (!made) return made.error();
  // The protected flag keeps the parent folder's inheritable entries from being added. This call
  // returns its error code directly instead of setting the last error, hence Win32Error with rc.
  const DWORD rc = ::SetSecurityInfo(
      h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
      nullptr, made->acl(), nullptr);
  if (rc != ERROR_SUCCESS) return Win32Error("set access list " + path, rc);
  return base::Error();
}

}  // namespace

base::Result<OwnerOnlyAcl> OwnerOnlyAcl::Make(acl::Target target) {
  auto user = CurrentUserSid();
  if (!user) return base::Fail(user.error());
  return FromEntries(acl::OwnerOnly(*user, target));
}

base::Result<OwnerOnlyAcl> OwnerOnlyAcl::FromEntries(const std::vector<acl::Entry>& entries) {
  auto list = BuildAcl(entries);
  if (!list) return base::Fail(list.error());
  OwnerOnlyAcl out;
  // The object owns the list from here on, so a failure below frees it through the destructor.
  out.acl_ = *list;
  // The descriptor stores a pointer to the list, not a copy, so the list must live as long as the
  // descriptor is in use.
  if (!::InitializeSecurityDescriptor(&out.sd_, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&out.sd_, TRUE, out.acl_, FALSE) ||
      !::SetSecurityDescriptorControl(&out.sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return base::Fail(LastError("build security descriptor"));
  }
  out.sa_.nLength = sizeof out.sa_;
  // This points into the object itself, so the attributes are valid only while the object lives at
  // this address. The move constructor sets the pointer anew.
  out.sa_.lpSecurityDescriptor = &out.sd_;
  out.sa_.bInheritHandle = FALSE;
  return out;
}

OwnerOnlyAcl::OwnerOnlyAcl(OwnerOnlyAcl&& other) noexcept
    : acl_(other.acl_), sd_(other.sd_), sa_(other.sa_) {
  // Leaves the source without a list, so that only one of the two destructors frees it.
  other.acl_ = nullptr;
  // The descriptor points at the list; both moved, so point at our copies.
  ::SetSecurityDescriptorDacl(&sd_, TRUE, acl_, FALSE);
  sa_.lpSecurityDescriptor = &sd_;
}

OwnerOnlyAcl::~OwnerOnlyAcl() {
  if (acl_ != nullptr) ::LocalFree(acl_);
}

base::Error SetOwnerOnly(HANDLE h, const std::string& path, acl::Target target) {
  auto user = CurrentUserSid();
  if (!user) return user.error();
  return SetEntries(h, path, acl::OwnerOnly(*user, target));
}

// Opens the path itself, a link included, and picks the folder or file form of the list from the
// attributes of what was opened.
base::Error SetOwnerOnly(const std::string& path) {
  auto wide = WidePath(path);
  if (!wide) return wide.error();
  Handle h(::CreateFileW(wide->c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr));
  if (!h.valid()) return LastError("open " + path);
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!::GetFileInformationByHandle(h.get(), &bi)) return LastError("lstat " + path);
  return SetOwnerOnly(
      h.get(), path,
      (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? acl::Target::kFolder : acl::Target::kFile);
}

// Accepts the process's user as owner, or the Administrators group if the process is an active
// member of it. Windows may give objects made by an elevated administrator to the group instead of
// the user.
base::Error CheckOwnedByUs(HANDLE h, const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The owner pointer leads into the returned descriptor, so sd is freed only after the
  // comparisons and the text form are done.
  DWORD rc = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                               nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return Win32Error("read owner of " + path, rc);
  auto user = TokenUserSid();
  bool ours = user && ::EqualSid(owner, user->data());
  if (!ours) {
    unsigned char admins[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof admins;
    BOOL member = FALSE;
    // The membership check counts only an enabled group. An administrator running without
    // elevation holds the group for denial only, and then does not pass as its owner.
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
  // A failed user lookup also leaves ours false, so it is reported first; otherwise it would read
  // as a foreign owner.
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

namespace brennix::platform::acl {

base::Result<std::string> AccountSid(std::string_view account) {
  std::string name = base::TrimSpace(account);
  // ".\name" is a local account; the lookup searches this machine first.
  if (name.size() > 2 && name[0] == '.' && (name[1] == '\\' || name[1] == '/')) {
    name = name.substr(2);
  }
  auto wide = win::Widen(name);
  if (!wide) return base::Fail(wide.error());
  // The first lookup has no buffers and only yields the sizes. If the SID size stays zero, the
  // name itself could not be resolved.
  DWORD sid_size = 0, domain_size = 0;
  SID_NAME_USE use{};
  ::LookupAccountNameW(nullptr, wide->c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
  if (sid_size == 0) return base::Fail(win::LastError("look up account " + name));
  std::vector<unsigned char> sid(sid_size);
  // The domain name is not used afterwards, but the lookup needs a buffer for it to succeed.
  std::wstring domain(domain_size + 1, L'\0');
  if (!::LookupAccountNameW(nullptr, wide->c_str(), sid.data(), &sid_size, domain.data(),
                            &domain_size, &use)) {
    return base::Fail(win::LastError("look up account " + name));
  }
  return win::SidText(sid.data());
}

base::Result<std::string> ProcessUserSid() { return win::CurrentUserSid(); }

// Sets the complete list from the current user and writer_sids, so a call must name every writer
// that is to keep access, not just new ones. The folder is opened and checked before its list is
// touched.
base::Error GrantFolderWriters(const std::string& dir,
                               const std::vector<std::string>& writer_sids) {
  auto h = win::OpenOwnFolder(dir);
  if (!h) return h.error();
  auto user = win::CurrentUserSid();
  if (!user) return user.error();
  return win::SetEntries(h->get(), dir, FolderWithWriters(*user, writer_sids));
}

base::Result<std::vector<Entry>> ReadEntries(const std::string& path) {
  auto wide = win::WidePath(path);
  if (!wide) return base::Fail(wide.error());
  win::Handle h(::CreateFileW(wide->c_str(), READ_CONTROL, win::kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return base::Fail(win::LastError("open " + path));
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetSecurityInfo(h.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return base::Fail(win::Win32Error("read access list of " + path, rc));
  std::vector<Entry> out;
  // The result is empty both for an object without an access list and for one whose list has no
  // entries.
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    // Only plain allow entries are returned; deny entries and other types are left out.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // The SID lies inline in the entry, starting at SidStart, so the address of that field serves
    // as the SID pointer. It is turned into text here because the entry's memory goes away with
    // sd. Flag bits other than the three inheritance ones are masked off.
    out.push_back({win::SidText(&allowed->SidStart), allowed->Mask,
                   static_cast<std::uint8_t>(header->AceFlags &
                                             (kObjectInherit | kContainerInherit | kInheritOnly))});
  }
  ::LocalFree(sd);
  return out;
}

}  // namespace brennix::platform::acl
