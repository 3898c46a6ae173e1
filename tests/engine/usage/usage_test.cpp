/*
 * Exercises a store that counts model requests and tokens in minute and hour buckets, answers
 * series and top-list queries from them, and keeps them in a JSON file. A test records calls under
 * a clock it moves by hand, or loads a prepared file, then looks at the buckets, the query results
 * or the saved text. Environments that fail or interrupt file operations show which changes stay
 * pending after a save. The autosave tests start a background task, end its context and wait for
 * it before they read what it left behind.
 */
#include "engine/usage/usage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/json.h"
#include "core/log.h"
#include "fs/fault_env.h"
#include "support/temp_dir.h"

namespace orvex::usage {
namespace {

using namespace std::chrono_literals;
using fs::testing::FaultEnv;
using fs::testing::Op;
using orvex::testing::ReadAll;
using ::testing::HasSubstr;
using TimePoint = std::chrono::system_clock::time_point;

// 2026-04-07T12:34:56Z
const TimePoint kNow = std::chrono::sys_days{std::chrono::year{2026} / 4 / 7} + 12h + 34min + 56s;

// A clock the test moves by hand.
struct FakeClock {
  // Atomic, so that a store's background task can read the time while the test's thread sets it.
  std::atomic<TimePoint> t{kNow};
  Clock fn() {
    // The returned function points back at this object, so the clock has to outlive each store
    // that was given it. Here the fixture owns the clock and the stores are locals of the test
    // bodies, which end first.
    return [this] { return t.load(); };
  }
};

// Lists the files beside path whose names start with its file name plus ".corrupt-", such as
// usage.json.corrupt-1. The rfind call with position 0 is a prefix test. The parent directory must
// exist, since directory_iterator throws otherwise.
std::vector<std::string> AsideFiles(const std::string& path) {
  const std::filesystem::path p(path);
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(p.parent_path())) {
    if (e.path().filename().string().rfind(p.filename().string() + ".corrupt-", 0) == 0) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

// Waits for cond with a generous bound; false when it never held.
bool Eventually(const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One more look after the deadline, so a condition that came true during the last sleep still
  // counts.
  return cond();
}

class UsageTest : public ::testing::Test {
 protected:
  std::string Path() const { return tmp_ / "data/usage.json"; }
  // The store goes on using the caller's env: tests set a hook or lift a limit after this call and
  // the store sees it. An env therefore has to be declared before its store, so that it is
  // destroyed after it.
  std::unique_ptr<Store> Make(fs::Env& env = fs::DefaultEnv()) {
    return std::make_unique<Store>(Path(), env, clock_.fn());
  }
  // A store loaded from a usage.json holding these buckets.
  std::unique_ptr<Store> Loaded(const std::vector<Bucket>& minute, const std::vector<Bucket>& hour) {
    // Writes no "kind" member, so a store filled this way also shows how buckets without a kind
    // are read.
    auto bucketsJSON = [](const std::vector<Bucket>& bs) {
      json a = json::array();
      for (const Bucket& b : bs) {
        a.push_back({{"ts", b.Ts},
                     {"provider", b.Provider},
                     {"model", b.Model},
                     {"prompt", b.Prompt},
                     {"completion", b.Completion},
                     {"total", b.Total},
                     {"requests", b.Requests}});
      }
      return a;
    };
    tmp_.Write("data/usage.json",
               DumpJSON(json{{"minute_buckets", bucketsJSON(minute)}, {"hour_buckets", bucketsJSON(hour)}}));
    auto s = Make();
    auto r = s->Load();
    EXPECT_TRUE(r) << r.error().Text();
    return s;
  }

  orvex::testing::TempDir tmp_{"orvex-usage"};
  FakeClock clock_;
};

// The first two calls are at 12:34:56 and 12:34:59, so they add up in one bucket of each size: 10
// + 1, 5 + 2 and 15 + 4. The second call passes a total of 4 although its parts make 3, so 19 also
// proves that totals are added as reported and not worked out from prompt and completion.
TEST_F(UsageTest, CallsInOneMinuteShareTheirBuckets) {
  auto s = Make();
  s->Record("openai", "gpt-4o", 10, 5, 15);
  clock_.t = kNow + 3s;
  s->Record("openai", "gpt-4o", 1, 2, 4);
  s->Record("openai", "gpt-4o-mini", 1, 1, 2);
  const Bucket minute{"2026-04-07T12:34", "openai", "gpt-4o", 11, 7, 19, 2};
  const Bucket hour{"2026-04-07T12", "openai", "gpt-4o", 11, 7, 19, 2};
  auto minutes = s->MinuteBuckets();
  auto hours = s->HourBuckets();
  ASSERT_EQ(minutes.size(), 2u);
  ASSERT_EQ(hours.size(), 2u);
  EXPECT_EQ(minutes[0], minute);
  EXPECT_EQ(hours[0], hour);
  EXPECT_EQ(minutes[1].Model, "gpt-4o-mini");
  EXPECT_EQ(minutes[1].Requests, 1);
}

TEST_F(UsageTest, CallsAcrossMidnightLandInDifferentBuckets) {
  auto s = Make();
  // The two calls are only 40 seconds apart, yet minute, hour, day and year all change between
  // them.
  clock_.t = std::chrono::sys_days{std::chrono::year{2026} / 12 / 31} + 23h + 59min + 30s;
  s->Record("zai", "GLM-4.6", 1, 1, 2);
  clock_.t = std::chrono::sys_days{std::chrono::year{2027} / 1 / 1} + 10s;
  s->Record("zai", "GLM-4.6", 1, 1, 2);
  std::vector<std::string> minuteTS, hourTS;
  for (const auto& b : s->MinuteBuckets()) minuteTS.push_back(b.Ts);
  for (const auto& b : s->HourBuckets()) hourTS.push_back(b.Ts);
  // Sorted here so that the test doesn't depend on the order in which the store returns its
  // buckets.
  std::sort(minuteTS.begin(), minuteTS.end());
  std::sort(hourTS.begin(), hourTS.end());
  EXPECT_EQ(minuteTS, (std::vector<std::string>{"2026-12-31T23:59", "2027-01-01T00:00"}));
  EXPECT_EQ(hourTS, (std::vector<std::string>{"2026-12-31T23", "2027-01-01T00"}));
}

TEST_F(UsageTest, ProviderAndModelNeverRunTogetherInAKey) {
  // "a" + "bc" and "ab" + "c" are different pairs and must stay different buckets.
  auto s = Make();
  s->Record("a", "bc", 1, 0, 1);
  s->Record("ab", "c", 1, 0, 1);
  // An empty provider is one more way to spell the same joined text "abc", and it too needs a
  // bucket of its own.
  s->Record("", "abc", 1, 0, 1);
  EXPECT_EQ(s->MinuteBuckets().size(), 3u);
  EXPECT_EQ(s->HourBuckets().size(), 3u);
}

TEST_F(UsageTest, GCRemovesOnlyExpiredBuckets) {
  struct Case {
    const char* ts;
    bool minute;  // which map the bucket is in
    bool kept;
  };
  // A bucket is judged by the start of its minute or hour. With the clock at 12:34:56 the minute
  // limit is 2026-04-06T12:34:56, so 12:34 is removed and 12:35 stays. The hour rows only place
  // their limit somewhere between 89 and 91 days. A timestamp that doesn't parse in the form of
  // its own map has no age and is kept.
  const Case cases[] = {
      {"2026-04-06T11:34", true, false},                           // 25 hours ago
      {"2026-04-06T12:34", true, false},                           // 24 h 56 s ago
      {"2026-04-06T12:35", true, true},                            // just within 24 hours
      {"2026-04-07T09:00", true, true},  {"garbage", true, true},  // not a time: kept
      {"2026-04-07T09", true, true},                               // hour form in the minute map: not a time there
      {"2026-01-08T12", false, true},                              // 89 days ago
      {"2026-01-06T12", false, false},                             // 91 days ago
      {"2026-02-30T12", false, true},                              // no such day
      {"2026-01-06T12:00", false, true},                           // minute form in the hour map
  };
  std::vector<Bucket> minute, hour;
  for (const auto& c : cases) (c.minute ? minute : hour).push_back({c.ts, "p", c.ts, 1, 1, 2, 1});
  auto s = Loaded(minute, hour);
  s->GC();
  std::set<std::string> left;
  // The "m " and "h " prefixes tell the two maps apart, so a bucket that survives in one can't
  // stand in for a bucket missing from the other.
  for (const auto& b : s->MinuteBuckets()) left.insert("m " + b.Ts);
  for (const auto& b : s->HourBuckets()) left.insert("h " + b.Ts);
  for (const auto& c : cases) {
    EXPECT_EQ(left.count(std::string(c.minute ? "m " : "h ") + c.ts), c.kept ? 1u : 0u) << c.ts;
  }
  // The removal is a change: the next save writes it.
  ASSERT_TRUE(s->Save());
  EXPECT_THAT(ReadAll(Path()), ::testing::Not(HasSubstr("2026-04-06T11:34")));
}

TEST_F(UsageTest, SaveWritesOnlyAfterAChange) {
  auto s = Make();
  // A store with no changes reports success without creating the file.
  ASSERT_TRUE(s->Save());
  EXPECT_FALSE(std::filesystem::exists(Path()));
  s->Record("openai", "gpt-4o", 3, 4, 7);
  ASSERT_TRUE(s->Save());
  const std::string text = ReadAll(Path());
  // The whole text is compared, which pins the compact form, the alphabetical member order and the
  // absence of a "kind" member for the conversation's own requests. A change to any of these
  // changes the files on disk and breaks this line.
  EXPECT_EQ(text, R"({"hour_buckets":[{"completion":4,"model":"gpt-4o","prompt":3,"provider":"openai","requests":1,)"
                  R"("total":7,"ts":"2026-04-07T12"}],"minute_buckets":[{"completion":4,"model":"gpt-4o","prompt":3,)"
                  R"("provider":"openai","requests":1,"total":7,"ts":"2026-04-07T12:34"}]})");
  EXPECT_EQ(std::filesystem::status(Path()).permissions(), std::filesystem::perms(0644));
  // Nothing changed since: the file is not touched even when someone else rewrote it.
  tmp_.Write("data/usage.json", "sentinel");
  ASSERT_TRUE(s->Save());
  EXPECT_EQ(ReadAll(Path()), "sentinel");

  // What was saved loads back the same.
  tmp_.Write("data/usage.json", text);
  auto again = Make();
  ASSERT_TRUE(again->Load());
  // Safe to compare with s, because the failed or skipped saves above never altered its buckets.
  EXPECT_EQ(again->MinuteBuckets(), s->MinuteBuckets());
  EXPECT_EQ(again->HourBuckets(), s->HourBuckets());
}

TEST_F(UsageTest, AFailedSaveKeepsTheChangePending) {
  const std::pair<const char*, std::function<void(FaultEnv&)>> faults[] = {
      {"rename", [](FaultEnv& e) { e.Fail(Op::Rename, EACCES); }},
      {"disk full", [](FaultEnv& e) { e.SpaceLeft = 10; }},
      {"mkdir", [](FaultEnv& e) { e.Fail(Op::Mkdir, EACCES); }},
  };
  for (const auto& [name, arm] : faults) {
    SCOPED_TRACE(name);
    // Each round starts without the directory. The mkdir fault needs a directory to be created,
    // and a file left by the previous round would spoil the check that a failed save leaves
    // nothing at the path.
    std::filesystem::remove_all(tmp_ / "data");
    FaultEnv env;
    arm(env);
    auto s = Make(env);
    s->Record("openai", "gpt-4o", 1, 1, 2);
    ASSERT_FALSE(s->Save());
    EXPECT_FALSE(std::filesystem::exists(Path()));
    // Nothing new was recorded; the retry still writes.
    env.SpaceLeft.reset();
    // The rename and mkdir faults were used up by the first save, so lifting the space limit is
    // all that the retry needs. It writes only if the failed save left the change marked as
    // unsaved.
    auto r = s->Save();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_THAT(ReadAll(Path()), HasSubstr("gpt-4o"));
  }
}

// Runs a callback once, at the flush of the file being saved: after the store copied its data
// and released its lock, before the save is done.
class HookEnv : public fs::EnvWrapper {
 public:
  HookEnv() : EnvWrapper(fs::DefaultEnv()) {}
  std::function<void()> hook;
  int Fsync(int fd) override {
    // The hook is emptied before it is called, so it can't run a second time, neither from a
    // nested flush nor from a later save.
    if (auto h = std::exchange(hook, nullptr)) h();
    return EnvWrapper::Fsync(fd);
  }
};

TEST_F(UsageTest, ARecordDuringASaveIsSavedNextTime) {
  HookEnv env;
  auto s = Make(env);
  s->Record("openai", "first", 1, 1, 2);
  // Runs inside Save on the same thread, so Record must be able to take the store's lock at that
  // point. The new bucket misses the file being written, and finishing that save must not mark it
  // as saved, or the second Save would have nothing to write.
  env.hook = [&] { s->Record("openai", "second", 1, 1, 2); };
  ASSERT_TRUE(s->Save());
  EXPECT_THAT(ReadAll(Path()), ::testing::Not(HasSubstr("second")));
  ASSERT_TRUE(s->Save());
  EXPECT_THAT(ReadAll(Path()), HasSubstr("second"));
}

TEST_F(UsageTest, LoadReadsBucketsAndALaterDuplicateWins) {
  auto s = Loaded({{"2026-04-07T12:30", "p", "m", 1, 1, 2, 1}, {"2026-04-07T12:30", "p", "m", 5, 5, 10, 3}},
                  {{"2026-04-07T12", "p", "m", 9, 9, 18, 4}});
  ASSERT_EQ(s->MinuteBuckets().size(), 1u);
  // The later entry replaces the earlier one and isn't added to it: 3 requests, not 1 + 3.
  EXPECT_EQ(s->MinuteBuckets()[0].Requests, 3);
  EXPECT_EQ(s->HourBuckets()[0].Total, 18);
  // Loading is no change: nothing to save.
  tmp_.Write("data/usage.json", "sentinel");
  ASSERT_TRUE(s->Save());
  EXPECT_EQ(ReadAll(Path()), "sentinel");
}

TEST_F(UsageTest, MissingFileLoadsAsNothing) {
  auto s = Make();
  EXPECT_TRUE(s->Load());
  EXPECT_TRUE(s->MinuteBuckets().empty());
}

TEST_F(UsageTest, ABrokenFileIsMovedAsideAndNothingLoaded) {
  // The contents fail at different depths: no JSON at all, the wrong outer type, the wrong type
  // for a list, a wrong field and a wrong element. In the last one the minute bucket is valid and
  // only the hour list is broken, so it shows that nothing is kept from a file that is partly
  // good.
  const char* cases[] = {
      "",
      "{",
      "[]",
      R"({"minute_buckets": {}})",
      R"({"minute_buckets": [{"ts": "2026-04-07T12:30", "total": "many"}]})",
      R"({"minute_buckets": [{"ts":"2026-04-07T12:30","provider":"p","model":"m","total":1}], "hour_buckets": [5]})",
  };
  for (const char* content : cases) {
    SCOPED_TRACE(content);
    tmp_.Write("data/usage.json", content);
    auto s = Make();
    // Declared before Load, so that it catches what Load logs.
    log::Capture logs;
    auto r = s->Load();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), ::testing::StartsWith("parse " + Path() + ": "));
    EXPECT_TRUE(s->MinuteBuckets().empty());
    EXPECT_FALSE(std::filesystem::exists(Path()));
    auto aside = AsideFiles(Path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadAll(aside[0]), content);
    EXPECT_THAT(logs.All(), HasSubstr(Path()));
    // The next save writes a new file; the broken one stays aside.
    s->Record("p", "m", 1, 1, 2);
    ASSERT_TRUE(s->Save());
    EXPECT_EQ(ReadAll(aside[0]), content);
    // The next round expects exactly one file set aside, so this one has to go first.
    std::filesystem::remove(aside[0]);
    std::filesystem::remove(Path());
  }
}

TEST_F(UsageTest, ADeeplyNestedFileIsMovedAsideWithAClearError) {
  // Brackets are balanced, so the depth is the only thing wrong with this file. At 100000 levels
  // it is far beyond the 512 allowed, and the error must name that limit instead of a syntax
  // problem.
  const std::string content = R"({"minute_buckets": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  tmp_.Write("data/usage.json", content);
  auto s = Make();
  auto r = s->Load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "parse " + Path() + ": JSON nested deeper than 512 levels");
  auto aside = AsideFiles(Path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadAll(aside[0]), content);
}

