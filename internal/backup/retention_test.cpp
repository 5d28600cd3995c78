/*
 * Runs the retention pass through engines over in-memory storages, then checks which backups are
 * left and what was logged. A test describes a listing as names with days; the fixture stores it
 * with sidecars and modification times, builds an engine on a fixed clock around it and calls
 * cleanup. What is left is read from the memory storage itself, beneath any wrapper that adds a
 * role, refuses a call or claims other sizes. Backups are grouped by what their names say and
 * ordered by time, so the small name builders decide what each test means. The last test goes
 * through a whole backup run instead.
 */
#include "internal/backup/retention.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>
#include <optional>

#include "internal/backup/engine.h"
#include "internal/logger/logger.h"
#include "internal/storage/storagetest/memory.h"
#include "internal/testutil/testutil.h"

namespace brennix::backup {
namespace {

using storage::kRoleLocalFallback;
using storage::kRolePlatformManaged;
using storage::kRoleSelfManaged;
using storage::StorageMeta;
using storage::WithStorageMetadata;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

const Context kCtx = Context::Background();
// The default identity tag of the name builders: names built without a tag argument share it, so
// fulls, differentials and logs of one database fall under the same identity.
const std::string kTag = "s0123456789abcdef";

// One object of a synthetic listing: its name, the day of March 2024 (and hour) it was stored,
// its size. Stored under "bk/202403DD/<name>" with that modification time.
struct Obj {
  std::string name;
  // Picks both the date directory of the key and the modification time, so it has to match the day
  // inside name.
  int day;
  // Sets the modification time alone; the hour in the name comes from the name builder. Log(1, 3,
  // ...) listed with just a day is stamped 03:00 but modified at 02:00.
  int hour = 2;
  // Real bytes, not just a number: Store writes this many characters, so quota sums in the tests
  // are multiples of 100 unless a wrapper claims other sizes.
  int64_t size = 100;
};

// Stamp(5, 2) gives "20240305_020000"; the zero padding keeps text order equal to time order.
std::string Stamp(int day, int hour) { return fmt::format("202403{:02d}_{:02d}0000", day, hour); }
// Full(1) gives "Sales_full_s0123456789abcdef_20240301_020000.bak.zip". Another db or tag makes
// another identity, and with it a separate chain.
std::string Full(int day, int hour = 2, const std::string& db = "Sales",
                 const std::string& tag = kTag) {
  return db + "_full_" + tag + "_" + Stamp(day, hour) + ".bak.zip";
}
std::string Diff(int day, int hour = 2, const std::string& db = "Sales",
                 const std::string& tag = kTag) {
  return db + "_diff_" + tag + "_" + Stamp(day, hour) + ".bak.zip";
}
// Logs differ from the other two in the extension as well: ".trn.zip" instead of ".bak.zip".
std::string Log(int day, int hour = 2, const std::string& db = "Sales",
                const std::string& tag = kTag) {
  return db + "_log_" + tag + "_" + Stamp(day, hour) + ".trn.zip";
}
// A directory archive of "<stem>" as the directory source names it; repeat > 1 is the name a
// second archive of the same directory in one run gets (stored encrypted to be managed).
std::string Archive(const std::string& stem, int day, int repeat = 1) {
  // No identity tag here: the stem alone tells one directory's archives from another's.
  std::string name = stem + "_full_" + Stamp(day, 2) + ".zip";
  // With stem "a", day 1 and repeat 2 the name is "a_full_20240301_020000.zip-2.enc": the number
  // follows ".zip", so the name no longer ends like a plain archive.
  return repeat > 1 ? name + "-" + std::to_string(repeat) + ".enc" : name;
}
// The "bk" must equal the WithPrefix value of the engines below, because the pass lists only what
// lies under the engine's prefix.
std::string KeyOf(const std::string& name, int day) {
  return fmt::format("bk/202403{:02d}/{}", day, name);
}
std::string KeyOf(const Obj& o) { return KeyOf(o.name, o.day); }

// Only the role is filled in; the other metadata keeps its defaults, so a difference between two
// cases comes from the role.
StorageMeta Role(const std::string& role) {
  StorageMeta meta;
  meta.Role = role;
  return meta;
}

// Forwards to a memory storage; can refuse one key's deletion or every listing.
class Faulty : public storage::Storage, public storage::StorageWrapper {
 public:
  explicit Faulty(std::shared_ptr<storagetest::MemoryStorage> inner) : inner_(std::move(inner)) {}
  Error Delete(const Context& ctx, const std::string& key) override {
    // The refusal comes before the inner call, so the object really stays in memory and a later
    // pass finds it again.
    if (key == refuse_delete) return Error::New("memory: delete refused");
    return inner_->Delete(ctx, key);
  }
  Error Download(const Context& ctx, const std::string& key, base::Writer& w) override {
    return inner_->Download(ctx, key, w);
  }
  storage::ListResult List(const Context& ctx, const std::string& prefix) override {
    if (fail_list) return {{}, Error::New("memory: listing refused")};
    storage::ListResult listed = inner_->List(ctx, prefix);
    // Replaces the size in the listing only; the stored bytes stay as they are. Keys without an
    // entry keep their real size.
    for (auto& f : listed.files) {
      if (auto it = listed_size.find(f.Key); it != listed_size.end()) f.Size = it->second;
    }
    return listed;
  }
  Error Ping(const Context& ctx) override { return inner_->Ping(ctx); }
  std::string Type() const override { return "faulty"; }
  Error Upload(const Context& ctx, const std::string& key, base::Reader& r) override {
    return inner_->Upload(ctx, key, r);
  }
  // Hands out a plain pointer that stays valid as long as this wrapper, which shares ownership of
  // the inner storage.
  storage::Storage* Unwrap() const override { return inner_.get(); }

