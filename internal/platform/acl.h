// Access lists as data: which account (a SID in text form) gets which rights, and how a folder
// passes them on to what is made in it. The Windows layer turns such a list into a protected
// access list (nothing inherited from the parent); everywhere else the lists are plain values, so
// that each one is tested on every system.
//
// Owner-only files and folders (Windows' form of modes 0600/0700) grant full control to the local
// system account (the service), the Administrators group and the account that made them. The
// window runs elevated (its manifest asks for administrator rights), so the service's files and
// the window's are open to both through the Administrators entry; nobody else gets anything.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace brennix::platform::acl {

// Rights, with Windows' values.
inline constexpr std::uint32_t kFileAllAccess = 0x001F01FF;
inline constexpr std::uint32_t kFileGenericRead = 0x00120089;
inline constexpr std::uint32_t kFileGenericWrite = 0x00120116;
inline constexpr std::uint32_t kDelete = 0x00010000;
// List a folder, make files in it, pass through it and read its attributes (with READ_CONTROL
// and SYNCHRONIZE): what a writer needs of the folder itself.
inline constexpr std::uint32_t kFolderAddFiles = 0x001200A3;

// Inheritance flags of an entry, with Windows' values.
inline constexpr std::uint8_t kNoInherit = 0;
inline constexpr std::uint8_t kObjectInherit = 0x1;     // files inside get it
inline constexpr std::uint8_t kContainerInherit = 0x2;  // folders inside get it
inline constexpr std::uint8_t kInheritOnly = 0x8;       // not for the folder itself

inline constexpr std::string_view kLocalSystem = "S-1-5-18";
inline constexpr std::string_view kAdministrators = "S-1-5-32-544";
inline constexpr std::string_view kLocalService = "S-1-5-19";
inline constexpr std::string_view kNetworkService = "S-1-5-20";
// Stands for whoever makes an object: an inherited entry of it names that account.
inline constexpr std::string_view kCreatorOwner = "S-1-3-0";

// One allowing entry.
struct Entry {
  std::string sid;
  std::uint32_t mask = 0;
  std::uint8_t inherit = kNoInherit;
  bool operator==(const Entry&) const = default;
};

enum class Target { kFile, kFolder };

// SYSTEM, the Administrators and creator_sid with full control; a folder passes the entries on to
// the files and folders made in it. A creator that is SYSTEM itself (the service) is not repeated;
// an empty one is left out.
std::vector<Entry> OwnerOnly(std::string_view creator_sid, Target target);

// An owner-only folder (made by creator_sid) that the given accounts write files into, as SQL
// Server writes its backups: each may list the folder and make files in it, and may read, write
// and delete the files it made there (through the creator-owner entry), nothing else. Duplicate
// writers and writers that already have full control (SYSTEM, the creator) are left out.
std::vector<Entry> FolderWithWriters(std::string_view creator_sid,
                                     const std::vector<std::string>& writer_sids);

// The SID Windows gives the service name ("NT SERVICE\<name>"): S-1-5-80 followed by the SHA-1 of
// the upper-cased name in UTF-16LE, read as five little-endian numbers. Upper-cases ASCII letters
// only (service names of SQL Server instances are ASCII in practice).
std::string ServiceSid(std::string_view service_name);

// The account's SID in text form: LookupAccountNameW on Windows (".\name" is a local account).
// Fails elsewhere, whose accounts have no SIDs.
base::Result<std::string> AccountSid(std::string_view account);

// The SID of the user this process runs as (Windows); fails elsewhere.
base::Result<std::string> ProcessUserSid();

// Makes the owner-only folder dir (one of this process's) open to the writers as
// FolderWithWriters says, replacing its access list. On Linux nothing is granted: the database
// tools there run as this process's user, and modes know no second account.
base::Error GrantFolderWriters(const std::string& dir, const std::vector<std::string>& writer_sids);

// The allowing entries of path's access list in order (Windows); fails elsewhere.
base::Result<std::vector<Entry>> ReadEntries(const std::string& path);

}  // namespace brennix::platform::acl
