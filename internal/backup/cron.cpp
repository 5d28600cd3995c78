/*
 * Turns cron expressions and "@" descriptors into immutable schedules and runs callbacks at the
 * times they give. Each field becomes a bit set; the search walks days, hours and minutes against
 * those bits and converts the wall-clock match to an instant through the zone's offset. The
 * runner's loop thread sleeps until the earliest next time, starts every due callback on a thread
 * of its own and asks its schedule for the following time. Separate mutexes guard the entries with
 * their wake signal, the running jobs, and starting and stopping.
 */
#include "internal/backup/cron.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "internal/base/strings.h"

namespace brennix::backup {
namespace {

using base::Error;
using base::Fail;
using base::Result;
using base::Time;

constexpr int64_t kSecondsPerDay = 86400;
// Search horizon: a schedule that matches no day within it never fires.
constexpr int64_t kSearchDays = 5 * 366;

// ---- Civil calendar (proleptic Gregorian, days since 1970-01-01) ---------------------------

struct YMD {
  int64_t year;
  int month;
  int day;
};

YMD CivilFromDays(int64_t z) {
  YMD out{};
  base::CivilFromDays(z, out.year, out.month, out.day);
  return out;
}

// 0 = Sunday; 1970-01-01 was a Thursday.
int WeekdayFromDays(int64_t z) {
  // The remainder takes the sign of the dividend in C++, hence the correction for days before
  // 1970: day 0 gives 4, Thursday, while day -5 gives -1, which becomes 6, Saturday.
  int64_t w = (z + 4) % 7;
  return static_cast<int>(w < 0 ? w + 7 : w);
}

// ---- Fields ---------------------------------------------------------------------------------

struct FieldSpec {
  const char* what;
  int min;
  int max;
  const std::array<const char*, 12>* names;  // names[i] stands for min + i
};

constexpr std::array<const char*, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                     "jul", "aug", "sep", "oct", "nov", "dec"};
// The null entries pad the table to the length shared with the months; ParseValue skips them.
constexpr std::array<const char*, 12> kDayNames = {
    "sun", "mon", "tue", "wed", "thu", "fri", "sat", nullptr, nullptr, nullptr, nullptr, nullptr};

constexpr FieldSpec kMinute{"minute", 0, 59, nullptr};
constexpr FieldSpec kHour{"hour", 0, 23, nullptr};
constexpr FieldSpec kDom{"day of month", 1, 31, nullptr};
constexpr FieldSpec kMonth{"month", 1, 12, &kMonthNames};
// Sunday is 0 only: a 7 parses as a number but is then refused as outside 0-6.
constexpr FieldSpec kDow{"day of week", 0, 6, &kDayNames};

struct Field {
  // Bit v is set when value v is allowed. The largest value of any field is 59, so 64 bits are
  // enough.
  uint64_t bits = 0;
  bool star = false;  // written as "*" or "?": unrestricted for the day-of-month/week rule
};

// Names are tried first, in any letter case, then plain digits. The result is not checked against
// the field's range; ParseElement does that.
Result<int> ParseValue(std::string_view text, const FieldSpec& spec) {
  if (spec.names != nullptr) {
    std::string lower = base::ToLower(text);
    for (size_t i = 0; i < spec.names->size(); ++i) {
      const char* name = (*spec.names)[i];
      if (name != nullptr && lower == name) return spec.min + static_cast<int>(i);
    }
  }
  // Nine digits give at most 999999999, which fits a 32-bit int, so the loop below cannot
  // overflow.
  if (text.empty() || text.size() > 9) {
    return Fail(fmt::format("cron: bad {} value \"{}\"", spec.what, text));
  }
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Fail(fmt::format("cron: bad {} value \"{}\"", spec.what, text));
    v = v * 10 + (c - '0');
  }
  return v;
}