TEST_F(UsageTest, InstantSeriesHasAPointEveryTenMinutes) {
  auto s = Make();
  clock_.t = kNow - 3h;  // 09:34:56
  // Recorded at 09:34:56, so it belongs to the point at 09:30, the start of its ten minutes.
  s->Record("openai", "gpt-4o", 10, 20, 30);
  clock_.t = kNow;
  auto points = s->GetSeries("24h", "instant", "provider_model");
  // From 2026-04-06T12:30 (the range's start cut to ten minutes) through 12:30 today.
  ASSERT_EQ(points.size(), 24u * 6 + 1);
  EXPECT_EQ(points.front().Ts, "2026-04-06T12:30");
  EXPECT_EQ(points.back().Ts, "2026-04-07T12:30");
  int nonZero = 0;
  // Slots without requests are present as zero points that still name the group, and just one of
  // the 145 may hold numbers. Timestamps have a fixed width, so comparing them as text compares
  // them as times.
  for (size_t i = 0; i < points.size(); ++i) {
    const auto& p = points[i];
    EXPECT_EQ(p.Group, "openai:gpt-4o");
    if (i > 0) {
      EXPECT_LT(points[i - 1].Ts, p.Ts);
    }
    if (p.Total != 0) {
      ++nonZero;
      EXPECT_EQ(p, (SeriesPoint{"2026-04-07T09:30", "openai:gpt-4o", "", 10, 20, 30, 1}));
    }
  }
  EXPECT_EQ(nonZero, 1);
}

