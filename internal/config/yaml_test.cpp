#include "internal/config/yaml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/fields.h"

namespace brennix::config {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

Config MustDecode(const std::string& text) {
  auto r = DecodeYAML(text);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or(Config{});
}

std::string DecodeError(const std::string& text) {
  auto r = DecodeYAML(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r.has_value() ? "" : r.error().message();
}

TEST(DecodeTest, OnlyAppSectionKeepsEveryOtherDefault) {
  Config got = MustDecode("app:\n    name: Shop\n");
  Config want = Default();
  want.App.Name = "Shop";
  EXPECT_EQ(got, want);
  ASSERT_EQ(got.Storage.Targets.size(), 1u);
  EXPECT_EQ(got.Storage.Targets[0].Path, "./backup");
}

TEST(DecodeTest, PresentListsReplaceWholeListsAndElementsStartEmpty) {
  Config got = MustDecode(R"(
storage:
  mode: self
  targets:
    - type: s3
      bucket: b1
      lock_days: 30
      object_lock: true
    - type: cos
      bucket: b2
)");
  ASSERT_EQ(got.Storage.Targets.size(), 2u);  // the default local target is not kept beside them
  EXPECT_EQ(got.Storage.Targets[0].Type, "s3");
  EXPECT_EQ(got.Storage.Targets[0].LockDays, 30);
  EXPECT_EQ(got.Storage.Targets[1].LockDays, 0);
  EXPECT_FALSE(got.Storage.Targets[1].ObjectLock);
  EXPECT_EQ(got.Storage.Targets[1].Path, "");
  EXPECT_EQ(got.Storage.Mode, "self");
  EXPECT_EQ(got.Storage.Prefix, "");

  EXPECT_THAT(MustDecode("storage:\n  targets: []\n").Storage.Targets, IsEmpty());
  EXPECT_THAT(MustDecode("storage:\n  targets:\n").Storage.Targets, IsEmpty());
}

TEST(DecodeTest, NestedSectionsKeepAbsentDefaultsAndUnknownKeysAreIgnored) {
  Config got = MustDecode(R"(
guard:
  rules:
    rename_threshold: 9
    future_rule: [1, 2]
license:
  server_url: https://x.invalid
  written_by_other_install: {a: 1}
extra_section: hello
)");
  EXPECT_EQ(got.Guard.Rules.RenameThreshold, 9);
  EXPECT_EQ(got.Guard.Rules.DeleteThreshold, 3);
  EXPECT_TRUE(got.Guard.Rules.ExtChange);
  EXPECT_EQ(got.License.ServerURL, "https://x.invalid");
  EXPECT_THAT(EncodeYAML(got), AllOf(Not(HasSubstr("future_rule")), Not(HasSubstr("extra"))));
}

TEST(DecodeTest, EmptyDocumentGivesDefaults) {
  EXPECT_EQ(MustDecode(""), Default());
  EXPECT_EQ(MustDecode("# nothing yet\n"), Default());
}

TEST(DecodeTest, ScalarsAreStrict) {
  // Each text is decoded on its own over the defaults; check() looks at the result.
  struct Case {
    const char* yaml;
    bool (*check)(const Config&);
  };
  const Case ok[] = {
      {"backup: {retry_count: 5}", [](const Config& c) { return c.Backup.RetryCount == 5; }},
      {"backup: {retry_count: -5}", [](const Config& c) { return c.Backup.RetryCount == -5; }},
      {"backup: {retry_count: 0x10}", [](const Config& c) { return c.Backup.RetryCount == 16; }},
      {"backup: {retry_count: !!int 7}", [](const Config& c) { return c.Backup.RetryCount == 7; }},
      {"backup: {cache_min_free_mb: 9223372036854775807}",
       [](const Config& c) { return c.Backup.CacheMinFreeMB == INT64_MAX; }},
      {"backup: {compress: false}", [](const Config& c) { return !c.Backup.Compress; }},
      {"backup: {compress: no}", [](const Config& c) { return !c.Backup.Compress; }},
      {"app: {name: 123}", [](const Config& c) { return c.App.Name == "123"; }},
      {"app: {name: \"null\"}", [](const Config& c) { return c.App.Name == "null"; }},
      {"app: {name: ~}", [](const Config& c) { return c.App.Name == "Brennix"; }},
      {"app: {name: null}", [](const Config& c) { return c.App.Name == "Brennix"; }},
      {"app: {name: ''}", [](const Config& c) { return c.App.Name.empty(); }},
      {"app: {name: true}", [](const Config& c) { return c.App.Name == "true"; }},
      {"backup: ~", [](const Config& c) { return c.Backup == Default().Backup; }},
      {"guard: {whitelist: [a, ~, b]}",
       [](const Config& c) {
         return c.Guard.Whitelist == std::vector<std::string>{"a", "b"};
       }},
  };
  for (const auto& c : ok) EXPECT_TRUE(c.check(MustDecode(c.yaml))) << c.yaml;

  const std::pair<const char*, const char*> bad[] = {
      {"backup: {retry_count: \"5\"}", "backup.retry_count"},
      {"backup: {retry_count: '5'}", "backup.retry_count"},
      {"backup: {retry_count: abc}", "backup.retry_count"},
      {"backup: {retry_count: 1.5}", "backup.retry_count"},
      {"backup: {retry_count: 9223372036854775808}", "backup.retry_count"},
      {"backup: {retry_count: true}", "backup.retry_count"},
      {"backup: {compress: \"true\"}", "backup.compress"},
      {"backup: {compress: 1}", "backup.compress"},
      {"app: {name: [a]}", "app.name"},
      {"app: {name: {a: b}}", "app.name"},
      {"storage: {targets: {type: s3}}", "storage.targets"},
      {"storage: {targets: [x]}", "storage.targets[0]"},
      {"source: {items: [{databases: [[a]]}]}", "source.items[0].databases[0]"},
  };
  for (const auto& [yaml, key] : bad) EXPECT_THAT(DecodeError(yaml), HasSubstr(key)) << yaml;
}

TEST(DecodeTest, MalformedFilesGiveErrorsThatNameTheProblem) {
  struct Case {
    const char* yaml;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {"app:\n  name: x\nbackup:\n  retry_count: lots\n",
       {"line 4", "backup.retry_count", "\"lots\"", "integer"}},
      {"backup: 5\n", {"line 1", "backup", "expected a mapping", "scalar"}},
      {"app:\n  - a\n", {"line 2", "app", "expected a mapping", "sequence"}},
      {"just text\n", {"top level", "mapping"}},
      {"- a\n- b\n", {"top level", "sequence"}},
      {"app: [unclosed\n", {"yaml: line"}},
      {"app:\n\tname: x\n", {"yaml: line 2"}},
      {"app: {name: a}\napp: {name: b}\n", {"line 2", "app", "already defined at line 1"}},
      {"backup:\n  retry_count: x\n  compress: y2\n", {"backup.retry_count", "backup.compress"}},
  };
  for (const auto& c : cases) {
    std::string msg = DecodeError(c.yaml);
    for (const auto& p : c.parts) EXPECT_THAT(msg, HasSubstr(p)) << c.yaml;
  }
}

TEST(DecodeTest, WrongTypedSecretValueIsNotQuotedInTheError) {
  std::string msg = DecodeError("source:\n  items:\n    - password: {s3cr3t: 1}\n");
  EXPECT_THAT(msg, HasSubstr("source.items[0].password"));
  EXPECT_THAT(msg, Not(HasSubstr("s3cr3t")));
}

// Text values are stored exactly as read and written back as UTF-8, so text in another code
// page (GBK from a legacy editor) is refused rather than changed by the next save; the value is
// never quoted, since it may be a secret.
TEST(DecodeTest, TextThatIsNotUTF8IsRefusedWithItsLineAndKey) {
  const std::pair<std::string, std::string> cases[] = {
      // Recorded fuzzing input: a lone lead byte in a plain scalar.
      {"app:\n  name: \xC5", "yaml: line 2: app.name: cannot decode the value as UTF-8 text"},
      // "中文" in GBK, in a secret, a list element and a quoted scalar.
      {"license:\n  device_token: \xD6\xD0\xCE\xC4\n",
       "yaml: line 2: license.device_token: cannot decode the value as UTF-8 text"},
      {"guard:\n  whitelist:\n    - ok\n    - \xD6\xD0\xCE\xC4\n",
       "yaml: line 4: guard.whitelist[1]: cannot decode the value as UTF-8 text"},
      {"app:\n  data_dir: \"d:/\xD6\xD0\"\nbackup:\n  cache_dir: \xFF\n",
       "yaml: line 2: app.data_dir: cannot decode the value as UTF-8 text\n"
       "yaml: line 4: backup.cache_dir: cannot decode the value as UTF-8 text"},
      // An overlong "/" and an encoded surrogate are not UTF-8 either.
      {"app:\n  name: a\xC0\xAF\n",
       "yaml: line 2: app.name: cannot decode the value as UTF-8 text"},
      {"app:\n  name: \xED\xA0\x80\n",
       "yaml: line 2: app.name: cannot decode the value as UTF-8 text"},
  };
  for (const auto& [yaml, want] : cases) EXPECT_EQ(DecodeError(yaml), want) << yaml;

  EXPECT_EQ(MustDecode("app:\n  name: 中文 \"\\xC5\"\n").App.Name, "中文 \"\\xC5\"");
  EXPECT_EQ(MustDecode("app:\n  name: \"\\xC5\"\n").App.Name, "\u00C5");
  // A wrongly typed value is quoted, but its bytes that are not UTF-8 are not copied.
  EXPECT_EQ(DecodeError("backup:\n  retry_count: \xD6\xD0\n"),
            "yaml: line 2: backup.retry_count: cannot decode \"\uFFFD\uFFFD\" as an integer");
  const std::string long_value = std::string(63, 'x') + "中";
  EXPECT_EQ(DecodeError("backup:\n  retry_count: " + long_value + "\n"),
            "yaml: line 2: backup.retry_count: cannot decode \"" + std::string(63, 'x') +
                "...\" as an integer");
}

TEST(EncodeTest, DefaultFile) {
  const std::string url(DefaultPlatformURL());
  const std::string want = R"(app:
    name: Brennix
    data_dir: ./data
onboarding:
    status: pending
monitor:
    debounce: 60
backup:
    full_schedule: 0 2 * * *
    incremental: true
    compress: true
    encrypt: true
    encryption_key: ""
    retry_count: 3
    retry_interval_sec: 10
    retry_strategy: fixed
    retry_max_interval_sec: 0
    cache_dir: ./cache
    cache_min_free_mb: 1024
    skip_if_unchanged: false
    drill_enabled: false
    delete_protection: true
    delete_retain_days: 7
storage:
    mode: platform
    platform_url: ""
    config_version: 0
    prefix: ""
    quota_mb: 0
    storage_plan: ""
    storage_used_mb: 0
    storage_expires: ""
    targets:
        - type: local
          path: ./backup
          bucket: ""
          region: ""
          endpoint: ""
          access_key: ""
          secret_key: ""
          object_lock: false
          lock_days: 0
retain:
    full_backups: 30
    incremental_backups: 7
guard:
    enable: true
    rules:
        rename_threshold: 5
        ext_change: true
        write_storm_multiplier: 10
        check_file_header: true
        delete_threshold: 3
alert:
    channels: []
source:
    items: []
license:
    server_url: )" + url + R"(
    device_token: ""
account:
    email: ""
updater:
    update_url: )" + url + R"(/v1/updates/check
    channel: stable
    auto_check: true
)";
  EXPECT_EQ(EncodeYAML(Default()), want);
  EXPECT_EQ(MustDecode(want), Default());
}

TEST(EncodeTest, NestedListsAndOmittedKeys) {
  Config c = Default();
  c.Backup.DeleteRetainDays = 0;  // omitted when empty, so it reads back as the default 7
  c.Onboarding.PolicyReview.Resolved = true;
  SourceItem s{.Type = "sqlserver", .Name = "erp"};
  s.Databases = {"db1", "db2"};
  s.ScheduleItems = {ScheduleItem{.Time = "0 22 * * *", .Type = "log"},
                     ScheduleItem{.Time = "0 2 * * *"}};
  s.Filters.Exclude = {"*.tmp"};
  c.Source.Items = {s};

  const std::string out = EncodeYAML(c);
  EXPECT_THAT(out, HasSubstr("onboarding:\n    status: pending\n    policy_review:\n"
                             "        resolved: true\nmonitor:"));
  EXPECT_THAT(out, HasSubstr(R"(    items:
        - type: sqlserver
          name: erp
          server: ""
          instance: ""
          auth: ""
          user: ""
          password: ""
          databases:
              - db1
              - db2
          paths: []
          schedule: ""
          schedule_items:
              - time: 0 22 * * *
                type: log
              - time: 0 2 * * *
          retain: 0
          filters:
              include: []
              exclude:
                  - "*.tmp"
)"));
  EXPECT_THAT(out, Not(HasSubstr("delete_retain_days")));
  EXPECT_THAT(out, Not(HasSubstr("incr_schedule")));

  Config back = MustDecode(out);
  EXPECT_EQ(back.Backup.DeleteRetainDays, 7);
  back.Backup.DeleteRetainDays = 0;
  EXPECT_EQ(back, c);
}

TEST(EncodeTest, EveryFieldRoundTripsWithAwkwardTexts) {
  // Texts that plain YAML would read as something else, or that need escapes.
  const std::vector<std::string> texts = {
      "123",
      "-5",
      "0x1F",
      "1e3",
      ".5",
      "true",
      "No",
      "~",
      "null",
      "",
      " lead",
      "trail ",
      "a: b",
      "x #y",
      "#c",
      "-",
      "- x",
      "* * * * *",
      "@at",
      "key:",
      "2024-01-01",
      "中文",
      "a\nb",
      "t\tb",
      "q\"b\\s",
      "\x01\x7f",
      "\u2028x",
      "'single'",
      "{a}",
      "[a]",
      ".inf",
      "a,b",
      "|",
      ">",
      "%x",
      "plain text",
      "0 2 * * *;30 14 * * 1-5",
      "C:\\data\\db",
      "\\\\nas\\share",
  };
  size_t i = 0;
  auto next = [&] { return texts[i++ % texts.size()]; };
  auto num = [&] { return static_cast<int64_t>(i++ * 7919) - 40000; };

  Config c;
  // Fill every field generically so that a field added to a table is covered at once.
  auto fill = [&](auto& self, auto& rec) -> void {
    using R = std::remove_cvref_t<decltype(rec)>;
    ForEachField<R>([&](const auto& f) {
      using T = FieldType<decltype(f)>;
      auto& v = f.Get(rec);
      if constexpr (IsRecord<T>) {
        self(self, v);
      } else if constexpr (IsList<T>) {
        using E = typename IsListOf<T>::Element;
        for (int k = 0; k < 2; ++k) {
          E e{};
          if constexpr (IsRecord<E>) {
            self(self, e);
          } else {
            e = next();
          }
          v.push_back(e);
        }
      } else if constexpr (std::is_same_v<T, std::string>) {
        v = next();
        if (v.empty()) v = "x";  // keep omit-when-empty keys present
      } else if constexpr (std::is_same_v<T, bool>) {
        v = true;
      } else {
        v = num();
      }
    });
  };
  fill(fill, c);

  const std::string out = EncodeYAML(c);
  auto back = DecodeYAML(out);
  ASSERT_TRUE(back.has_value()) << back.error().message() << "\n" << out;
  EXPECT_EQ(*back, c) << out;
  EXPECT_EQ(EncodeYAML(*back), out);
  EXPECT_THAT(out, HasSubstr("\"123\""));
  EXPECT_THAT(out, HasSubstr("\"true\""));
  EXPECT_THAT(out, HasSubstr(" 中文\n"));
}

TEST(EncodeTest, InvalidUTF8IsReplacedSoTheFileStaysReadable) {
  Config c = Default();
  c.App.Name =
      "ab\xff\xfe"
      "c";
  auto back = DecodeYAML(EncodeYAML(c));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->App.Name,
            "ab\uFFFD\uFFFD"
            "c");
}

}  // namespace
}  // namespace brennix::config