// One element of a list: "*", "?", "n", "a-b", each optionally followed by "/step".
Error ParseElement(std::string_view elem, const FieldSpec& spec, Field& field) {
  std::string_view range = elem;
  std::optional<std::string_view> step_text;
  if (size_t slash = elem.find('/'); slash != std::string_view::npos) {
    range = elem.substr(0, slash);
    step_text = elem.substr(slash + 1);
    if (step_text->find('/') != std::string_view::npos) {
      return Error::New(fmt::format("cron: more than one \"/\" in {} \"{}\"", spec.what, elem));
    }
  }
  int start = 0;
  int end = 0;
  bool star = false;
  if (range == "*" || range == "?") {
    start = spec.min;
    end = spec.max;
    star = true;
  } else {
    size_t dash = range.find('-');
    // Without a dash the position is npos and substr takes the whole text. With a leading dash the
    // first value is empty, which ParseValue refuses.
    auto first = ParseValue(range.substr(0, dash), spec);
    if (!first) return first.error();
    start = end = *first;
    if (dash != std::string_view::npos) {
      std::string_view rest = range.substr(dash + 1);
      if (rest.find('-') != std::string_view::npos) {
        return Error::New(fmt::format("cron: more than one \"-\" in {} \"{}\"", spec.what, elem));
      }
      auto last = ParseValue(rest, spec);
      if (!last) return last.error();
      end = *last;
    } else if (step_text) {
      end = spec.max;  // "a/s" runs from a to the end of the field
    }
  }
  int step = 1;
  if (step_text) {
    // A spec without names is passed so that a month or day name is not accepted as a step.
    auto s = ParseValue(*step_text, FieldSpec{spec.what, 0, 0, nullptr});
    if (!s || *s < 1) {
      return Error::New(
          fmt::format("cron: step in {} \"{}\" must be a positive number", spec.what, elem));
    }
    step = *s;
    if (step > 1) star = false;
  }
  // Together with the order check below this puts both ends within the field, which keeps the
  // shift that sets the bits under 64.
  if (start < spec.min || end > spec.max) {
    return Error::New(
        fmt::format("cron: {} \"{}\" outside {}-{}", spec.what, elem, spec.min, spec.max));
  }
  if (start > end) {
    return Error::New(fmt::format("cron: {} range \"{}\" runs backwards", spec.what, elem));
  }
  // "10-40/15" sets 10, 25 and 40. Bits are added to those of earlier list elements, so overlaps
  // and duplicates do no harm.
  for (int v = start; v <= end; v += step) field.bits |= uint64_t{1} << v;
  // One unrestricted element makes the whole list unrestricted: "*,5" counts as "*".
  field.star = field.star || star;
  return {};
}

Result<Field> ParseField(std::string_view text, const FieldSpec& spec) {
  Field field;
  for (const std::string& elem : base::Split(text, ",")) {
    if (Error err = ParseElement(elem, spec, field); err) return Fail(err);
  }
  return field;
}

// ---- Schedules --------------------------------------------------------------------------------

class SpecSchedule : public CronSchedule {
 public:
  SpecSchedule(Field minute, Field hour, Field dom, Field month, Field dow, Location location)
      : minute_(minute), hour_(hour), dom_(dom), month_(month), dow_(dow), location_(location) {}

