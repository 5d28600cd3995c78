// Discovery of local SQL Server instances: the merge of what the sources report.
#include <algorithm>
#include <map>

#include "internal/base/strings.h"
#include "internal/onboarding/onboarding.h"

namespace brennix::onboarding {

namespace {

// Adds text to list unless it is empty or already there in any letter case.
void AppendUnique(std::vector<std::string>& list, const std::string& text) {
  if (text.empty()) return;
  for (const std::string& have : list) {
    if (base::EqualFold(have, text)) return;
  }
  list.push_back(text);
}

// Ignores letter case because a merged record keeps the spelling of its first source, so
// "mssqlserver" has to count as the default too.
bool IsDefaultInstance(const SQLInstanceCandidate& c) {
  return base::EqualFold(c.Name, kDefaultInstance);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const SQLInstanceCandidate& c) {
  j = nlohmann::ordered_json::object();
  j["name"] = c.Name;
  j["server"] = c.Server;
  j["serviceName"] = c.ServiceName;
  j["source"] = c.Source;
  j["sources"] = c.Sources;
  if (!c.Error.empty()) j["error"] = c.Error;
}

std::vector<SQLInstanceCandidate> MergeSQLInstanceCandidates(
    const std::vector<std::vector<SQLInstanceCandidate>>& lists) {
  std::vector<SQLInstanceCandidate> merged;
  // Maps a lower-cased name to a position in merged. Positions stay valid when push_back
  // reallocates the vector; pointers to its elements would not.
  std::map<std::string, size_t> index_of_key;
  for (const auto& list : lists) {
    for (const SQLInstanceCandidate& c : list) {
      std::string name = base::TrimSpace(c.Name);
      // A blank name identifies no instance; if kept, all such records would collapse into one
      // under the empty key.
      if (name.empty()) continue;
      std::string key = base::ToLower(name);
      auto it = index_of_key.find(key);
      if (it == index_of_key.end()) {
        SQLInstanceCandidate first = c;
        first.Name = name;
        first.Server = base::TrimSpace(c.Server);
        first.Sources.clear();
        AppendUnique(first.Sources, c.Source);
        // Has to run before push_back: the size at this moment is the index the new record gets, 0
        // for the first one.
        index_of_key.emplace(key, merged.size());
        merged.push_back(std::move(first));
        continue;
      }
      SQLInstanceCandidate& m = merged[it->second];
      if (m.Server.empty()) m.Server = c.Server;
      if (m.ServiceName.empty()) m.ServiceName = c.ServiceName;
      if (m.Error.empty()) m.Error = c.Error;
      AppendUnique(m.Sources, c.Source);
      for (const std::string& s : c.Sources) AppendUnique(m.Sources, s);
    }
  }
  std::stable_sort(merged.begin(), merged.end(),
                   [](const SQLInstanceCandidate& a, const SQLInstanceCandidate& b) {
                     // A default on exactly one side decides; otherwise the names compare
                     // lower-cased, so "b" comes before "C".
                     bool a_default = IsDefaultInstance(a);
                     bool b_default = IsDefaultInstance(b);
                     if (a_default != b_default) return a_default;
                     return base::ToLower(a.Name) < base::ToLower(b.Name);
                   });
  return merged;
}

Result<std::vector<SQLInstanceCandidate>> DiscoverLocalSQLInstances(InstanceSources& sources) {
  std::vector<SQLInstanceCandidate> registry = sources.readRegistryInstances();
  std::vector<SQLInstanceCandidate> services = sources.readServiceInstances();
  // The registry goes first so that its spelling and source win for an instance both report; the
  // service list then fills the fields still empty.
  std::vector<SQLInstanceCandidate> merged = MergeSQLInstanceCandidates({registry, services});
  // An empty merge becomes an error, so a caller that gets a list can rely on at least one
  // element.
  if (merged.empty()) return base::Fail("未发现本机 SQL Server 实例");
  return merged;
}

Result<std::vector<SQLInstanceCandidate>> DiscoverLocalSQLInstances() {
  return DiscoverLocalSQLInstances(SystemInstanceSources());
}

}  // namespace brennix::onboarding