TEST_F(UsageTest, PeriodicSeriesUsesHourBucketsForEveryGroup) {
  auto s = Make();
  // Two hours back is 10:34:56 and lands in hour 10 with two calls of 2, giving 4. Five hours
  // back, set below, is 07:34:56 and lands in hour 07.
  clock_.t = kNow - 2h;
  s->Record("openai", "gpt-4o", 1, 1, 2);
  s->Record("openai", "gpt-4o", 1, 1, 2);
  clock_.t = kNow - 5h;
  s->Record("", "local", 3, 3, 6);
  clock_.t = kNow;
  auto points = s->GetSeries("24h", "periodic", "provider_model");
  // Hours 2026-04-06T12 .. 2026-04-07T12 for each of the two groups, ordered by time then group.
  ASSERT_EQ(points.size(), 2u * 25);
  // Points come in pairs, one for each group at the same hour, so the loop steps by two and
  // compares each pair with the one before it. A group whose provider is empty is named by its
  // model alone, without a colon.
  for (size_t i = 0; i < points.size(); i += 2) {
    EXPECT_EQ(points[i].Ts, points[i + 1].Ts);
    EXPECT_EQ(points[i].Group, "local");
    EXPECT_EQ(points[i + 1].Group, "openai:gpt-4o");
    if (i > 0) {
      EXPECT_LT(points[i - 2].Ts, points[i].Ts);
    }
  }
  std::map<std::string, int64_t> totals;
  for (const auto& p : points) {
    if (p.Total) totals[p.Ts + " " + p.Group] = p.Total;
  }
  EXPECT_EQ(totals, (std::map<std::string, int64_t>{{"2026-04-07T07 local", 6}, {"2026-04-07T10 openai:gpt-4o", 4}}));
  EXPECT_TRUE(s->GetSeries("24h", "instant", "model").size() > 0);
  EXPECT_TRUE(Make()->GetSeries("24h", "instant", "model").empty());  // no data: no points
}