  // Gives the first matching minute strictly later than after, or a zero Time when the horizon
  // holds none, as for "0 0 30 2 *". The runner takes a zero Time as never due.
  Time Next(const Time& after) const override {
    const base::CivilTime c = location_.In(after).Civil();
    const int64_t first_day = base::DaysFromCivil(c.year, c.month, c.day);
    // Counting in day numbers lets CivilFromDays deal with month lengths and leap years, so
    // nothing has to be carried by hand.
    for (int64_t i = 0; i <= kSearchDays; ++i) {
      const int64_t day = first_day + i;
      const YMD ymd = CivilFromDays(day);
      if (!Has(month_, ymd.month) || !DayMatches(ymd.day, WeekdayFromDays(day))) continue;
      for (int h = (i == 0 ? c.hour : 0); h < 24; ++h) {
        if (!Has(hour_, h)) continue;
        for (int m = 0; m < 60; ++m) {
          if (!Has(minute_, m)) continue;
          // The current minute has begun already and is passed over: after 10:15:30, "15 * * * *"
          // gives 11:15.
          if (i == 0 && h == c.hour && m <= c.minute) continue;
          // The wall-clock time is counted as if it were UTC; FirstInstant then takes the zone's
          // offset off.
          auto instant = FirstInstant(day * kSecondsPerDay + h * 3600 + m * 60);
          if (!instant) continue;  // skipped by a daylight-saving change
          Time t = Time::FromUnix(*instant);
          // A repeated wall-clock time whose first occurrence has passed already fired.
          if (!t.After(after)) continue;
          return location_.In(t);
        }
      }
    }
    return Time();
  }

 private:
  static bool Has(const Field& f, int v) { return (f.bits >> v) & 1; }

  bool DayMatches(int dom, int dow) const {
    bool dom_ok = Has(dom_, dom);
    bool dow_ok = Has(dow_, dow);
    // An unrestricted field has all its bits set, so the other one decides. With both restricted,
    // either suffices: "0 0 13 * 5" fires on each 13th and on each Friday.
    if (dom_.star || dow_.star) return dom_ok && dow_ok;
    return dom_ok || dow_ok;
  }

  // The earliest instant whose wall-clock time in the zone is `civil` (seconds of a UTC-like
  // count), or none when the zone skips that time.
  std::optional<int64_t> FirstInstant(int64_t civil) const {
    // The true offset lies between the offsets a day either side (at most one change there).
    std::optional<int64_t> best;
    for (int64_t probe : {civil - kSecondsPerDay, civil + kSecondsPerDay}) {
      int offset = location_.OffsetAt(probe);
      int64_t u = civil - offset;
      // A candidate counts only if the zone really has the assumed offset at that instant. Take a
      // change at 01:00 UTC. Going from +1h to +2h, 02:30 yields 01:30 and 00:30 UTC, both with
      // the wrong offset, so there is none. Going from +2h to +1h, the same two candidates both
      // hold, and the earlier, 00:30, wins.
      if (location_.OffsetAt(u) == offset && (!best || u < *best)) best = u;
    }
    return best;
  }

  Field minute_, hour_, dom_, month_, dow_;
  Location location_;
};

// "@every d": fixed steps from the whole second of the previous time.
class EverySchedule : public CronSchedule {
 public:
  EverySchedule(int64_t seconds, Location location) : seconds_(seconds), location_(location) {}
  Time Next(const Time& after) const override {
    // Dropping the fraction keeps late wake-ups from adding up within a second: from 10:00:00.7, a
    // step of 90 seconds leads to 10:01:30.
    Time whole = after.Add(-base::Duration(after.Nanosecond()));
    return location_.In(whole.Add(std::chrono::seconds(seconds_)));
  }

 private:
  int64_t seconds_;
  Location location_;
};