  std::string refuse_delete;
  bool fail_list = false;
  std::map<std::string, int64_t> listed_size;  // sizes the listing claims instead of the real ones

 private:
  std::shared_ptr<storagetest::MemoryStorage> inner_;
};

class RetentionTest : public ::testing::Test {
 protected:
  // Init returns an Error that is true on failure, hence ASSERT_FALSE. Each test has its own
  // fixture and directory, so it never reads log lines of another test.
  void SetUp() override { ASSERT_FALSE(logger::Init(dir_.str(), logger::Level::kInfo)); }
  void TearDown() override { logger::Close(); }
  // Returns what the test has logged up to now; the cases of one table write to the same log, so
  // an expected line should carry a key or number of its own case.
  std::string LogText() { return testutil::ReadFile(dir_ / "logs" / "brennix.log"); }

  // A memory storage holding the objects, each backup with its sidecar.
  std::shared_ptr<storagetest::MemoryStorage> Store(const std::vector<Obj>& objs) {
    auto m = std::make_shared<storagetest::MemoryStorage>(&clock_);
    for (const auto& o : objs) {
      // Put comes first because SetModTime needs an existing object; it then replaces the time
      // with the one the case asks for.
      m->Put(KeyOf(o), std::string(static_cast<size_t>(o.size), 'x'));
      EXPECT_FALSE(m->SetModTime(KeyOf(o), base::LocalDate(2024, 3, o.day, o.hour)));
      m->Put(KeyOf(o) + ".sha256", "digest");
    }
    return m;
  }

  // full and incr are the engine's own counts: full backups kept, then differentials per chain,
  // which also limits the logs of an identity. The quota matters only for a platform managed
  // target.
  std::shared_ptr<Engine> EngineFor(std::vector<std::shared_ptr<storage::Storage>> targets,
                                    int full, int incr, int64_t quota = 0) {
    std::vector<Option> opts = {WithPrefix("bk"), WithClock(&clock_), WithRetain(full, incr),
                                WithQuota(quota)};
    for (auto& t : targets) opts.push_back(WithStorage(t));
    return New(opts);
  }

  // Base names of what is left; a sidecar must never outlive its backup.
  static std::vector<std::string> Left(const storagetest::MemoryStorage& m) {
    std::vector<std::string> names;
    auto keys = m.Keys();
    for (const auto& key : keys) {
      if (key.ends_with(".sha256")) {
        // 7 is the length of ".sha256"; cutting it off gives the key of the backup the sidecar
        // belongs to.
        std::string backup = key.substr(0, key.size() - 7);
        EXPECT_TRUE(m.Get(backup).has_value()) << "sidecar left behind: " << key;
        continue;
      }
      // Drops the date directory. Names still differ by day because each one carries its stamp.
      names.push_back(key.substr(key.find_last_of('/') + 1));
    }
    return names;
  }