TEST_F(UsageTest, GroupByForms) {
  // The totals 1, 2, 4 and 8 give a different sum for each combination of records, so a wrong sum
  // tells which ones were mixed up. By model, gpt-4o is 1 + 2 = 3; by provider, zai is 2 + 4 = 6.
  // An unknown grouping acts like provider_model.
  auto s = Make();
  s->Record("openai", "gpt-4o", 1, 0, 1);
  s->Record("zai", "gpt-4o", 1, 0, 2);
  s->Record("zai", "GLM-4.6", 1, 0, 4);
  s->Record("", "local", 1, 0, 8);
  struct Case {
    const char* groupBy;
    std::map<std::string, int64_t> want;
  };
  const Case cases[] = {
      {"model", {{"gpt-4o", 3}, {"GLM-4.6", 4}, {"local", 8}}},
      {"provider", {{"openai", 1}, {"zai", 6}, {"", 8}}},
      {"provider_model", {{"openai:gpt-4o", 1}, {"zai:gpt-4o", 2}, {"zai:GLM-4.6", 4}, {"local", 8}}},
      {"anything", {{"openai:gpt-4o", 1}, {"zai:gpt-4o", 2}, {"zai:GLM-4.6", 4}, {"local", 8}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.groupBy);
    std::map<std::string, int64_t> top, series;
    // A limit of 0 returns every group. Adding with += makes a group that was returned twice show
    // up as a doubled total.
    for (const auto& e : s->GetTop("24h", c.groupBy, 0)) top[e.Group] += e.Total;
    for (const auto& p : s->GetSeries("24h", "periodic", c.groupBy)) series[p.Group] += p.Total;
    EXPECT_EQ(top, c.want);
    EXPECT_EQ(series, c.want);
  }
}

// The conversations' own requests and the program's auxiliary ones stay apart in the buckets; the
// grouping "kind" and the "@kind" filter tell them apart, and a query that names no kind still
// adds both up, as before kinds were kept.
TEST_F(UsageTest, KindsAreKeptApartAndQueriedByGroupOrFilter) {
  auto s = Make();
  s->Record("openai", "gpt-4o", 10, 5, 15);
  s->Record("openai", "gpt-4o", 3, 1, 4, kKindService);
  s->Record("openai", "gpt-4o", 2, 1, 3, kKindService);
  s->Record("zai", "GLM-4.6", 1, 1, 2, "");  // no kind: the conversation's
  // The two service calls share a bucket, while the main call to the same model has its own. With
  // the zai call that makes three.
  ASSERT_EQ(s->MinuteBuckets().size(), 3u);
  ASSERT_EQ(s->HourBuckets().size(), 3u);

  struct Case {
    const char* groupBy;
    std::map<std::string, std::pair<int64_t, int64_t>> want;  // group -> {total, requests}
  };
  // Without a filter openai:gpt-4o is 15 + 4 + 3 = 22 over three requests; with @main it is 15 and
  // with @service 4 + 3 = 7. Grouped by kind, main is 15 + 2 = 17, because the call with an empty
  // kind counts there. A filter for a kind that nobody recorded gives no groups at all, and
  // doesn't fall back to an unfiltered answer.
  const Case cases[] = {
      {"kind", {{"main", {17, 2}}, {"service", {7, 2}}}},
      {"provider_model", {{"openai:gpt-4o", {22, 3}}, {"zai:GLM-4.6", {2, 1}}}},
      {"provider_model@main", {{"openai:gpt-4o", {15, 1}}, {"zai:GLM-4.6", {2, 1}}}},
      {"provider_model@service", {{"openai:gpt-4o", {7, 2}}}},
      {"model@service", {{"gpt-4o", {7, 2}}}},
      {"provider@main", {{"openai", {15, 1}}, {"zai", {2, 1}}}},
      {"kind@service", {{"service", {7, 2}}}},
      {"model@other", {}},
  };
  // One expected map serves the top list and both series, so the three ways of reading the buckets
  // have to agree on grouping and filter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.groupBy);
    std::map<std::string, std::pair<int64_t, int64_t>> top, periodic, instant;
    for (const auto& e : s->GetTop("24h", c.groupBy, 0)) {
      top[e.Group].first += e.Total;
      top[e.Group].second += e.Requests;
    }
    for (const auto& p : s->GetSeries("24h", "periodic", c.groupBy)) {
      periodic[p.Group].first += p.Total;
      periodic[p.Group].second += p.Requests;
    }
    for (const auto& p : s->GetSeries("24h", "instant", c.groupBy)) {
      instant[p.Group].first += p.Total;
      instant[p.Group].second += p.Requests;
    }
    EXPECT_EQ(top, c.want);
    EXPECT_EQ(periodic, c.want);
    EXPECT_EQ(instant, c.want);
  }

  // Saved with their kinds and read back apart.
  ASSERT_TRUE(s->Save());
  json saved = json::parse(ReadAll(Path()));
  std::multiset<std::string> kinds;
  // A main bucket is saved without the member, hence the default here.
  for (const auto& b : saved["hour_buckets"]) kinds.insert(b.value("kind", "main"));
  EXPECT_EQ(kinds, (std::multiset<std::string>{"main", "main", "service"}));
  auto again = Make();
  ASSERT_TRUE(again->Load());
  EXPECT_EQ(again->HourBuckets(), s->HourBuckets());
  EXPECT_EQ(again->MinuteBuckets(), s->MinuteBuckets());
}

