// Access lists on Linux: files and folders keep their modes; accounts have no SIDs here.
#include "internal/platform/acl.h"

namespace brennix::platform::acl {

base::Result<std::string> AccountSid(std::string_view account) {
  return base::Fail("look up account " + std::string(account) +
                    ": accounts have no security identifiers on this system");
}

base::Result<std::string> ProcessUserSid() {
  return base::Fail("accounts have no security identifiers on this system");
}

base::Error GrantFolderWriters(const std::string& dir,
                               const std::vector<std::string>& writer_sids) {
  (void)dir;
  (void)writer_sids;
  return base::Error();
}

base::Result<std::vector<Entry>> ReadEntries(const std::string& path) {
  return base::Fail("read access list of " + path + ": this system keeps modes, not access lists");
}

}  // namespace brennix::platform::acl
