/*
 * Runs one table of behaviour checks against a storage backend, adjusting expectations to what the
 * backend claims. RegisterConformance hands GoogleTest a creator for each row of kCases, capturing
 * the target factory, the claims and the row's function. When a case runs, SetUp builds its target
 * and TestBody calls that function with the fixture, which carries the context, the claims and
 * small helpers. Cases share no objects through the fixture, so a factory that returns a fresh
 * target lets them run in any order. Claims either skip a case through REQUIRE_CAP or select the
 * expected outcome inside it.
 */
#include "internal/storage/storagetest/conformance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "internal/storage/storagetest/sources.h"

namespace brennix::storagetest {

namespace {

using base::Context;
using storage::FindCapability;
using storage::ResumableUploader;
using storage::StalePartPruner;
using storage::Storage;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// An Error converts to true when it holds a failure, so the test is inverted here. Wrapping it
// keeps the message in the assertion output, which a bare boolean check would lose.
testing::AssertionResult Ok(const Error& err) {
  if (!err) return testing::AssertionSuccess();
  return testing::AssertionFailure() << err.message();
}

class ConformanceCase;
using CaseBody = void (*)(ConformanceCase&);

// Fixture for all cases: one class with a function pointer replaces a subclass per case. The
// public members are the state a case function works on; the factory and the function stay private
// because the fixture alone calls them.
class ConformanceCase : public testing::Test {
 public:
  ConformanceCase(TargetFactory factory, Capabilities caps, CaseBody body)
      : caps(std::move(caps)), factory_(std::move(factory)), body_(body) {}

  // The target is built here and not in the constructor because a skip raised in SetUp keeps
  // TestBody from running. That is what makes s() valid in the case functions: the storage pointer
  // is known to be set.
  void SetUp() override {
    target = factory_();
    if (!target.storage) GTEST_SKIP() << "no target: " << target.skip_reason;
  }
  void TestBody() override { body_(*this); }

  Storage& s() { return *target.storage; }