// A file written before kinds were kept (no "kind" member) loads as it was: every bucket is the
// conversations', and queries without a kind answer what they answered then.
TEST_F(UsageTest, AFileWithoutKindsLoadsAsTheConversationsRequests) {
  auto s = Loaded({{"2026-04-07T12:30", "openai", "gpt-4o", 4, 2, 6, 2}},
                  {{"2026-04-07T12", "openai", "gpt-4o", 4, 2, 6, 2}});
  ASSERT_EQ(s->HourBuckets().size(), 1u);
  EXPECT_EQ(s->HourBuckets()[0].Kind, "main");
  EXPECT_EQ(s->MinuteBuckets()[0].Kind, "main");
  auto top = s->GetTop("24h", "provider_model", 0);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0], (TopEntry{"openai:gpt-4o", "", 4, 2, 6, 2}));
  auto kinds = s->GetTop("24h", "kind", 0);
  ASSERT_EQ(kinds.size(), 1u);
  EXPECT_EQ(kinds[0].Group, "main");
  // A later request of the same minute and kind adds to the loaded bucket.
  clock_.t = kNow - 4min;
  // Four minutes before kNow is 12:30:56, inside the loaded 12:30 bucket, whose requests go from 2
  // to 3. A second bucket here would mean that a missing kind and "main" were treated as different
  // keys.
  s->Record("openai", "gpt-4o", 1, 1, 2);
  EXPECT_EQ(s->MinuteBuckets().size(), 1u);
  EXPECT_EQ(s->MinuteBuckets()[0].Requests, 3);
}