  testutil::TempDir dir_;
  // Fixed at 20 March 2024, 10:00, so seven days back is 13 March, 10:00. In the local fallback
  // cases a backup of day 12 or before is too old and one of day 14 or later is not.
  base::FakeClock clock_{base::LocalDate(2024, 3, 20, 10, 0, 0)};
};

TEST_F(RetentionTest, RulesByRoleOverSyntheticListings) {
  // Has no tag between kind and stamp, so its identity differs from that of Diff(2), which must
  // join it all the same.
  const std::string untagged_full = "Sales_full_20240301_020000.bak.zip";
  const std::string dir_a1 = "src_dirA_0a1b2c_full_20240301_020000.zip";
  const std::string dir_a2 = "src_dirA_0a1b2c_full_20240302_020000.zip";
  const std::string dir_b1 = "src_dirB_3d4e5f_full_20240301_020000.zip";
  const std::string copy1 = "Sales_filecopy_20240301_020000.mdf.zip";
  const std::string copy2 = "Stock_filecopy_20240302_020000.mdf.zip";
  // These two names give neither a database with a tag nor a directory stem that forms a chain;
  // they are counted together with the file copies.
  const std::string stamped = "20240303_020000_dump.zip";
  const std::string gz = "Misc_full_20240304_020000.gz";
  // The same copy without ".zip". The pass does not take it for a managed backup, so it must stay
  // and must not use up a place in the count.
  const std::string raw_copy = "Sales_filecopy_20240301_020000.mdf";
  struct Case {
    const char* name;
    std::optional<std::string> role;  // nullopt: a storage without metadata
    int full, incr;
    int64_t quota;
    std::vector<Obj> objs;
    std::vector<std::string> left;
    // Left empty where the case checks only the remaining backups.
    std::string log;  // a line the pass must have written
  };
  // Sizes are 100 bytes each. With quota 250, four backups make 400; dropping Full(1) with Diff(2)
  // leaves 200, which fits. With quota 50 the log goes too, but the newest chain stays at 200 and
  // a warning is logged. In the shared pool with count 2, copy1 and copy2 go while stamped and gz
  // stay; Full(5) is counted in its own chain. With full count 0 nothing is trimmed by number,
  // although incr is 1. In the fallback, Diff(15) is young enough but goes with its Full(10), as
  // it cannot be restored without it.
  const std::vector<Case> cases = {
      {"oldest chain goes with its differentials",
       kRoleSelfManaged,
       2,
       7,
       0,
       {{Full(1), 1}, {Diff(2), 2}, {Diff(3), 3}, {Full(5), 5}, {Diff(6), 6}, {Full(10), 10}},
       {Full(5), Diff(6), Full(10)},
       "已清理旧备份 [memory]: " + KeyOf(Full(1), 1)},
      {"differentials beyond the count in every chain",
       std::nullopt,
       30,
       2,
       0,
       {{Full(1), 1},
        {Diff(2), 2},
        {Diff(3), 3},
        {Diff(4), 4},
        {Full(5), 5},
        {Diff(6), 6},
        {Diff(7), 7},
        {Diff(8), 8}},
       {Full(1), Diff(3), Diff(4), Full(5), Diff(7), Diff(8)},
       ""},
      {"log backups per identity, not per chain",
       kRoleSelfManaged,
       30,
       2,
       0,
       {{Full(1), 1},
        {Log(2), 2},
        {Log(3), 3},
        {Full(4), 4},
        {Log(5), 5},
        {Log(6), 6},
        {Log(2, 2, "Stock"), 2}},
       {Full(1), Full(4), Log(5), Log(6), Log(2, 2, "Stock")},
       ""},
      {"names without identity share one pool; unmanaged objects stay",
       kRoleSelfManaged,
       2,
       7,
       0,
       {{copy1, 1}, {copy2, 2}, {stamped, 3}, {gz, 4}, {Full(5), 5}, {raw_copy, 1}},
       {stamped, gz, Full(5), raw_copy},
       ""},
      {"each directory is its own chain",
       kRoleSelfManaged,
       1,
       7,
       0,
       {{dir_a1, 1}, {dir_a2, 2}, {dir_b1, 1}},
       {dir_a2, dir_b1},
       ""},
      {"tagged differential joins the untagged full; one without any full is an orphan",
       kRoleSelfManaged,
       5,
       7,
       0,
       {{untagged_full, 1}, {Diff(2), 2}, {Diff(3, 2, "Stock"), 3}},
       {untagged_full, Diff(2)},
       ""},
      {"count 0 removes only orphans",
       kRoleSelfManaged,
       0,
       1,
       0,
       {{Full(1), 1},
        {Diff(2), 2},
        {Diff(3), 3},
        {Log(2), 2},
        {Log(3), 3},
        {Diff(4, 2, "Stock"), 4}},
       {Full(1), Diff(2), Diff(3), Log(2), Log(3)},
       ""},
      {"local fallback keeps 3 chains above the engine's count",
       kRoleLocalFallback,
       30,
       7,
       0,
       {{Full(14), 14}, {Full(15), 15}, {Full(16), 16}, {Full(17), 17}, {Full(18), 18}},
       {Full(16), Full(17), Full(18)},
       ""},
      {"local fallback keeps 3 chains below the engine's count",
       kRoleLocalFallback,
       1,
       7,
       0,
       {{Full(15), 15}, {Full(16), 16}, {Full(17), 17}, {Full(18), 18}},
       {Full(16), Full(17), Full(18)},
       ""},
      {"local fallback drops what is older than 7 days, dependents included",
       kRoleLocalFallback,
       30,
       7,
       0,
       {{Full(10), 10}, {Log(12), 12}, {Diff(15), 15}, {Full(16), 16}, {Log(17), 17}},
       {Full(16), Log(17)},
       ""},
      {"local fallback keeps its newest chain even past 7 days",
       kRoleLocalFallback,
       30,
       7,
       0,
       {{Full(1), 1}, {Full(5), 5}, {Diff(6), 6}, {Log(6), 6}, {copy1, 1}},
       {Full(5), Diff(6), copy1},
       "最新备份已超过 7 天，为保证可恢复仍予保留 [memory] " + KeyOf(Full(5), 5)},
      {"local fallback keeps the newest of every group without identity past 7 days",
       kRoleLocalFallback,
       30,
       7,
       0,
       {{Archive("src_dirA_0a1b2c", 1, 2), 1},
        {Archive("src_dirA_0a1b2c", 3, 2), 3},
        {Archive("src_dirB_3d4e5f", 2, 2), 2},
        {copy1, 1}},
       {Archive("src_dirA_0a1b2c", 3, 2), Archive("src_dirB_3d4e5f", 2, 2), copy1},
       ""},
      {"platform quota removes the oldest chain until the rest fits",
       kRolePlatformManaged,
       30,
       7,
       250,
       {{Full(1), 1}, {Diff(2), 2}, {Full(3), 3}, {Diff(4), 4}},
       {Full(3), Diff(4)},
       ""},
      {"platform quota below the newest backup keeps the newest chain",
       kRolePlatformManaged,
       30,
       7,
       50,
       {{Full(1), 1}, {Diff(2), 2}, {Full(3), 3}, {Diff(4), 4}, {Log(4), 4}},
       {Full(3), Diff(4)},
       "存储配额不足以保留最新备份 [memory]: 配额 50 B，清理后仍占用 200 B"},
      {"self-managed target is not held to the quota",
       kRoleSelfManaged,
       30,
       7,
       1,
       {{Full(1), 1}, {Full(2), 2}},
       {Full(1), Full(2)},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Store and engine are new for each case, so deletions of one case cannot affect the next.
    auto mem = Store(c.objs);
    std::shared_ptr<storage::Storage> target = mem;
    // The wrapper goes around mem while mem itself is kept, so Left can still look at the objects
    // directly. Without a role the bare storage is used and must follow the engine's counts.
    if (c.role) target = WithStorageMetadata(mem, Role(*c.role));
    cleanup(*EngineFor({target}, c.full, c.incr, c.quota), kCtx);
    // The order is ignored: the cases state what survives, not how the storage sorts its keys.
    EXPECT_THAT(Left(*mem), UnorderedElementsAreArray(c.left));
    if (!c.log.empty()) {
      EXPECT_THAT(LogText(), HasSubstr(c.log));
    }
  }
}

// Several sources on one storage: each backup is kept by the count of the source it belongs to,
// whichever source's run cleans up (or a manual run with the engine's own count); backups of no
// configured source keep the engine's own count.
TEST_F(RetentionTest, EachSourcesBackupsKeepTheirOwnCountWhicheverSourceRuns) {
  // A second instance tag, so the Stock backups belong to the stock source and not to sales, which
  // is bound to kTag.
  const std::string kTag2 = "sfedcba9876543210";
  // Differs from every source's count (2, 4, 1 and 3), so a backup kept by the wrong count shows
  // up in the result.
  constexpr int kEngineCount = 5;
  const std::string alpha = "alpha_Docs_0a1b2c", beta = "beta_Docs_3d4e5f";
  const std::string gone = "gone_Docs_777777";  // a source removed from the configuration
  // alpha 2 and beta 4: directory sources; sales 1: database Sales of the kTag instance;
  // stock 3: every database of the kTag2 instance.
  std::vector<SourceRetention> sources(4);
  sources[0].Source = "alpha";
  sources[0].Archives = {alpha};
  sources[0].Full = sources[0].Incr = 2;
  sources[1].Source = "beta";
  sources[1].Archives = {"BETA_docs_3D4E5F"};  // names are compared in lower case
  sources[1].Full = sources[1].Incr = 4;
  sources[2].Source = "sales";
  sources[2].SQLTag = kTag;
  sources[2].Databases = {"Sales"};
  sources[2].Full = sources[2].Incr = 1;
  sources[3].Source = "stock";
  sources[3].SQLTag = kTag2;
  sources[3].Full = sources[3].Incr = 3;
  // The name is used for the trace only; the number is what the run passes as its own count. 0
  // stands for the manual run, which leaves the engine's count in place.
  const std::vector<std::pair<std::string, int>> runs = {
      {"alpha", 2}, {"beta", 4}, {"sales", 1}, {"stock", 3}, {"manual", 0}};

  struct Case {
    const char* name;
    std::string role;
    int64_t quota;
    std::vector<Obj> objs;
    std::vector<std::string> left;
  };
  std::vector<Case> cases;
  {
    Case c{"self-managed: every source by its own count", kRoleSelfManaged, 0, {}, {}};
    for (int day = 1; day <= 4; ++day) {
      c.objs.push_back({Archive(alpha, day), day});
      c.objs.push_back({Archive(beta, day), day});
      c.objs.push_back({Full(day, 2, "Stock", kTag2), day});
      c.objs.push_back({Log(day, 3, "Stock", kTag2), day});
      // Second archives of the same directory are counted apart from the first ones: alpha keeps
      // two of each, days 3 and 4, not two in total.
      c.objs.push_back({Archive(alpha, day, 2), day});
    }
    // Six archives against the engine's count of 5, so day 1 has to go although no configured
    // source claims it.
    for (int day = 1; day <= 6; ++day) c.objs.push_back({Archive(gone, day), day});
    // Sales keeps one chain and one differential in it; Other, a database sales does not list,
    // keeps the engine's count.
    c.objs.insert(c.objs.end(), {{Full(1), 1},
                                 {Diff(2), 2},
                                 {Full(3), 3},
                                 {Diff(4), 4},
                                 {Diff(5), 5},
                                 {Full(1, 2, "Other"), 1},
                                 {Full(2, 2, "Other"), 2}});
    // Beta has 4 archives and a count of 4, so it loses none. Stock keeps days 2 to 4 of both
    // fulls and logs. Sales loses the chain of Full(1) with Diff(2), then Diff(4) from the chain
    // that stays. Other has two fulls against a count of 5 and keeps both.
    c.left = {Archive(alpha, 3),
              Archive(alpha, 4),
              Archive(alpha, 3, 2),
              Archive(alpha, 4, 2),
              Archive(beta, 1),
              Archive(beta, 2),
              Archive(beta, 3),
              Archive(beta, 4),
              Full(2, 2, "Stock", kTag2),
              Full(3, 2, "Stock", kTag2),
              Full(4, 2, "Stock", kTag2),
              Log(2, 3, "Stock", kTag2),
              Log(3, 3, "Stock", kTag2),
              Log(4, 3, "Stock", kTag2),
              Full(3),
              Diff(5),
              Full(1, 2, "Other"),
              Full(2, 2, "Other")};
    for (int day = 2; day <= 6; ++day) c.left.push_back(Archive(gone, day));
    cases.push_back(c);
  }
  {
    // The local fallback's 3 chains and 7 days hold for every source alike.
    Case c{"local fallback: 3 chains and 7 days for every source", kRoleLocalFallback, 0, {}, {}};
    // Days 15 to 19 all lie within the seven days, so only the limit of 3 chains acts here. It
    // overrides alpha's 2 as well as beta's 4, leaving days 17 to 19 for each.
    for (int day = 15; day <= 19; ++day) {
      c.objs.push_back({Archive(alpha, day), day});
      c.objs.push_back({Archive(beta, day), day});
    }
    // Two archives are within the limit of 3, so only age can remove the one of day 10.
    c.objs.push_back({Archive(gone, 10), 10});
    c.objs.push_back({Archive(gone, 16), 16});
    for (int day = 17; day <= 19; ++day) {
      c.left.push_back(Archive(alpha, day));
      c.left.push_back(Archive(beta, day));
    }
    c.left.push_back(Archive(gone, 16));
    cases.push_back(c);
  }
  // The quota takes the oldest backups of the storage, whoever they belong to.
  cases.push_back({"platform quota: oldest first across sources",
                   kRolePlatformManaged,
                   300,
                   {{Archive(alpha, 1), 1},
                    {Archive(beta, 2), 2},
                    {Archive(alpha, 3), 3},
                    {Archive(beta, 4), 4}},
                   {Archive(beta, 2), Archive(alpha, 3), Archive(beta, 4)}});

  for (const auto& c : cases) {
    // Each listing is cleaned once per runner from a fresh store, and the expected result does not
    // depend on the runner. In the quota case, 400 bytes against 300 cost only alpha's day 1: a
    // total equal to the quota fits.
    for (const auto& [runner, count] : runs) {
      SCOPED_TRACE(std::string(c.name) + ", run of " + runner);
      auto mem = Store(c.objs);
      auto engine =
          New({WithPrefix("bk"), WithClock(&clock_), WithRetain(kEngineCount, kEngineCount),
               WithQuota(c.quota), WithSourceRetention(sources),
               WithStorage(WithStorageMetadata(mem, Role(c.role)))});
      // Must come before cleanup: the returned engine takes the place of the first one and carries
      // the running source's count.
      if (count > 0) engine = engine->WithRetentionForSource(count, count);
      cleanup(*engine, kCtx);
      // Some cases plan more than one batch of deletions.
      cleanup(*engine, kCtx);
      // Checked after both passes, so running the pass again over a storage already trimmed must
      // not remove anything more.
      EXPECT_THAT(Left(*mem), UnorderedElementsAreArray(c.left));
    }
  }
}

// Listed sizes are the storage's word: sums that pass the largest size must not wrap into a
// small total that fits any quota.
TEST_F(RetentionTest, QuotaOverHugeListedSizes) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    std::vector<int64_t> sizes;  // of the fulls of days 1, 2 and 3
    std::vector<std::string> left;
  };
  // Plain 64-bit addition would turn the first row, twice kMax - 1 plus 100, into 96, which fits
  // the quota of 1000 and would remove nothing. In the second row dropping day 1 leaves 101, so
  // days 2 and 3 stay. In the third, adding -kMax would cancel kMax and leave 100; counted as
  // nothing, it does not hide day 2, so both older fulls go. The last row keeps the newest
  // although it alone exceeds the quota.
  const Case cases[] = {
      {"two near the largest size", {kMax - 1, kMax - 1, 100}, {Full(3)}},
      {"the largest size and one byte", {kMax, 1, 100}, {Full(2), Full(3)}},
      {"negative sizes count as nothing", {-kMax, kMax, 100}, {Full(3)}},
      {"the newest alone over the quota", {100, 100, kMax}, {Full(3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mem = Store({{Full(1), 1}, {Full(2), 2}, {Full(3), 3}});
    // The objects in memory are 100 bytes each; the huge sizes exist only in what this wrapper
    // lists.
    auto faulty = std::make_shared<Faulty>(mem);
    for (int day = 1; day <= 3; ++day)
      faulty->listed_size[KeyOf(Full(day), day)] = c.sizes[day - 1];
    // Counts of 30 and 7 are never reached by three fulls, so any deletion here comes from the
    // quota. The role wraps the faulty storage, so its claimed sizes reach the pass.
    cleanup(*EngineFor({WithStorageMetadata(faulty, Role(kRolePlatformManaged))}, 30, 7, 1000),
            kCtx);
    EXPECT_THAT(Left(*mem), UnorderedElementsAreArray(c.left));
  }
}

TEST_F(RetentionTest, TenDeletionsPerCleanupDifferentialsFirst) {
  std::vector<Obj> objs = {{Full(1), 1}, {Full(14), 14}};
  // Twelve differentials, days 2 to 13, all depend on Full(1); Full(14) is the newest chain and
  // has none.
  for (int day = 2; day <= 13; ++day) objs.push_back({Diff(day), day});
  auto mem = Store(objs);
  auto engine = EngineFor({mem}, 1, 0);

  // Count 1 plans 13 deletions: twelve differentials, then Full(1). The limit of 10 takes Diff(2)
  // to Diff(11), so the full and its two newest differentials still form a usable chain in
  // between.
  cleanup(*engine, kCtx);
  EXPECT_THAT(Left(*mem), UnorderedElementsAreArray({Full(1), Diff(12), Diff(13), Full(14)}));
  EXPECT_THAT(LogText(),
              HasSubstr("清理分批执行 [memory]: 本次计划删除 13 个备份，当前先处理 10 个"));

  // The remaining three fit into one batch, and Full(1) may go since Diff(12) and Diff(13) are
  // deleted before it in the same call.
  cleanup(*engine, kCtx);
  EXPECT_THAT(Left(*mem), UnorderedElementsAreArray({Full(14)}));
}

TEST_F(RetentionTest, AFullStaysWhileOneOfItsDifferentialsCouldNotBeDeleted) {
  auto mem = Store({{Full(1), 1}, {Diff(2), 2}, {Diff(3), 3}, {Full(4), 4}});
  auto faulty = std::make_shared<Faulty>(mem);
  // The differential is refused, not the full: what is tested is that the full is held back
  // although its own deletion would succeed.
  faulty->refuse_delete = KeyOf(Diff(2), 2);
  auto engine = EngineFor({faulty}, 1, 7);

  // One refusal does not stop the batch: Diff(3) is still deleted, while Full(1) stays because
  // Diff(2) needs it.
  cleanup(*engine, kCtx);
  EXPECT_THAT(Left(*mem), UnorderedElementsAreArray({Full(1), Diff(2), Full(4)}));
  const std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("已清理旧备份失败 [faulty] " + KeyOf(Diff(2), 2) +
                             ": memory: delete refused"));
  EXPECT_THAT(log, HasSubstr("清理跳过全量备份 [faulty] " + KeyOf(Full(1), 1) +
                             ": 仍有差异备份未成功删除"));

  // With the refusal lifted, the next pass plans the chain again from a new listing and finishes
  // it, without any state kept from the first pass.
  faulty->refuse_delete.clear();
  cleanup(*engine, kCtx);
  EXPECT_THAT(Left(*mem), UnorderedElementsAreArray({Full(4)}));
}

TEST_F(RetentionTest, AStorageThatCannotBeListedIsSkippedAndTheNextStillCleaned) {
  auto unlisted_mem = Store({{Full(1), 1}, {Full(2), 2}});
  auto unlisted = std::make_shared<Faulty>(unlisted_mem);
  unlisted->fail_list = true;
  auto second = Store({{Full(1), 1}, {Full(2), 2}});
  // The storage that fails comes first on purpose; behind the healthy one, a pass that gave up at
  // the first error would go unnoticed.
  cleanup(*EngineFor({unlisted, second}, 1, 7), kCtx);
  EXPECT_THAT(LogText(), HasSubstr("清理失败，查询存储列表: memory: listing refused"));
  EXPECT_THAT(Left(*unlisted_mem), UnorderedElementsAreArray({Full(1), Full(2)}));
  EXPECT_THAT(Left(*second), UnorderedElementsAreArray({Full(2)}));
}

TEST_F(RetentionTest, TheFileJustStoredSurvivesItsOwnRunsCleanup) {
  // A differential without any full is an orphan; the run that stored it does not remove it.
  auto mem = Store({{Full(1), 1}, {Diff(5, 2, "Stock"), 5}});
  auto engine = EngineFor({mem}, 30, 7);
  // The set holds full storage keys, with prefix and date directory, not base names. The count of
  // 30 rules out any other reason for a deletion.
  cleanup(*engine, kCtx, {KeyOf(Diff(5, 2, "Stock"), 5)});
  EXPECT_THAT(Left(*mem), UnorderedElementsAreArray({Full(1), Diff(5, 2, "Stock")}));
  EXPECT_THAT(LogText(),
              HasSubstr("保留本次刚上传的备份 [memory] " + KeyOf(Diff(5, 2, "Stock"), 5)));
  // Without the set the protection is gone: it holds for one call, and the orphan is then removed
  // like any other.
  cleanup(*engine, kCtx);
  EXPECT_THAT(Left(*mem), UnorderedElementsAreArray({Full(1)}));
}

TEST_F(RetentionTest, TargetsWithoutModificationTimesOrderADayByTheNameStamp) {
  // Both sit at midnight of their date directory; the key alone would put "_diff_" before
  // "_full_" and make the differential an orphan.
  auto mem = Store({{Full(5, 2), 5}, {Diff(5, 3), 5}});
  // A default time replaces the one Store has set, so both objects have equal times and only the
  // stamps, 02:00 and 03:00, can order them.
  ASSERT_FALSE(mem->SetModTime(KeyOf(Full(5, 2), 5), base::Time()));
  ASSERT_FALSE(mem->SetModTime(KeyOf(Diff(5, 3), 5), base::Time()));
  auto engine = EngineFor({mem}, 5, 7);
  auto listed = listManagedBackupFiles(*engine, kCtx, *mem);
  ASSERT_TRUE(listed);
  // Four objects are stored, but the two sidecars are not listed as backups. The ASSERT also
  // guards the index in the next check.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].Key, KeyOf(Full(5, 2), 5));
  cleanup(*engine, kCtx);
  EXPECT_THAT(Left(*mem), UnorderedElementsAreArray({Full(5, 2), Diff(5, 3)}));
}

// A source that hands over one file of the given name.
class OneFileSource : public datasource::DataSource {
 public:
  OneFileSource(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}
  datasource::BackupOutcome Backup(const Context&, const std::string&) override {
    std::filesystem::create_directories(dir_);
    // The content is 12 bytes long, the size reported for the file below; the two have to change
    // together.
    testutil::WriteFile(dir_ + "/" + name_, "backup bytes");
    datasource::BackupOutcome out;
    out.files.push_back({dir_ + "/" + name_, name_, 12, "", {}});
    return out;
  }
  Result<bool> HasChanged(const Context&) override { return true; }
  std::string Name() const override { return "stock"; }
  std::string Status() const override { return "ok"; }
  std::string Type() const override { return "file"; }

 private:
  std::string dir_;
  std::string name_;
};

TEST_F(RetentionTest, ABackupRunNeverRemovesWhatItJustStored) {
  // A quota smaller than anything and a differential without a full: before the run keeps its
  // own file, retention removed it straight away.
  auto mem = Store({{Full(1, 2, "Sales"), 1}});
  auto target = WithStorageMetadata(mem, Role(kRolePlatformManaged));
  // The stamp equals the fixture clock, 20 March at 10:00, as for a backup made in this run. Stock
  // has no full here, so the file is an orphan from the start.
  const std::string name = "Stock_diff_" + kTag + "_20240320_100000.bak";
  OneFileSource src((dir_ / "cache").string(), name);
  // Compression is off, so the stored name stays the one handed over. The quota of 1 byte is
  // exceeded by either object alone, which puts as much pressure on the new file as the quota can.
  auto engine = New({WithPrefix("bk"), WithClock(&clock_), WithStorage(target), WithCompress(false),
                     WithCacheDir((dir_ / "cache").string()), WithQuota(1)});
  // The cleanup is not called here: it runs as part of the backup, which has to pass on the key it
  // has just stored.
  auto [result, err] = engine->ExecuteBackup(kCtx, src, "differential");
  ASSERT_FALSE(err) << err.message();
  // Has to be an ASSERT, as the next line reads the first element.
  ASSERT_EQ(result.Files.size(), 1u);
  EXPECT_EQ(result.Files[0].StorageKey, "bk/20240320/" + name);
  // Both stay over the quota: the new file because this run stored it, the Sales full as the one
  // chain on the storage.
  EXPECT_THAT(Left(*mem), UnorderedElementsAreArray({Full(1, 2, "Sales"), name}));
}

}  // namespace
}  // namespace brennix::backup