Result<std::shared_ptr<const CronSchedule>> ParseDescriptor(std::string_view expr,
                                                            Location location) {
  static const std::pair<std::string_view, std::string_view> kDescriptors[] = {
      {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"},
      {"@weekly", "0 0 * * 0"}, {"@daily", "0 0 * * *"},    {"@midnight", "0 0 * * *"},
      {"@hourly", "0 * * * *"},
  };
  for (const auto& [name, fields] : kDescriptors) {
    // The replacement text has five plain fields and no "@", so this call back into the parser
    // goes no deeper.
    if (expr == name) return ParseCronExpression(fields, location);
  }
  // The blank belongs to the prefix, so "@every5m" ends as an unknown descriptor.
  constexpr std::string_view kEvery = "@every ";
  if (expr.starts_with(kEvery)) {
    auto d = base::ParseDuration(base::TrimSpace(expr.substr(kEvery.size())));
    if (!d) return Fail(base::Wrap(fmt::format("cron: bad interval in \"{}\"", expr), d.error()));
    // A zero or negative interval would fire without pause; refuse it rather than clamp it.
    if (*d <= base::Duration::zero()) {
      return Fail(fmt::format("cron: interval in \"{}\" must be positive", expr));
    }
    int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(*d).count();
    // The cast above drops fractions: 1.5s becomes 1, and 0.5s becomes 0, which is raised to 1
    // because a step of 0 would never advance.
    return std::make_shared<const EverySchedule>(std::max<int64_t>(secs, 1), location);
  }
  return Fail(fmt::format("cron: unknown descriptor \"{}\"", expr));
}

// The pieces are views into s, so the string behind it must outlive them. Runs of blanks count as
// one separator and give no empty pieces.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !blank(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

int Location::OffsetAt(int64_t unix_sec) const {
  // The local zone is asked for each instant since its offset can change with daylight saving; a
  // fixed zone has one offset throughout.
  return local_ ? base::LocalOffsetAt(unix_sec) : offset_;
}

Result<std::shared_ptr<const CronSchedule>> ParseCronExpression(std::string_view expr,
                                                                Location location) {
  std::string trimmed = base::TrimSpace(expr);
  if (trimmed.empty()) return Fail("cron: empty expression");
  if (trimmed[0] == '@') return ParseDescriptor(trimmed, location);
  std::vector<std::string_view> fields = Fields(trimmed);
  if (fields.size() != 5) {
    return Fail(fmt::format("cron: want 5 fields, got {} in \"{}\"", fields.size(), trimmed));
  }
  Field parsed[5];
  // The order here must match both the written order of the fields and the constructor arguments
  // below.
  const FieldSpec* specs[5] = {&kMinute, &kHour, &kDom, &kMonth, &kDow};
  for (size_t i = 0; i < 5; ++i) {
    auto f = ParseField(fields[i], *specs[i]);
    if (!f) return Fail(f.error());
    parsed[i] = *f;
  }
  return std::make_shared<const SpecSchedule>(parsed[0], parsed[1], parsed[2], parsed[3], parsed[4],
                                              location);
}

// ---- Runner -------------------------------------------------------------------------------

CronRunner::CronRunner(Location location, const base::Clock* clock, base::Sleeper* sleeper)
    : location_(location),
      clock_(clock != nullptr ? clock : &base::SystemClock()),
      sleeper_(sleeper != nullptr ? sleeper : &base::SystemSleeper()) {}

// The loop thread uses the members, so it has to end before they are destroyed.
CronRunner::~CronRunner() { Stop(); }

Result<CronRunner::EntryID> CronRunner::AddFunc(std::string_view expr, std::function<void()> fn) {
  // Parsed before anything is changed, so a bad expression leaves the entries as they were.
  auto schedule = ParseCronExpression(expr, location_);
  if (!schedule) return Fail(schedule.error());
  Time now = clock_->Now();
  std::lock_guard lock(mu_);
  Item item{next_id_++, *schedule, std::make_shared<const std::function<void()>>(std::move(fn)),
            (*schedule)->Next(now), Time()};
  items_.push_back(std::move(item));
  // Done under mu_, the mutex under which the loop installs its wake source and scans the entries.
  // A change is therefore either seen by that scan or cuts short the sleep that follows it.
  wake_.request_stop();
  return items_.back().id;
}

void CronRunner::Remove(EntryID id) {
  std::lock_guard lock(mu_);
  // A job of this entry that is already running goes on, since its thread shares ownership of the
  // function. An unknown id removes nothing.
  std::erase_if(items_, [id](const Item& it) { return it.id == id; });
  wake_.request_stop();
}

void CronRunner::Start() {
  std::lock_guard life(life_mu_);
  // A second Start while the loop exists does nothing.
  if (loop_.joinable()) return;
  {
    // Times missed while stopped are not made up for.
    Time now = clock_->Now();
    std::lock_guard lock(mu_);
    for (Item& it : items_) it.next = it.schedule->Next(now);
  }
  loop_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

// Ends the loop first so that no new job can appear, then waits for those still running. It must
// not be called from a callback, whose thread would then have to join itself.
void CronRunner::Stop() {
  Halt();
  std::lock_guard life(life_mu_);
  ReapJobs(true);
}

// Ends the loop but leaves running jobs alone. The stop request also reaches a sleeping loop,
// through the callback set up in Run, so the join does not wait for the next due time.
void CronRunner::Halt() {
  std::lock_guard life(life_mu_);
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
    loop_ = std::jthread();
  }
}

bool CronRunner::Busy() {
  std::lock_guard lock(jobs_mu_);
  // Goes by the flag, not by the list, because finished jobs stay listed until they are reaped.
  return std::any_of(jobs_.begin(), jobs_.end(), [](const Job& j) { return !j.done->load(); });
}

std::vector<CronRunner::Entry> CronRunner::Entries() const {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  out.reserve(items_.size());
  for (const Item& it : items_) out.push_back(Entry{it.id, it.next, it.prev});
  return out;
}

void CronRunner::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    ReapJobs(false);
    std::stop_source wake;
    Time until;
    {
      std::lock_guard lock(mu_);
      // A requested stop cannot be taken back, so each round needs a new source. The copy shares
      // its state with the local one, and a request through wake_ therefore ends this round's
      // sleep.
      wake_ = wake;
      bool any = false;
      for (const Item& it : items_) {
        if (!it.next.IsZero() && (!any || it.next < until)) {
          until = it.next;
          any = true;
        }
      }
      // With nothing due the loop still needs a time to sleep to; about eleven years ahead, it
      // leaves the waking to changes and Stop.
      if (!any) until = clock_->Now() + std::chrono::hours(100000);
    }
    bool reached;
    {
      // If stop was requested since the loop condition was tested, the constructor runs the
      // callback at once, so the request is not lost.
      std::stop_callback forward(stop, [&wake] { wake.request_stop(); });
      reached = sleeper_->SleepUntil(until, wake.get_token());
    }
    if (stop.stop_requested()) break;
    if (!reached) continue;  // the entries changed
    Time now = clock_->Now();
    std::lock_guard lock(mu_);
    for (Item& it : items_) {
      if (it.next.IsZero() || it.next.After(now)) continue;
      // Launch takes jobs_mu_ while mu_ is held; nothing here takes the two in the opposite order,
      // which could deadlock.
      Launch(it.fn);
      it.prev = it.next;
      // Counted from now, not from the missed time: a minutely entry woken three minutes late runs
      // once, not three times.
      it.next = it.schedule->Next(now);
    }
  }
}

// Does not look for an earlier job of the same entry, so a slow callback can overlap with its next
// run. The callback must not throw, as an exception leaving a thread's function ends the process.
void CronRunner::Launch(std::shared_ptr<const std::function<void()>> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(jobs_mu_);
  jobs_.push_back(Job{std::jthread([fn, done] {
                        (*fn)();
                        done->store(true);
                      }),
                      done});
}

void CronRunner::ReapJobs(bool all) {
  std::list<Job> finished;
  {
    std::lock_guard lock(jobs_mu_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      // Taken before the splice, which moves the node into the other list and would lead the
      // iteration there.
      auto next = std::next(it);
      if (all || it->done->load()) finished.splice(finished.end(), jobs_, it);
      it = next;
    }
  }
  // Joined here, outside the lock: a job still running is waited for only when `all`.
  for (Job& job : finished) job.thread.join();
}

}  // namespace brennix::backup