TEST_F(UsageTest, UnknownRangeIsTwentyFourHours) {
  auto s = Make();
  clock_.t = kNow - 3 * 24h;
  s->Record("old", "m", 1, 1, 100);
  clock_.t = kNow - 2h;
  s->Record("new", "m", 1, 1, 2);
  clock_.t = kNow;
  // The "old" record is three days back, inside seven days but outside 24 hours. That is what lets
  // the loop below tell the two ranges apart.
  ASSERT_EQ(s->GetTop("7d", "provider", 0).size(), 2u);
  // Covers an empty range, an unsupported one, a wrong letter case and a missing unit. Each must
  // give the 24-hour answer and no error.
  for (const char* range : {"", "1y", "24H", "7"}) {
    SCOPED_TRACE(range);
    EXPECT_EQ(s->GetTop(range, "provider", 0), s->GetTop("24h", "provider", 0));
    EXPECT_EQ(s->GetSeries(range, "periodic", "provider"), s->GetSeries("24h", "periodic", "provider"));
    EXPECT_EQ(s->GetTop(range, "provider", 0).size(), 1u);
  }
  // Both ends of the range get a point, so seven days make 7 * 24 + 1 = 169 hours for each of the
  // two groups.
  EXPECT_EQ(s->GetSeries("7d", "periodic", "provider").size(), 2u * (7 * 24 + 1));
}

