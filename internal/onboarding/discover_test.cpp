/*
 * Checks instance discovery from the pure merge up to real child processes. Small builders make
 * candidates as the registry or a service would report them, and the merge, sorting and JSON tests
 * run on these on every platform. The rest depends on the system: on Windows a scratch registry
 * key and a temporary service are created, read back and removed, while elsewhere recorded
 * systemctl outputs go through the parser and a shell script takes the place of systemctl. Tests
 * that touch the machine read first, clean up next and assert on the service afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/onboarding/onboarding.h"
#include "internal/testutil/testutil.h"

#if defined(_WIN32)
#include "internal/onboarding/windows/registry_sources.h"
#include "internal/platform/process.h"
#else
#include "internal/onboarding/linux/systemd_sources.h"
#endif

namespace brennix::onboarding {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Leaves Sources empty, as a record has it before merging; the merge fills that list from Source.
SQLInstanceCandidate Registry(std::string name, std::string_view source = kSourceRegistry64) {
  SQLInstanceCandidate c;
  c.Name = std::move(name);
  c.Server = "localhost";
  c.Source = std::string(source);
  return c;
}

// Builds on Registry, so Server is "localhost" here too and only the source, service name and
// error differ.
SQLInstanceCandidate Service(std::string name, std::string service, std::string error = "") {
  SQLInstanceCandidate c = Registry(std::move(name), kSourceService);
  c.ServiceName = std::move(service);
  c.Error = std::move(error);
  return c;
}

std::vector<std::string> Names(const std::vector<SQLInstanceCandidate>& list) {
  std::vector<std::string> names;
  for (const auto& c : list) names.push_back(c.Name);
  return names;
}

TEST(MergeSQLInstanceCandidates, DefaultInstanceSeenInRegistryAndAsService) {
  auto merged = MergeSQLInstanceCandidates(
      {{Registry("MSSQLSERVER")}, {Service("MSSQLSERVER", "MSSQLSERVER")}});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].Name, "MSSQLSERVER");
  // The registry list comes first, so its source stays in Source while the service is only
  // appended to Sources.
  EXPECT_EQ(merged[0].Source, "registry64");
  EXPECT_THAT(merged[0].Sources, ElementsAre("registry64", "service"));
  EXPECT_EQ(merged[0].ServiceName, "MSSQLSERVER");
  EXPECT_EQ(merged[0].Error, "");
}

TEST(MergeSQLInstanceCandidates, KeysIgnoreCaseAndBlanksAndSourcesStayDistinct) {
  SQLInstanceCandidate later = Service("sqlexpress", "MSSQL$SQLEXPRESS", "Windows 服务未运行");
  // Of these only "wmi" is new. By the time they are added the list holds registry32, registry64
  // and service, so "SERVICE" and "Registry32" are duplicates in another letter case, and the
  // empty text is dropped.
  later.Sources = {"SERVICE", "Registry32", "", "wmi"};
  auto merged = MergeSQLInstanceCandidates({
      {Registry("  SQLExpress ", kSourceRegistry32), Registry("   "), Registry("")},
      {Registry("SQLEXPRESS", kSourceRegistry64), later},
  });
  ASSERT_EQ(merged.size(), 1u);
  const SQLInstanceCandidate& c = merged[0];
  EXPECT_EQ(c.Name, "SQLExpress");  // the first record's name, trimmed
  EXPECT_EQ(c.Source, "registry32");
  EXPECT_THAT(c.Sources, ElementsAre("registry32", "registry64", "service", "wmi"));
  EXPECT_EQ(c.ServiceName, "MSSQL$SQLEXPRESS");
  EXPECT_EQ(c.Error, "Windows 服务未运行");  // a stopped service keeps the instance listed
}

TEST(MergeSQLInstanceCandidates, FirstRecordKeepsItsFieldsLaterOnesOnlyFillGaps) {
  SQLInstanceCandidate first = Service("A", "svc-a", "first error");
  // An empty server is a gap, so "host2" may fill it; the service name and error are already set
  // and must survive the second record.
  first.Server = "";
  SQLInstanceCandidate second = Service("a", "svc-other", "second error");
  second.Server = "host2";
  // Both records sit in the same list: duplicates are merged within a list just as across lists.
  auto merged = MergeSQLInstanceCandidates({{first, second}});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].Server, "host2");
  EXPECT_EQ(merged[0].ServiceName, "svc-a");
  EXPECT_EQ(merged[0].Error, "first error");
}

TEST(MergeSQLInstanceCandidates, DefaultInstanceFirstOthersByLowerCasedName) {
  auto merged = MergeSQLInstanceCandidates(
      {{Registry("b"), Registry("mssqlserver"), Registry("A")}, {Registry("_x"), Registry("C")}});
  // Lower-cased, "_" sorts before the letters; upper-case letters would sort before it.
  EXPECT_THAT(Names(merged), ElementsAre("mssqlserver", "_x", "A", "b", "C"));
  // The default instance moves to the front from the middle of a single list as well, so the order
  // does not depend on there being several lists.
  EXPECT_THAT(
      Names(MergeSQLInstanceCandidates({{Registry("b"), Registry("MSSQLSERVER"), Registry("A")}})),
      ElementsAre("MSSQLSERVER", "A", "b"));
}

// Returns copies of its two public lists, so a test can change them between calls and use the same
// object again.
class FakeSources : public InstanceSources {
 public:
  std::vector<SQLInstanceCandidate> registry, services;
  std::vector<SQLInstanceCandidate> readRegistryInstances() override { return registry; }
  std::vector<SQLInstanceCandidate> readServiceInstances() override { return services; }
};

TEST(DiscoverLocalSQLInstances, MergesRegistryBeforeServicesAndFailsWhenEmpty) {
  FakeSources sources;
  auto none = DiscoverLocalSQLInstances(sources);
  // Stops the test if discovery succeeded, since the next line reads the error.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "未发现本机 SQL Server 实例");

  sources.registry = {Registry("SQLEXPRESS")};
  // The default instance is known only to the second source and still has to come out first, while
  // SQLEXPRESS is merged from both.
  sources.services = {Service("sqlexpress", "MSSQL$SQLEXPRESS"), Service("MSSQLSERVER", "M")};
  auto found = DiscoverLocalSQLInstances(sources);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].Name, "MSSQLSERVER");
  EXPECT_EQ((*found)[1].Source, "registry64");
  EXPECT_THAT((*found)[1].Sources, ElementsAre("registry64", "service"));
}

TEST(SQLInstanceCandidate, JsonKeysAndOptionalError) {
  nlohmann::ordered_json j = Service("MSSQLSERVER", "mssql-server");
  // Service leaves Sources empty, which would print as []. Assigning to the existing key keeps its
  // place, so the dump below also checks the key order.
  j["sources"] = {"service"};
  EXPECT_EQ(j.dump(), R"({"name":"MSSQLSERVER","server":"localhost","serviceName":"mssql-server",)"
                      R"("source":"service","sources":["service"]})");
  nlohmann::ordered_json with_error = Service("X", "", "Windows 服务未运行");
  EXPECT_EQ(with_error["error"], "Windows 服务未运行");
}

// ---- systemd --------------------------------------------------------------------------------

// `systemctl show --property=LoadState,LoadError,ActiveState,SubState mssql-server.service`
// as systemd prints it in each situation.
constexpr char kRunning[] = "LoadState=loaded\nActiveState=active\nSubState=running\n";
// The unit loads but is not active, so the instance is listed with the not-running error.
constexpr char kStopped[] = "LoadState=loaded\nActiveState=inactive\nSubState=dead\n";
constexpr char kFailed[] = "LoadState=loaded\nActiveState=failed\nSubState=failed\n";
// Activating counts as usable: no error is expected, although the server is not up yet.
constexpr char kStarting[] = "LoadState=loaded\nActiveState=activating\nSubState=start\n";
// Deactivating is not among the accepted states, so a unit on its way down is reported as not
// running.
constexpr char kStopping[] = "LoadState=loaded\nActiveState=deactivating\nSubState=stop-sigterm\n";
// The load error is never looked at here, because not-found yields no candidate before that step.
constexpr char kNotFound[] =
    "LoadState=not-found\n"
    "LoadError=org.freedesktop.systemd1.NoSuchUnit \"Unit mssql-server.service not found.\"\n"
    "ActiveState=inactive\nSubState=dead\n";
// Only the text between the first and the last double quote is to reach the message; the bus error
// name in front is cut off.
constexpr char kBadSetting[] =
    "LoadState=bad-setting\n"
    "LoadError=org.freedesktop.systemd1.BadUnitSetting \"Unit mssql-server.service has a bad "
    "unit file setting.\"\n"
    "ActiveState=inactive\nSubState=dead\n";
// Masked is let through to the activity check like loaded, so the result is the not-running error
// and not a load failure.
constexpr char kMasked[] = "LoadState=masked\nActiveState=inactive\nSubState=dead\n";
#if defined(_WIN32)

platform::ProcessResult Tool(std::string program, std::vector<std::string> args) {
  platform::Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  cmd.combine_output = true;
  return platform::RunProcess(base::Context::Background(), cmd);
}

TEST(WindowsInstanceSources, ServiceNames) {
  // The prefix matches in any letter case. The default comes back in its fixed spelling, while a
  // named instance keeps its own, as "Dev" does. An empty result means the service is not an
  // instance.
  EXPECT_EQ(InstanceFromServiceName("MSSQLSERVER"), "MSSQLSERVER");
  EXPECT_EQ(InstanceFromServiceName("mssqlserver"), "MSSQLSERVER");
  EXPECT_EQ(InstanceFromServiceName("MSSQL$SQLEXPRESS"), "SQLEXPRESS");
  EXPECT_EQ(InstanceFromServiceName("mssql$Dev"), "Dev");
  EXPECT_EQ(InstanceFromServiceName("MSSQL$"), "");
  EXPECT_EQ(InstanceFromServiceName("MSSQLFDLauncher"), "");
  EXPECT_EQ(InstanceFromServiceName("SQLAgent$SQLEXPRESS"), "");
}

// A fixture registry written with `reg add` under a key of the test's own (both views), and a
// stopped service registered with `sc create` for one instance: both sources, merged.
TEST(WindowsInstanceSources, RegistryAndServicesOfTheMachine) {
  // A key under the current user's hive can be written without administrator rights and keeps the
  // fixture apart from the machine's real instances.
  const std::string base = "HKCU\\Software\\BrennixDiscoveryTest";
  const std::string names = "Microsoft\\Microsoft SQL Server\\Instance Names\\SQL";
  (void)Tool("reg", {"delete", base, "/f"});
  // The assertion returns only from this lambda, so a failed add marks the test as failed but does
  // not stop it.
  auto add = [&](const std::string& key, const std::string& name, const std::string& data) {
    auto r = Tool("reg", {"add", key, "/v", name, "/t", "REG_SZ", "/d", data, "/f"});
    ASSERT_FALSE(r.err) << r.output;
  };
  add(base + "\\" + names, "MSSQLSERVER", "MSSQL16.MSSQLSERVER");
  add(base + "\\" + names, "BrennixDiscoA", "MSSQL16.A");
  // The same instance as in the 64-bit view in another letter case, to make the merge join the
  // two.
  add(base + "\\WOW6432Node\\" + names, "brennixdiscoa", "MSSQL12.A");
  add(base + "\\WOW6432Node\\" + names, "BrennixDiscoOld", "MSSQL12.OLD");

  WindowsInstanceSources sources(base);
  auto registry = sources.readRegistryInstances();
  // The registry lists a key's values in an order of its own.
  EXPECT_THAT(registry, UnorderedElementsAre(Registry("MSSQLSERVER"), Registry("BrennixDiscoA"),
                                             Registry("brennixdiscoa", kSourceRegistry32),
                                             Registry("BrennixDiscoOld", kSourceRegistry32)));
  // A key that does not exist gives an empty list, not a failure.
  EXPECT_TRUE(WindowsInstanceSources(base + "\\Missing").readRegistryInstances().empty());

  // A stopped service of the named instance A (never started: its program does not exist).
  const std::string service = "MSSQL$BrennixDiscoA";
  (void)Tool("sc", {"delete", service});
  // sc expects the value separated from "binPath=", hence two arguments.
  auto created = Tool("sc", {"create", service, "binPath=", "C:\\nowhere\\sqlservr.exe"});
  // The skip returns from the test at once, so the registry fixture has to be deleted before it.
  if (created.err) {
    (void)Tool("reg", {"delete", base, "/f"});
    GTEST_SKIP() << "cannot register a service here (needs administrator rights): "
                 << created.output;
  }
  // Must be read while the service exists. The cleanup follows directly, before the assertions, so
  // a failing one leaves nothing behind.
  auto services = sources.readServiceInstances();
  (void)Tool("sc", {"delete", service});
  (void)Tool("reg", {"delete", base, "/f"});
  // The machine may have SQL Server services of its own; only the one created here is judged.
  auto ours = std::find_if(services.begin(), services.end(),
                           [&](const auto& c) { return c.ServiceName == service; });
  ASSERT_NE(ours, services.end());
  EXPECT_EQ(*ours, Service("BrennixDiscoA", service, "Windows 服务未运行"));

  auto merged = MergeSQLInstanceCandidates({registry, {*ours}});
  // Four registry records and one service give three instances, because BrennixDiscoA appears
  // three times.
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].Name, "MSSQLSERVER");
  EXPECT_EQ(merged[1].Name, "BrennixDiscoA");
  EXPECT_EQ(merged[1].ServiceName, service);
  EXPECT_EQ(merged[1].Error, "Windows 服务未运行");
  // This order also shows that the 64-bit view is read before the 32-bit one, which the unordered
  // match above does not check.
  EXPECT_THAT(merged[1].Sources, ElementsAre("registry64", "registry32", "service"));
  EXPECT_EQ(merged[2].Name, "BrennixDiscoOld");
}

#else

TEST(ServiceInstancesFromSystemctl, RecordedOutputs) {
  struct Case {
    const char* name;
    // Written as output, then error; an empty error stands for a command that ran successfully.
    platform::ProcessResult run;
    bool listed;
    std::string error;
  };
  const Error exit1 = Error::New("exit status 1");
  const std::vector<Case> cases = {
      {"running", {kRunning, {}}, true, ""},
      {"starting", {kStarting, {}}, true, ""},
      {"stopped", {kStopped, {}}, true, "Windows 服务未运行"},
      {"failed", {kFailed, {}}, true, "Windows 服务未运行"},
      {"stopping", {kStopping, {}}, true, "Windows 服务未运行"},
      {"masked", {kMasked, {}}, true, "Windows 服务未运行"},
      {"crlf", {"LoadState=loaded\r\nActiveState=active\r\n", {}}, true, ""},
      {"bad setting",
       {kBadSetting, {}},
       true,
       "无法打开 Windows 服务: Unit mssql-server.service has a bad unit file setting."},
      {"load error without text",
       {"LoadState=error\nLoadError=\nActiveState=inactive\n", {}},
       true,
       "无法打开 Windows 服务: load state error"},
      {"no state",
       {"LoadState=loaded\n", {}},
       true,
       "无法读取 Windows 服务状态: systemctl printed no ActiveState"},
      {"no such unit", {kNotFound, {}}, false, ""},
      {"empty output", {"", {}}, false, ""},
      {"no systemd",
       {"System has not been booted with systemd as init system (PID 1). Can't operate.\n", exit1},
       false,
       ""},
      {"no systemctl", {"", platform::ErrNotFound}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a finished result, so all these cases run without systemd on the machine.
    auto got = ServiceInstancesFromSystemctl(c.run);
    if (!c.listed) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    // Guards the indexing below; on failure it ends the whole test, and the trace tells which case
    // it was.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Name, "MSSQLSERVER");
    EXPECT_EQ(got[0].Server, "localhost");
    EXPECT_EQ(got[0].ServiceName, "mssql-server");
    EXPECT_EQ(got[0].Source, "service");
    EXPECT_EQ(got[0].Error, c.error);
  }
}

// The real child process: a stand-in systemctl that records its arguments and prints what
// systemd would for a running unit.
TEST(SystemdInstanceSources, AsksSystemctlAboutTheUnit) {
  testutil::TempDir dir;
  std::filesystem::path args_file = dir / "args";
  std::filesystem::path script = dir / "systemctl";
  // The owner's execute permission is needed because the script is started directly as a program.
  // It writes one argument per line, then prints a loaded and active unit.
  testutil::WriteFileWithMode(script,
                              "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args_file.string() +
                                  "'\nprintf 'LoadState=loaded\\nActiveState=active\\n'\n",
                              std::filesystem::perms::owner_all);
  SystemdInstanceSources sources(script.string());
  EXPECT_TRUE(sources.readRegistryInstances().empty());
  auto found = sources.readServiceInstances();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Error, "");
  // One line per argument proves that the property list is passed as a single argument and the
  // unit name comes last.
  EXPECT_EQ(testutil::ReadFile(args_file),
            "show\n--no-pager\n--property=LoadState,LoadError,ActiveState,SubState\n"
            "mssql-server.service\n");

  // A program that cannot be started gives a run error, which counts as no instances; with no
  // registry either, discovery then fails as a whole.
  SystemdInstanceSources missing((dir / "no-such-program").string());
  EXPECT_TRUE(missing.readServiceInstances().empty());
  auto none = DiscoverLocalSQLInstances(missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "未发现本机 SQL Server 实例");
}

#endif  // _WIN32

}  // namespace
}  // namespace brennix::onboarding