  // The reader lives on the stack, so the backend must have finished with it when Upload returns.
  Error Put(const std::string& key, const std::string& data) {
    base::StringReader r(data);
    return s().Upload(ctx, key, r);
  }
  // Bytes written before a failed download are dropped, and the caller sees the error alone. Cases
  // that care about partial output call Download directly.
  Result<std::string> Get(const std::string& key) {
    base::StringWriter w;
    if (auto err = s().Download(ctx, key, w); err) return base::Fail(err);
    return w.str();
  }
  // Sorting removes the backend's listing order from the comparison, so callers can use
  // ElementsAre with keys in byte order. A listing error is recorded as a test failure, but the
  // keys received are still returned.
  std::vector<std::string> Keys(const std::string& prefix) {
    auto res = s().List(ctx, prefix);
    EXPECT_TRUE(Ok(res.err)) << "List(" << prefix << ")";
    std::vector<std::string> keys;
    for (const auto& f : res.files) keys.push_back(f.Key);
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  // Null when no layer offers the capability, so cases check the result before using it.
  ResumableUploader* Resumable() { return FindCapability<ResumableUploader>(s()); }

  Context ctx = Context::Background();
  Capabilities caps;
  Target target;

 private:
  TargetFactory factory_;
  CaseBody body_;
};

// Needs a fixture reference named c in scope and a function returning void, because GTEST_SKIP
// leaves the function with a return statement. It therefore has to stand in the case body itself,
// not in a helper. The do-while makes the expansion a single statement.
#define REQUIRE_CAP(flag)                                              \
  do {                                                                 \
    if (!c.caps.flag) GTEST_SKIP() << "backend does not claim " #flag; \
  } while (0)

// ---- cases ----

void UploadDownloadReplace(ConformanceCase& c) {
  ASSERT_TRUE(Ok(c.Put("dir/obj.bak", "first")));
  EXPECT_EQ(c.Get("dir/obj.bak").value_or("<error>"), "first");
  ASSERT_TRUE(Ok(c.Put("dir/obj.bak", "second, longer")));
  EXPECT_EQ(c.Get("dir/obj.bak").value_or("<error>"), "second, longer");
  auto res = c.s().List(c.ctx, "dir");
  ASSERT_TRUE(Ok(res.err));
  ASSERT_EQ(res.files.size(), 1u);
  EXPECT_EQ(res.files[0].Key, "dir/obj.bak");
  // "second, longer" has 14 characters and "first" has 5, so a stale size from the first upload
  // would show here.
  EXPECT_EQ(res.files[0].Size, 14);
}

void UploadSizes(ConformanceCase& c) {
  // Empty, and large enough to take several buffers on every path.
  const std::string big = Pattern(3 * 1024 * 1024 + 17, 1);
  ASSERT_TRUE(Ok(c.Put("sizes/empty", "")));
  // The size is 3,145,745 bytes, 17 past a whole number of MiB, so copying in power-of-two blocks
  // ends with a short block.
  ASSERT_TRUE(Ok(c.Put("sizes/big", big)));
  EXPECT_EQ(c.Get("sizes/empty").value_or("<error>"), "");
  auto got = c.Get("sizes/big");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of content; the message
  // gives the received size instead.
  EXPECT_TRUE(*got == big) << "downloaded " << got->size() << " bytes";
  auto res = c.s().List(c.ctx, "sizes");
  ASSERT_TRUE(Ok(res.err));
  std::vector<std::pair<std::string, int64_t>> sizes;
  for (const auto& f : res.files) sizes.emplace_back(f.Key, f.Size);
  EXPECT_THAT(sizes, UnorderedElementsAre(std::pair<std::string, int64_t>("sizes/empty", 0),
                                          std::pair<std::string, int64_t>(
                                              "sizes/big", static_cast<int64_t>(big.size()))));
}

void DownloadMissingFails(ConformanceCase& c) {
  base::StringWriter w;
  // A true result means an error here. The writer must also stay empty, so a missing object cannot
  // be taken for a short one.
  EXPECT_TRUE(c.s().Download(c.ctx, "missing/obj.bak", w));
  EXPECT_EQ(w.str(), "");
}

void ListPrefixes(ConformanceCase& c) {
  auto before = base::SystemClock().Now();
  // Each key is stored with its own name as content, so the expected size of an object is the
  // length of its key.
  for (const char* key : {"p/a", "p/sub/b", "p2/c", "q/x"}) ASSERT_TRUE(Ok(c.Put(key, key)));
  auto after = base::SystemClock().Now();

  EXPECT_THAT(c.Keys(""), ElementsAre("p/a", "p/sub/b", "p2/c", "q/x"));
  // The key p2/c separates the two meanings of a prefix: it begins with p but does not lie in the
  // folder p.
  if (c.caps.folder_prefixes) {
    EXPECT_THAT(c.Keys("p"), ElementsAre("p/a", "p/sub/b"));
  } else {
    EXPECT_THAT(c.Keys("p"), ElementsAre("p/a", "p/sub/b", "p2/c"));
  }
  EXPECT_THAT(c.Keys("p/sub"), ElementsAre("p/sub/b"));
  EXPECT_THAT(c.Keys("nothing-here"), IsEmpty());

  auto res = c.s().List(c.ctx, "p/sub");
  ASSERT_TRUE(Ok(res.err));
  ASSERT_EQ(res.files.size(), 1u);
  // "p/sub/b" is seven characters long and was stored as its own content.
  EXPECT_EQ(res.files[0].Size, 7);
  if (c.caps.mod_times) {
    // File systems and servers keep coarse times; allow a little either side.
    auto t = res.files[0].ModTime;
    EXPECT_FALSE(t.IsZero());
    EXPECT_FALSE(t.Before(before - std::chrono::seconds(5))) << t.FormatRFC3339Nano();
    EXPECT_FALSE(t.After(after + std::chrono::seconds(5))) << t.FormatRFC3339Nano();
  }
}

void DeleteObjects(ConformanceCase& c) {
  ASSERT_TRUE(Ok(c.Put("del/a", "a")));
  ASSERT_TRUE(Ok(c.Put("del/b", "b")));
  ASSERT_TRUE(Ok(c.s().Delete(c.ctx, "del/a")));
  EXPECT_FALSE(c.Get("del/a").has_value());
  EXPECT_THAT(c.Keys("del"), ElementsAre("del/b"));
  // The key is already gone, so this second call shows how the backend treats a missing key; both
  // answers are accepted if they match the claim.
  Error missing = c.s().Delete(c.ctx, "del/a");
  if (c.caps.delete_missing_fails) {
    EXPECT_TRUE(missing) << "deleting a missing key succeeded";
  } else {
    EXPECT_TRUE(Ok(missing));
  }
}

void PingAndType(ConformanceCase& c) {
  EXPECT_TRUE(Ok(c.s().Ping(c.ctx)));
  EXPECT_EQ(c.s().Type(), c.caps.type);
}

void CapabilitiesFound(ConformanceCase& c) {
  // Claims and discovery agree, so a wrapper never hides or invents a capability.
  EXPECT_EQ(FindCapability<ResumableUploader>(c.s()) != nullptr, c.caps.resumable);
  // Comparing two booleans fails in both directions: a claim without the interface and an
  // interface without the claim.
  EXPECT_EQ(FindCapability<StalePartPruner>(c.s()) != nullptr, c.caps.prunes_parts);
}

void FailedUploadKeepsPrevious(ConformanceCase& c) {
  REQUIRE_CAP(atomic_upload);
  ASSERT_TRUE(Ok(c.Put("atomic/obj", "old content")));
  // The source holds 500,000 bytes but fails after 300,000, so the backend has accepted data
  // before it sees the error.
  BrokenReader r(Pattern(500000, 1), 300000);
  EXPECT_TRUE(c.s().Upload(c.ctx, "atomic/obj", r));
  EXPECT_EQ(c.Get("atomic/obj").value_or("<error>"), "old content");
  // The listing must hold the old object alone; a temporary object left by the failed upload would
  // appear beside it.
  EXPECT_THAT(c.Keys("atomic"), ElementsAre("atomic/obj"));
}

void ResumableWholeAndIdempotent(ConformanceCase& c) {
  REQUIRE_CAP(resumable);
  auto* r = c.Resumable();
  ASSERT_NE(r, nullptr);
  const std::string key = "res/whole.bak";
  // No part exists yet, which is offset 0 and not an error. The fallback of -1 keeps a failed call
  // from passing as 0.
  EXPECT_EQ(r->ResumableOffset(c.ctx, key).value_or(-1), 0);

  const std::string data = Pattern(1000000, 1);
  base::StringReader src(data);
  auto up = r->UploadResumable(c.ctx, key, src, 0);
  ASSERT_TRUE(Ok(up.err));
  EXPECT_EQ(up.n, 1000000);
  EXPECT_EQ(r->ResumableOffset(c.ctx, key).value_or(-1), 1000000);
  // Part files are ordinary objects of the target.
  EXPECT_THAT(c.Keys("res"), ElementsAre("res/whole.bak.bnxpart"));

  base::StringReader empty("");
  // With the part already complete, an empty source at its full length must change nothing and
  // still report the whole total. A caller that stopped between upload and commit can therefore
  // repeat the upload step.
  up = r->UploadResumable(c.ctx, key, empty, 1000000);
  ASSERT_TRUE(Ok(up.err));
  EXPECT_EQ(up.n, 1000000);
  EXPECT_EQ(r->ResumableOffset(c.ctx, key).value_or(-1), 1000000);

  ASSERT_TRUE(Ok(r->CommitResumable(c.ctx, key)));
  EXPECT_TRUE(c.Get(key).value_or("") == data);
  // Commit consumes the part, so the offset returns to 0 and the listing shows the finished key
  // without the suffixed one.
  EXPECT_EQ(r->ResumableOffset(c.ctx, key).value_or(-1), 0);
  EXPECT_THAT(c.Keys("res"), ElementsAre("res/whole.bak"));
}

void ResumableContinuesAndReplaces(ConformanceCase& c) {
  REQUIRE_CAP(resumable);
  auto* r = c.Resumable();
  ASSERT_NE(r, nullptr);
  const std::string key = "res/cont.bak";
  const std::string data = Pattern(700000, 7);
  // An object already under the final key must not disturb the offset, and the later commit must
  // replace it.
  ASSERT_TRUE(Ok(c.Put(key, "an older object of the same key")));

  // The first attempt breaks after 300,000 bytes; the total reports what the part holds.
  BrokenReader broken(data, 300000);
  auto up = r->UploadResumable(c.ctx, key, broken, 0);
  // The error and the count are both meaningful: the call failed, yet 300,000 bytes stay in the
  // part for the next attempt.
  EXPECT_TRUE(up.err);
  EXPECT_EQ(up.n, 300000);
  auto offset = r->ResumableOffset(c.ctx, key);
  ASSERT_TRUE(offset.has_value()) << offset.error().message();
  ASSERT_EQ(*offset, 300000);

  // The caller positions its source at the offset and goes on.
  base::StringReader rest(data.substr(static_cast<size_t>(*offset)));
  up = r->UploadResumable(c.ctx, key, rest, *offset);
  ASSERT_TRUE(Ok(up.err));
  // The total counts from the start of the object: 300,000 bytes kept plus 400,000 sent now.
  EXPECT_EQ(up.n, 700000);
  ASSERT_TRUE(Ok(r->CommitResumable(c.ctx, key)));
  EXPECT_TRUE(c.Get(key).value_or("") == data);
}

void ResumableOffsetMismatch(ConformanceCase& c) {
  REQUIRE_CAP(resumable);
  auto* r = c.Resumable();
  ASSERT_NE(r, nullptr);
  struct Row {
    const char* name;
    std::string part;   // part content before the call
    int64_t offset;     // offset passed
    std::string input;  // what the reader gives
    int64_t total;      // expected total
    std::string after;  // expected part content
  };
  const Row rows[] = {
      // Below the part's size: cut to the offset, then append.
      {"below", "AAAAAAAAAA", 4, "BBB", 7, "AAAABBB"},
      // Above it: start a new part at 0; the total counts only this call's bytes.
      {"above", "AAAAA", 8, "xyz", 3, "xyz"},
      {"equal", "AAAAA", 5, "BB", 7, "AAAAABB"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string key = std::string("mismatch/") + row.name;
    base::StringReader seed(row.part);
    ASSERT_TRUE(Ok(r->UploadResumable(c.ctx, key, seed, 0).err));
    base::StringReader in(row.input);
    auto up = r->UploadResumable(c.ctx, key, in, row.offset);
    ASSERT_TRUE(Ok(up.err));
    EXPECT_EQ(up.n, row.total);
    // The part's content is checked by committing it and reading the finished object, which avoids
    // relying on how a backend stores parts.
    ASSERT_TRUE(Ok(r->CommitResumable(c.ctx, key)));
    EXPECT_EQ(c.Get(key).value_or("<error>"), row.after);
  }
}

void ResumableCommitDiscard(ConformanceCase& c) {
  REQUIRE_CAP(resumable);
  auto* r = c.Resumable();
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->CommitResumable(c.ctx, "cd/none")) << "commit without a part succeeded";
  // Discarding is idempotent, unlike commit: with no part there is nothing to lose, so the call
  // succeeds.
  EXPECT_TRUE(Ok(r->DiscardResumable(c.ctx, "cd/none")));

  ASSERT_TRUE(Ok(c.Put("cd/obj", "stored")));
  base::StringReader src("partial");
  ASSERT_TRUE(Ok(r->UploadResumable(c.ctx, "cd/obj", src, 0).err));
  ASSERT_TRUE(Ok(r->DiscardResumable(c.ctx, "cd/obj")));
  EXPECT_EQ(r->ResumableOffset(c.ctx, "cd/obj").value_or(-1), 0);
  // Discard removes the part alone; the finished object under the same key stays readable.
  EXPECT_EQ(c.Get("cd/obj").value_or("<error>"), "stored");
  EXPECT_THAT(c.Keys("cd"), ElementsAre("cd/obj"));
}

void ResumableCancelled(ConformanceCase& c) {
  REQUIRE_CAP(resumable);
  auto* r = c.Resumable();
  ASSERT_NE(r, nullptr);
  base::StringReader seed("12345");
  ASSERT_TRUE(Ok(r->UploadResumable(c.ctx, "cancel/obj", seed, 0).err));
  auto [ctx, cancel] = base::WithCancel(c.ctx);
  // Cancelling before the call removes timing from the test, since the context is already done
  // when the upload starts.
  cancel();
  base::StringReader more(Pattern(100000, 1));
  auto up = r->UploadResumable(ctx, "cancel/obj", more, 5);
  EXPECT_TRUE(base::Is(up.err, base::Canceled)) << up.err.message();
  // The count is compared with the stored part and not with a fixed number, so a backend may keep
  // some bytes as long as it reports them. The query uses the uncancelled context because the
  // derived one would fail.
  EXPECT_EQ(r->ResumableOffset(c.ctx, "cancel/obj").value_or(-1), up.n);
}

void PruneStaleParts(ConformanceCase& c) {
  REQUIRE_CAP(prunes_parts);
  if (!c.target.set_mod_time) GTEST_SKIP() << "target cannot set modification times";
  auto* r = c.Resumable();
  auto* pruner = FindCapability<StalePartPruner>(c.s());
  ASSERT_NE(pruner, nullptr);

  // Seven days back, rounded to whole seconds, so a store that keeps times by the second can hold
  // the cutoff exactly. Otherwise the object at the boundary could land on either side.
  const auto cutoff = base::Time::FromUnix(base::SystemClock().Now().Unix() - 7 * 24 * 3600);
  struct Obj {
    std::string key;
    base::Time mtime;
  };
  const std::vector<Obj> objs = {
      {"s/at-cutoff.bak.bnxpart", cutoff},                         // stale: not after cutoff
      {"s/newer.bak.bnxpart", cutoff + std::chrono::seconds(1)},   // kept
      {"s/deep/old.bak.bnxpart", cutoff - std::chrono::hours(1)},  // stale
      {"s/old.bak", cutoff - std::chrono::hours(1)},               // not a part file
      {"t/old.bak.bnxpart", cutoff - std::chrono::hours(1)},       // outside the prefix
  };
  for (const auto& o : objs) {
    if (r != nullptr && o.key.ends_with(storage::kPartSuffix)) {
      // Make part files the way uploads make them, where the backend can.
      base::StringReader src("part");
      std::string object_key = o.key.substr(0, o.key.size() - storage::kPartSuffix.size());
      ASSERT_TRUE(Ok(r->UploadResumable(c.ctx, object_key, src, 0).err));
    } else {
      ASSERT_TRUE(Ok(c.Put(o.key, "x")));
    }
    // Times are set after the write because writing stamps the object with the current time.
    ASSERT_TRUE(Ok(c.target.set_mod_time(o.key, o.mtime))) << o.key;
  }

  auto pruned = pruner->PruneStaleParts(c.ctx, "s", cutoff);
  ASSERT_TRUE(Ok(pruned.err));
  // Under s this counts at-cutoff and deep/old; the newer part and the plain backup remain.
  EXPECT_EQ(pruned.n, 2);
  EXPECT_THAT(c.Keys("s"), ElementsAre("s/newer.bak.bnxpart", "s/old.bak"));
  EXPECT_THAT(c.Keys("t"), ElementsAre("t/old.bak.bnxpart"));

  pruned = pruner->PruneStaleParts(c.ctx, "", cutoff);
  ASSERT_TRUE(Ok(pruned.err));
  // An empty prefix covers the whole target, and t/old is the one stale part left after the first
  // pass.
  EXPECT_EQ(pruned.n, 1);
  EXPECT_THAT(c.Keys(""), ElementsAre("s/newer.bak.bnxpart", "s/old.bak"));

  pruned = pruner->PruneStaleParts(c.ctx, "no-such-folder", cutoff);
  EXPECT_TRUE(Ok(pruned.err));
  EXPECT_EQ(pruned.n, 0);
}

void HostileKeysRefused(ConformanceCase& c) {
  REQUIRE_CAP(confines_keys);
  // The outside listing is taken before the first write, so it serves as the baseline for the
  // check at the end.
  auto outside_before =
      c.target.outside_entries ? c.target.outside_entries() : std::vector<std::string>();
  ASSERT_TRUE(Ok(c.Put("inside/keep", "keep")));

  // Keys that leave the root, name a volume or a server, or name the root itself.
  const std::vector<std::string> escaping = {
      "../x",         "a/../../x",   "..",   "..\\x",          "a\\..\\..\\x",
      "C:\\x",        "C:x",         "C:/x", "c:\\windows\\x", "\\\\server\\share\\x",
      "//server/s/x", "\\\\?\\C:\\x"};
  std::vector<std::string> object_keys = escaping;
  // These name the root itself and are invalid as object keys, but they are not added to the
  // prefixes below, where an empty prefix legitimately lists everything.
  for (const char* root : {"", ".", "a/..", "/"}) object_keys.emplace_back(root);

  auto* r = c.Resumable();
  auto* pruner = FindCapability<StalePartPruner>(c.s());
  for (const auto& key : object_keys) {
    SCOPED_TRACE("key " + key);
    EXPECT_TRUE(c.Put(key, "evil"));
    base::StringWriter w;
    EXPECT_TRUE(c.s().Download(c.ctx, key, w));
    EXPECT_TRUE(c.s().Delete(c.ctx, key));
    if (r != nullptr) {
      base::StringReader src("evil");
      auto up = r->UploadResumable(c.ctx, key, src, 0);
      EXPECT_TRUE(up.err);
      EXPECT_EQ(up.n, 0);
      // The offset query must fail here; answering 0 would tell the caller that an upload may
      // start under this key.
      EXPECT_FALSE(r->ResumableOffset(c.ctx, key).has_value());
      EXPECT_TRUE(r->CommitResumable(c.ctx, key));
      EXPECT_TRUE(r->DiscardResumable(c.ctx, key));
    }
  }
  for (const auto& prefix : escaping) {
    SCOPED_TRACE("prefix " + prefix);
    EXPECT_TRUE(c.s().List(c.ctx, prefix).err);
    if (pruner != nullptr) {
      // The current time as cutoff makes existing part files eligible, so the refusal has to come
      // from the prefix and not from nothing being old enough.
      EXPECT_TRUE(pruner->PruneStaleParts(c.ctx, prefix, base::SystemClock().Now()).err);
    }
  }

  // The one valid object must survive, and no refused key may have been stored under a changed
  // name inside the root.
  EXPECT_THAT(c.Keys(""), ElementsAre("inside/keep"));
  if (c.target.outside_entries) {
    EXPECT_THAT(c.target.outside_entries(), UnorderedElementsAreArray(outside_before));
  }
}

struct CaseEntry {
  const char* name;
  CaseBody body;
};

// The name becomes the GoogleTest case name and is used in filters. A new case function runs only
// once it has a row here.
const CaseEntry kCases[] = {
    {"UploadDownloadReplace", UploadDownloadReplace},
    {"UploadSizes", UploadSizes},
    {"DownloadMissingFails", DownloadMissingFails},
    {"ListPrefixes", ListPrefixes},
    {"DeleteObjects", DeleteObjects},
    {"PingAndType", PingAndType},
    {"CapabilitiesFound", CapabilitiesFound},
    {"FailedUploadKeepsPrevious", FailedUploadKeepsPrevious},
    {"ResumableWholeAndIdempotent", ResumableWholeAndIdempotent},
    {"ResumableContinuesAndReplaces", ResumableContinuesAndReplaces},
    {"ResumableOffsetMismatch", ResumableOffsetMismatch},
    {"ResumableCommitDiscard", ResumableCommitDiscard},
    {"ResumableCancelled", ResumableCancelled},
    {"PruneStaleParts", PruneStaleParts},
    {"HostileKeysRefused", HostileKeysRefused},
};

}  // namespace

// GoogleTest accepts registrations only before RUN_ALL_TESTS, which is why this is meant for
// static initialisation. The lambda holds its own copies of the factory and claims, so they
// outlive this call.
bool RegisterConformance(const std::string& name, TargetFactory factory, Capabilities caps) {
  const std::string suite = "StorageConformance/" + name;
  for (const auto& entry : kCases) {
    CaseBody body = entry.body;
    // The creator must return the fixture type itself: RegisterTest takes the suite's fixture
    // class from that return type, and tests in one suite must share it. The two nulls mean no
    // type or value parameter.
    testing::RegisterTest(suite.c_str(), entry.name, nullptr, nullptr, __FILE__, __LINE__,
                          [factory, caps, body]() -> ConformanceCase* {
                            return new ConformanceCase(factory, caps, body);
                          });
  }
  return true;
}

}  // namespace brennix::storagetest