TEST_F(UsageTest, TopIsLargestFirstAndHonoursTheLimit) {
  auto s = Make();
  // Recorded from smallest to largest, so the expected order can't come from the order of the
  // calls.
  for (int i = 1; i <= 8; ++i) s->Record("p", "m" + std::to_string(i), 0, 0, i * 10);
  EXPECT_EQ(s->GetTop("24h", "model", 0).size(), 8u);
  EXPECT_EQ(s->GetTop("24h", "model", -1).size(), 8u);
  EXPECT_EQ(s->GetTop("24h", "model", 100).size(), 8u);
  // Zero, a negative number and a limit beyond the eight groups all return everything. Six keeps
  // the largest, m8 with 80 down to m3 with 30.
  auto top = s->GetTop("24h", "model", 6);
  ASSERT_EQ(top.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(top[i].Group, "m" + std::to_string(8 - i));
    EXPECT_EQ(top[i].Total, (8 - i) * 10);
    EXPECT_EQ(top[i].Requests, 1);
  }
}

TEST_F(UsageTest, TopBringsInGroupsSeenOnlyInThePartialFirstHour) {
  // now 12:34:56, so the 24-hour range starts at 12:34:56 yesterday: the hour bucket of 12:00
  // yesterday is out of range, its minute buckets from 12:35 on are in.
  auto s = Loaded(
      {
          {"2026-04-06T12:40", "p", "early", 1, 1, 5, 1},
          {"2026-04-06T12:50", "p", "early", 1, 1, 7, 1},  // a second minute bucket adds nothing
          {"2026-04-06T12:20", "p", "gone", 1, 1, 9, 1},   // before the range
          {"2026-04-07T10:00", "p", "busy", 1, 1, 3, 1},   // the group has an hour entry already
      },
      {
          {"2026-04-06T12", "p", "early", 2, 2, 12, 2},
          {"2026-04-06T12", "p", "gone", 1, 1, 9, 1},
          {"2026-04-07T10", "p", "busy", 1, 1, 3, 1},
          {"2026-04-07T11", "p", "busy", 1, 1, 4, 1},
      });
  // "busy" is 3 + 4 from its hour buckets, and its minute bucket isn't counted on top. "early" has
  // no hour bucket within the range and gets 5 from its 12:40 minute bucket. "gone" has only a
  // 12:20 minute bucket, before the range starts, and stays out.
  std::map<std::string, int64_t> got;
  for (const auto& e : s->GetTop("24h", "model", 0)) got[e.Group] = e.Total;
  EXPECT_EQ(got, (std::map<std::string, int64_t>{{"busy", 7}, {"early", 5}}));
  // Longer ranges read hour buckets only.
  got.clear();
  // Seven days reach past yesterday's 12:00 hour, so "early" now shows the 12 of its hour bucket
  // and "gone" appears with 9.
  for (const auto& e : s->GetTop("7d", "model", 0)) got[e.Group] = e.Total;
  EXPECT_EQ(got, (std::map<std::string, int64_t>{{"busy", 7}, {"early", 12}, {"gone", 9}}));
}

TEST_F(UsageTest, ResultsInTheirFrontEndForm) {
  // The four counts differ from each other, so a pair of swapped members would show in the text.
  json point = SeriesPoint{"2026-04-07T12:30", "openai:gpt-4o", "GPT-4o", 1, 2, 3, 4};
  EXPECT_EQ(DumpJSON(point),
            R"({"completion":2,"displayGroup":"GPT-4o","group":"openai:gpt-4o","prompt":1,"requests":4,)"
            R"("total":3,"ts":"2026-04-07T12:30"})");
  json entry = TopEntry{"zai", "zai", 5, 6, 7, 8};
  EXPECT_EQ(DumpJSON(entry),
            R"({"completion":6,"displayGroup":"zai","group":"zai","prompt":5,"requests":8,"total":7})");
}

TEST(UsageDisplayNames, EachGroupResolvedOnceAsItsKindSays) {
  struct Case {
    const char* groupBy;
    const char* group;
    const char* want;  // "provider|model" when resolved, the group itself otherwise
  };
  const Case cases[] = {
      {"model", "gpt-4o", "|gpt-4o"},
      {"model", "a:b", "|a:b"},
      {"provider", "openai", "openai"},
      {"provider", "a:b", "a:b"},
      {"provider_model", "openai:gpt-4o", "openai|gpt-4o"},
      {"provider_model", "yandex:gpt://f/yandexgpt/latest", "yandex|gpt://f/yandexgpt/latest"},
      {"provider_model", "local", "local"},
      {"provider_model", "openai:", "openai|"},
      {"provider_model", ":gpt-4o", ":gpt-4o"},
      {"provider_model", "::m", ":|m"},
      {"provider_model", ":", ":"},
      {"kind", "service", "service"},
      {"model@service", "gpt-4o", "|gpt-4o"},
      {"provider_model@main", "openai:gpt-4o", "openai|gpt-4o"},
      {"provider@service", "openai", "openai"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.groupBy) + " " + c.group);
    int calls = 0;
    // Stands in for the real name lookup: it joins its two arguments with a bar, so the result
    // shows how the group was split, and counts how often it is asked.
    DisplayNameFunc resolve = [&](std::string_view p, std::string_view m) {
      ++calls;
      return std::string(p) + "|" + std::string(m);
    };
    std::vector<SeriesPoint> points(3);
    for (auto& p : points) p.Group = c.group;
    std::vector<TopEntry> entries(2);
    for (auto& e : entries) e.Group = c.group;
    FillDisplayNames(points, c.groupBy, resolve);
    const int seriesCalls = calls;
    FillDisplayNames(entries, c.groupBy, resolve);
    for (const auto& p : points) EXPECT_EQ(p.DisplayGroup, c.want);
    for (const auto& e : entries) EXPECT_EQ(e.DisplayGroup, c.want);
    // A wanted name equal to the group means that the resolver must not be called. Otherwise each
    // FillDisplayNames call asks once, however many items share the group: one call for three
    // points, and one more for two entries.
    const int want = std::string(c.want) == c.group ? 0 : 1;
    EXPECT_EQ(seriesCalls, want);
    EXPECT_EQ(calls, 2 * want);
  }
}

TEST_F(UsageTest, AutoSaveSavesOnEachTickAfterGC) {
  // The "stale" minute bucket is more than two days old, past the 24-hour limit, and is already in
  // the file on disk. It can leave the file only if GC runs before a save.
  auto s = Loaded({{"2026-04-05T00:00", "p", "stale", 1, 1, 2, 1}}, {});
  s->Record("p", "fresh", 1, 1, 2);
  auto [ctx, cancel] = WithCancel(Context::Background());
  s->StartAutoSave(ctx, 5ms);
  EXPECT_TRUE(Eventually([&] {
    std::string text = ReadAll(Path());
    return text.find("fresh") != std::string::npos && text.find("stale") == std::string::npos;
  }));
  // The context is ended and the task waited for before the test returns, so nothing writes into
  // the directory while the fixture removes it.
  cancel();
  s->Wait();
}

TEST_F(UsageTest, AutoSaveMakesALastSaveWhenItsContextEnds) {
  auto s = Make();
  auto [ctx, cancel] = WithCancel(Context::Background());
  s->StartAutoSave(ctx, 24h);  // no tick can come: only the last save writes
  s->Record("p", "m", 1, 1, 2);
  cancel();
  s->Wait();
  EXPECT_THAT(ReadAll(Path()), HasSubstr("\"model\":\"m\""));
  s->Wait();  // a second wait returns at once
}

TEST_F(UsageTest, AutoSaveOfADestroyedStoreSavesFirst) {
  {
    auto s = Make();
    // The background context never ends and no tick comes within the test, so the save has to come
    // from the store's destructor. The inner block makes that run before the file is read.
    s->StartAutoSave(Context::Background(), 24h);
    s->Record("p", "m", 1, 1, 2);
  }
  EXPECT_THAT(ReadAll(Path()), HasSubstr("\"model\":\"m\""));
}

TEST_F(UsageTest, AFailedLastSaveIsLoggedAndStaysPending) {
  FaultEnv env;
  env.Fail(Op::Rename, EACCES);
  auto s = Make(env);
  s->Record("p", "m", 1, 1, 2);
  log::Capture logs;
  auto [ctx, cancel] = WithCancel(Context::Background());
  s->StartAutoSave(ctx, 24h);
  cancel();
  // The last save has been tried once Wait returns, so the log and the missing file can be checked
  // without polling.
  s->Wait();
  EXPECT_THAT(logs.All(), HasSubstr("usage final save failed"));
  EXPECT_THAT(logs.All(), HasSubstr("rename " + Path()));
  EXPECT_FALSE(std::filesystem::exists(Path()));
  // The fault was used up by the last save, so this one goes through. It has something to write
  // only because the failure left the change pending.
  ASSERT_TRUE(s->Save());
  EXPECT_THAT(ReadAll(Path()), HasSubstr("\"model\":\"m\""));
}

TEST_F(UsageTest, AFailedTickIsLoggedAndALaterTickWrites) {
  FaultEnv env;  // used by the autosave task alone
  env.Fail(Op::Rename, EACCES);
  auto s = Make(env);
  s->Record("p", "m", 1, 1, 2);
  log::Capture logs;
  auto [ctx, cancel] = WithCancel(Context::Background());
  s->StartAutoSave(ctx, 5ms);
  // The first tick fails at the rename, so the file can appear only through a later tick. Checking
  // before cancel keeps the last save from being taken for that tick.
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(Path()); }));
  cancel();
  s->Wait();
  EXPECT_THAT(logs.All(), HasSubstr("usage autosave failed"));
  EXPECT_THAT(ReadAll(Path()), HasSubstr("\"model\":\"m\""));
}

}  // namespace
}  // namespace orvex::usage
