/*
 * Counts model requests and their tokens in time buckets, keeps them in a JSON file and answers
 * queries over them. Record adds a request to a minute bucket and an hour bucket under one lock;
 * GetSeries and GetTop pick the buckets of a range and sum them by group. Load merges the file's
 * buckets into the two maps, so it belongs before recording and before the first save. An optional
 * background thread drops expired buckets and saves at intervals, then saves once more when its
 * context ends or the store is destroyed. Bucket times are UTC text, parsed again wherever an age
 * matters.
 */
#include "engine/usage/usage.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <set>
#include <stop_token>
#include <unordered_map>

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "engine/storage/aside.h"
#include "fs/fs.h"

namespace orvex::usage {

namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using TimePoint = std::chrono::system_clock::time_point;

// Ages at which gc drops buckets. Once it has run, an instant series over 7d has counts for about
// the last day only, and zero points before that.
constexpr hours kMinuteRetention{24};
constexpr days kHourRetention{90};
// Minute buckets are merged into points this far apart for an instant series; other series keep
// one point per hour bucket.
constexpr minutes kInstantStep{10};
constexpr hours kPeriodicStep{1};
constexpr size_t kFileLimit = size_t{64} << 20;
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

// The two lengths of bucket time: a minute text ends like T14:07, an hour text like T14.
enum class Form { Minute, Hour };

// Fields are zero-padded to a fixed width, so texts of one form sort bytewise in time order, which
// the order of GetSeries relies on.
std::string formatTS(TimePoint t, Form form) {
  const auto day = std::chrono::floor<days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{std::chrono::floor<minutes>(t - day)};
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), hms.hours().count());
  if (form == Form::Minute) out += fmt::format(":{:02d}", hms.minutes().count());
  return out;
}

// Reads a bucket time of exactly the given form; anything else is not a time.
std::optional<TimePoint> parseTS(std::string_view s, Form form) {
  const std::string_view layout = form == Form::Minute ? "dddd-dd-ddTdd:dd" : "dddd-dd-ddTdd";
  if (s.size() != layout.size()) return std::nullopt;
  // Checking each character first lets num below subtract '0' without checks of its own.
  for (size_t i = 0; i < s.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (layout[i] == 'd' ? !digit : s[i] != layout[i]) return std::nullopt;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const std::chrono::year_month_day ymd{std::chrono::year{num(0, 4)}, std::chrono::month(num(5, 2)),
                                        std::chrono::day(num(8, 2))};
  const int hour = num(11, 2);
  const int minute = form == Form::Minute ? num(14, 2) : 0;
  // The layout alone would let through a 30th of February or hour 24; these are refused here.
  if (!ymd.ok() || hour > 23 || minute > 59) return std::nullopt;
  return std::chrono::sys_days{ymd} + hours{hour} + minutes{minute};
}

// Steps are counted from the epoch, so 10 minutes and 1 hour line up with the clock: 14:07 becomes
// 14:00 for either step. The division truncates, which is a floor only for times from 1970 on.
TimePoint floorTo(TimePoint t, std::chrono::system_clock::duration step) {
  return TimePoint{(t.time_since_epoch() / step) * step};
}

// Any other text, the empty one included, means 24 hours.
std::chrono::system_clock::duration rangeOf(std::string_view range) {
  if (range == "7d") return days{7};
  if (range == "30d") return days{30};
  if (range == "90d") return days{90};
  return hours{24};
}

// A query's grouping and the one kind it counts (empty: every kind).
struct Grouping {
  std::string_view by;
  std::string_view kind;
};

// Splits at the last '@': "model@x" groups by model and counts kind x only, while "model" and
// "model@" count every kind.
Grouping groupingOf(std::string_view groupBy) {
  const size_t at = groupBy.rfind('@');
  if (at == std::string_view::npos) return {groupBy, {}};
  return {groupBy.substr(0, at), groupBy.substr(at + 1)};
}

bool counts(const Bucket& b, const Grouping& g) { return g.kind.empty() || b.Kind == g.kind; }

// A grouping other than the three named ones falls through to provider:model, or the model alone
// when the provider is empty.
std::string groupOf(const Bucket& b, const Grouping& g) {
  if (g.by == "model") return b.Model;
  if (g.by == "provider") return b.Provider;
  if (g.by == "kind") return b.Kind;
  if (b.Provider.empty()) return b.Model;
  return b.Provider + ":" + b.Model;
}

std::string_view kindOrMain(std::string_view kind) { return kind.empty() ? kKindMain : kind; }

// The NUL separators keep neighbouring fields apart, so provider "ab" with model "c" never shares
// a key with "a" and "bc". With the time last, a map runs by kind, provider, model and then time.
// The 3 reserved bytes are the separators.
std::string keyOf(std::string_view kind, std::string_view provider, std::string_view model, std::string_view ts) {
  std::string k;
  k.reserve(kind.size() + provider.size() + model.size() + ts.size() + 3);
  k.append(kind).push_back('\0');
  k.append(provider).push_back('\0');
  k.append(model).push_back('\0');
  k.append(ts);
  return k;
}

json bucketJSON(const Bucket& b) {
  json j{{"ts", b.Ts},
         {"provider", b.Provider},
         {"model", b.Model},
         {"prompt", b.Prompt},
         {"completion", b.Completion},
         {"total", b.Total},
         {"requests", b.Requests}};
  // A conversation's bucket is written as it always was; only other kinds are named.
  if (b.Kind != kKindMain) j["kind"] = b.Kind;
  return j;
}

// Throws a json exception on a bucket of the wrong shape, which Load catches to refuse the whole
// file.
Bucket bucketFrom(const json& j) {
  if (!j.is_object()) throw json::type_error::create(302, "bucket must be an object", &j);
  Bucket b;
  GetOptionalMember(j, "ts", b.Ts);
  GetOptionalMember(j, "provider", b.Provider);
  GetOptionalMember(j, "model", b.Model);
  // Files written before kinds were kept hold the conversations' requests only.
  GetOptionalMember(j, "kind", b.Kind);
  // Restores what bucketJSON leaves out, so the key built in Load equals the one Record builds for
  // the same conversation bucket.
  if (b.Kind.empty()) b.Kind = kKindMain;
  GetOptionalMember(j, "prompt", b.Prompt);
  GetOptionalMember(j, "completion", b.Completion);
  GetOptionalMember(j, "total", b.Total);
  GetOptionalMember(j, "requests", b.Requests);
  return b;
}

// A missing or null list counts as empty, but anything else that is not an array throws, and so
// does a single bad bucket in it.
std::vector<Bucket> bucketsFrom(const json& file, const char* key) {
  auto it = file.find(key);
  if (it == file.end() || it->is_null()) return {};
  if (!it->is_array()) throw json::type_error::create(302, fmt::format("{} must be an array", key), &*it);
  std::vector<Bucket> out;
  out.reserve(it->size());
  for (const json& b : *it) out.push_back(bucketFrom(b));
  return out;
}

// "usage.json" gives ".", "/usage.json" gives "/" and "/a/usage.json" gives "/a".
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

template <class T>
void addCounts(T& to, const Bucket& b) {
  to.Prompt += b.Prompt;
  to.Completion += b.Completion;
  to.Total += b.Total;
  to.Requests += b.Requests;
}

// A series repeats each group at every time step, so names are cached and resolve runs once per
// distinct group.
template <class T>
void fillDisplayNames(std::vector<T>& items, std::string_view groupBy, const DisplayNameFunc& resolve) {
  std::unordered_map<std::string, std::string> names;
  const std::string_view by = groupingOf(groupBy).by;
  auto name = [&](const std::string& group) -> std::string {
    if (by == "provider" || by == "kind" || !resolve) return group;
    if (by == "model") return resolve("", group);
    // The first colon ends the provider, so "p:m:x" resolves provider p and model "m:x". Both
    // sides must be non-empty here.
    const size_t colon = group.find(':');
    if (colon != std::string::npos && colon > 0 && colon + 1 < group.size()) {
      return resolve(std::string_view(group).substr(0, colon), std::string_view(group).substr(colon + 1));
    }
    // Reached when there is no colon, or the first one stands at the start or the end. The search
    // from index 1 reads ":a:b" as provider ":a" and model "b"; ":m" and a plain "m" find nothing
    // and are shown as they are.
    const size_t later = group.size() > 1 ? group.find(':', 1) : std::string::npos;
    if (later != std::string::npos) {
      return resolve(std::string_view(group).substr(0, later), std::string_view(group).substr(later + 1));
    }
    return group;
  };
  for (T& item : items) {
    auto it = names.find(item.Group);
    if (it == names.end()) it = names.emplace(item.Group, name(item.Group)).first;
    item.DisplayGroup = it->second;
  }
}

}  // namespace

void to_json(json& j, const SeriesPoint& p) {
  j = json{{"ts", p.Ts},
           {"group", p.Group},
           {"displayGroup", p.DisplayGroup},
           {"prompt", p.Prompt},
           {"completion", p.Completion},
           {"total", p.Total},
           {"requests", p.Requests}};
}

void to_json(json& j, const TopEntry& e) {
  j = json{{"group", e.Group}, {"displayGroup", e.DisplayGroup}, {"prompt", e.Prompt}, {"completion", e.Completion},
           {"total", e.Total}, {"requests", e.Requests}};
}

// The recorder holds a reference, so the store must outlive every copy of it.
metering::Recorder RecorderFor(Store& store) {
  return [&store](const metering::Request& r) {
    store.Record(r.Provider, r.Model, r.Usage.PromptTokens, r.Usage.CompletionTokens, r.Usage.TotalTokens,
                 metering::KindName(r.Kind));
  };
}

void FillDisplayNames(std::vector<SeriesPoint>& points, std::string_view groupBy, const DisplayNameFunc& resolve) {
  fillDisplayNames(points, groupBy, resolve);
}

void FillDisplayNames(std::vector<TopEntry>& entries, std::string_view groupBy, const DisplayNameFunc& resolve) {
  fillDisplayNames(entries, groupBy, resolve);
}

// Lock order is saveMu, then mu. The thread uses the other members, so task stays last: members
// are destroyed in reverse order, and a jthread joins when destroyed.
struct Store::Impl {
  Impl(std::string p, fs::Env& e, Clock c) : path(std::move(p)), env(e), now(std::move(c)) {
    if (!now) now = [] { return std::chrono::system_clock::now(); };
  }

  void gc();
  Result<void> save();
  void autosave(std::stop_token stop, const Context& ctx, std::chrono::milliseconds interval);

  const std::string path;
  fs::Env& env;
  Clock now;

  mutable std::mutex mu;  // guards minute, hour, dirty and changes
  std::map<std::string, Bucket> minute;
  std::map<std::string, Bucket> hour;
  // True while the maps hold changes not yet known to be in the file; save does nothing when it is
  // false.
  bool dirty = false;
  // Counts changes, so a save can tell whether the copy it wrote is still the whole story.
  uint64_t changes = 0;

  // Keeps saves in order: a copy taken earlier never lands after one taken later.
  std::mutex saveMu;

  std::mutex taskMu;  // guards task
  std::jthread task;
};

// Removal counts as a change, so the next save takes the dropped buckets out of the file too.
void Store::Impl::gc() {
  const TimePoint t = now();
  const TimePoint minuteCut = t - kMinuteRetention;
  const TimePoint hourCut = t - kHourRetention;
  std::lock_guard lk(mu);
  bool removed = false;
  auto sweep = [&](std::map<std::string, Bucket>& map, Form form, TimePoint cut) {
    std::erase_if(map, [&](const auto& kv) {
      // A bucket is judged by its start time. One exactly at the cut stays, and so does one whose
      // time can't be parsed.
      auto bt = parseTS(kv.second.Ts, form);
      const bool old = bt && *bt < cut;
      removed = removed || old;
      return old;
    });
  };
  sweep(minute, Form::Minute, minuteCut);
  sweep(hour, Form::Hour, hourCut);
  if (removed) {
    dirty = true;
    ++changes;
  }
}

// saveMu is held throughout, but mu only while the buckets are copied, so Record does not wait for
// the disk. A failed write leaves dirty set, and the next save tries again.
Result<void> Store::Impl::save() {
  std::lock_guard saving(saveMu);
  json file{{"minute_buckets", json::array()}, {"hour_buckets", json::array()}};
  uint64_t seen = 0;
  {
    std::lock_guard lk(mu);
    if (!dirty) return Ok();
    for (const auto& [_, b] : minute) file["minute_buckets"].push_back(bucketJSON(b));
    for (const auto& [_, b] : hour) file["hour_buckets"].push_back(bucketJSON(b));
    seen = changes;
  }
  if (auto r = fs::MakeDirs(dirOf(path), kDirMode, env); !r) return Fail(Wrap("create data dir", r.error()));
  if (auto r = fs::ReplaceFile(path, DumpJSON(file), {.Mode = kFileMode}, env); !r) {
    return Fail(Wrap("write usage", r.error()));
  }
  std::lock_guard lk(mu);
  // If changes was 7 at the copy and a Record made it 8 during the write, dirty stays set and the
  // next save writes that request.
  if (changes == seen) dirty = false;
  return Ok();
}

// Runs on the task thread until ctx is done or a stop is requested. The callback uses m, cv and
// ended, so onDone is declared after them and is destroyed first.
void Store::Impl::autosave(std::stop_token stop, const Context& ctx, std::chrono::milliseconds interval) {
  std::mutex m;
  std::condition_variable_any cv;
  bool ended = false;
  DoneRegistration onDone = ctx.OnDone([&] {
    std::lock_guard lk(m);
    ended = true;
    cv.notify_all();
  });
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    {
      std::unique_lock lk(m);
      // The wait returns the predicate's value, so a stop request looks like a timeout (both
      // false) and has to be asked for separately. A plain timeout goes on to the tick.
      if (cv.wait_until(lk, stop, next, [&] { return ended; }) || stop.stop_requested()) break;
    }
    // Counting from the planned time, not from the wake-up, keeps ticks from drifting. With a 60 s
    // interval, a tick due at 100 that wakes at 400 gives 160, already past, so the next is set to
    // 460.
    next += interval;
    // A tick that came late (a suspended machine) is not made up for with a burst of saves.
    if (auto now = std::chrono::steady_clock::now(); next < now) next = now + interval;
    // Expired buckets go first, so the save that follows no longer writes them.
    gc();
    if (auto r = save(); !r) log::Error("usage autosave failed", {{"error", r.error()}});
  }
  // Writes what was recorded since the last tick, whichever way the loop ended.
  if (auto r = save(); !r) log::Error("usage final save failed", {{"error", r.error()}});
}

Store::Store(std::string path, fs::Env& env, Clock now)
    : impl_(std::make_unique<Impl>(std::move(path), env, std::move(now))) {}

// Stopping the thread makes it do its final save, and the join waits for that while impl_ is still
// alive. Without a running autosave nothing is saved here.
Store::~Store() {
  std::lock_guard lk(impl_->taskMu);
  if (impl_->task.joinable()) {
    impl_->task.request_stop();
    impl_->task.join();
  }
}

void Store::Record(std::string_view provider, std::string_view model, int64_t prompt, int64_t completion, int64_t total,
                   std::string_view kind) {
  kind = kindOrMain(kind);
  // The clock is read once, so both buckets describe the same moment: a request at 14:07 goes to
  // minute T14:07 and hour T14.
  const TimePoint t = impl_->now();
  const std::string minuteTS = formatTS(t, Form::Minute);
  const std::string hourTS = formatTS(t, Form::Hour);
  std::lock_guard lk(impl_->mu);
  // Both maps get the same update. The total is added as given, not worked out from prompt and
  // completion.
  for (auto [map, ts] : {std::pair{&impl_->minute, &minuteTS}, std::pair{&impl_->hour, &hourTS}}) {
    auto [it, added] = map->try_emplace(keyOf(kind, provider, model, *ts));
    Bucket& b = it->second;
    if (added) {
      b.Ts = *ts;
      b.Provider = provider;
      b.Model = model;
      b.Kind = kind;
    }
    b.Prompt += prompt;
    b.Completion += completion;
    b.Total += total;
    b.Requests += 1;
  }
  impl_->dirty = true;
  ++impl_->changes;
}

void Store::GC() { impl_->gc(); }

Result<void> Store::Load() {
  auto text = fs::ReadWholeRegularFile(impl_->path, kFileLimit, {}, impl_->env);
  if (!text) {
    // A missing file is a first start: the store stays empty and Load succeeds. Other read errors
    // are returned and the file is left in place.
    if (fs::IsNotExist(text.error())) return Ok();
    return Fail(text.error());
  }
  // The file is kept aside before anything can save over it.
  auto refuse = [&](const Error& cause) {
    Error err = Wrap("parse " + impl_->path, cause);
    storage::MoveAside(impl_->path, err, impl_->env);
    return Fail(err);
  };
  auto parsed = ParseJSON(*text);
  if (!parsed) return refuse(parsed.error());
  // Both lists are read in full before the lock is taken, so a refused file leaves the maps
  // untouched.
  std::vector<Bucket> minute, hour;
  try {
    const json& file = *parsed;
    if (!file.is_object()) throw json::type_error::create(302, "usage file must be an object", &file);
    minute = bucketsFrom(file, "minute_buckets");
    hour = bucketsFrom(file, "hour_buckets");
  } catch (const json::exception& e) {
    return refuse(Error::New(e.what()));
  }
  std::lock_guard lk(impl_->mu);
  // A bucket from the file replaces one with the same key instead of adding to it. Loading does
  // not set dirty, as the file already holds these buckets. The key is built first because the
  // bucket is then moved from.
  for (Bucket& b : minute) {
    std::string key = keyOf(b.Kind, b.Provider, b.Model, b.Ts);
    impl_->minute.insert_or_assign(std::move(key), std::move(b));
  }
  for (Bucket& b : hour) {
    std::string key = keyOf(b.Kind, b.Provider, b.Model, b.Ts);
    impl_->hour.insert_or_assign(std::move(key), std::move(b));
  }
  return Ok();
}

Result<void> Store::Save() { return impl_->save(); }

void Store::StartAutoSave(const Context& ctx, std::chrono::milliseconds interval) {
  std::lock_guard lk(impl_->taskMu);
  // A thread that has ended but was not joined still counts as started; after Wait a new one can
  // be started.
  if (impl_->task.joinable()) {
    log::Warn("usage autosave already started");
    return;
  }
  // The thread holds a plain pointer, which stays valid because the destructor joins before impl_
  // is freed. ctx is copied into the thread's function.
  Impl* impl = impl_.get();
  impl_->task =
      std::jthread([impl, ctx, interval](std::stop_token stop) { impl->autosave(std::move(stop), ctx, interval); });
}

// Requests no stop itself: it blocks until autosave ends through its context and has done the
// final save.
void Store::Wait() {
  std::lock_guard lk(impl_->taskMu);
  if (impl_->task.joinable()) impl_->task.join();
}

// Sums the buckets into points first, then adds zero points so that each group found has one at
// every step of the range. With no matching bucket the result is empty.
std::vector<SeriesPoint> Store::GetSeries(std::string_view range, std::string_view granularity,
                                          std::string_view groupBy) const {
  const bool instant = granularity == "instant";
  const Form form = instant ? Form::Minute : Form::Hour;
  const std::chrono::system_clock::duration step =
      instant ? std::chrono::system_clock::duration(kInstantStep) : kPeriodicStep;
  const TimePoint now = impl_->now();
  const TimePoint since = now - rangeOf(range);
  const Grouping grouping = groupingOf(groupBy);

  std::map<std::pair<std::string, std::string>, SeriesPoint> points;
  std::set<std::string> groups;
  {
    std::lock_guard lk(impl_->mu);
    for (const auto& [_, b] : instant ? impl_->minute : impl_->hour) {
      auto bt = parseTS(b.Ts, form);
      if (!bt || *bt < since || !counts(b, grouping)) continue;
      // Minute T14:07 is added to point T14:00; an hour bucket's text already is its point's time.
      std::string ts = instant ? formatTS(floorTo(*bt, step), Form::Minute) : b.Ts;
      std::string group = groupOf(b, grouping);
      groups.insert(group);
      auto [it, added] = points.try_emplace({std::move(ts), std::move(group)});
      if (added) {
        // The strings were moved into the key, so they are copied back from there.
        it->second.Ts = it->first.first;
        it->second.Group = it->first.second;
      }
      addCounts(it->second, b);
    }
  }
  if (!groups.empty()) {
    // Starts at the step that contains since: for 24h by the hour at 14:07, that is 14:00
    // yesterday through 14:00 today, 25 points per group. try_emplace leaves points that already
    // have counts alone.
    for (TimePoint t = floorTo(since, step); t <= now; t += step) {
      const std::string ts = formatTS(t, form);
      for (const std::string& g : groups) {
        auto [it, added] = points.try_emplace({ts, g});
        if (added) {
          it->second.Ts = ts;
          it->second.Group = g;
        }
      }
    }
  }
  // The map's order is the result's: by time text, then group, both bytewise.
  std::vector<SeriesPoint> out;
  out.reserve(points.size());
  for (auto& [_, p] : points) out.push_back(std::move(p));
  return out;
}

// Ranks groups by total tokens, largest first; a limit of 0 or less returns them all.
std::vector<TopEntry> Store::GetTop(std::string_view range, std::string_view groupBy, int limit) const {
  const std::chrono::system_clock::duration span = rangeOf(range);
  const TimePoint since = impl_->now() - span;
  const Grouping grouping = groupingOf(groupBy);
  std::map<std::string, TopEntry> entries;
  {
    std::lock_guard lk(impl_->mu);
    for (const auto& [_, b] : impl_->hour) {
      auto bt = parseTS(b.Ts, Form::Hour);
      if (!bt || *bt < since || !counts(b, grouping)) continue;
      std::string group = groupOf(b, grouping);
      auto [it, added] = entries.try_emplace(group);
      if (added) it->second.Group = std::move(group);
      addCounts(it->second, b);
    }
    // Hour buckets start on the hour, so the first, partial hour of the range is missed above; a
    // group active only then is brought in with one minute bucket.
    if (span <= hours{24}) {
      // Longer ranges skip this pass, since minute buckets are only kept for 24 hours.
      for (const auto& [_, b] : impl_->minute) {
        auto bt = parseTS(b.Ts, Form::Minute);
        if (!bt || *bt < since || !counts(b, grouping)) continue;
        std::string group = groupOf(b, grouping);
        auto [it, added] = entries.try_emplace(group);
        // A group already present keeps its counts; adding minutes to it would count requests
        // twice that its hour buckets include.
        if (!added) continue;
        it->second.Group = std::move(group);
        addCounts(it->second, b);
      }
    }
  }
  std::vector<TopEntry> out;
  out.reserve(entries.size());
  for (auto& [_, e] : entries) out.push_back(std::move(e));
  // Entries come in group order, so equal totals stay in a stable, readable order.
  std::stable_sort(out.begin(), out.end(), [](const TopEntry& a, const TopEntry& b) { return a.Total > b.Total; });
  // Cut only after sorting, so the largest totals are the ones kept.
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(static_cast<size_t>(limit));
  return out;
}

// Returns copies taken under the lock, in key order: by kind, provider and model, then time.
std::vector<Bucket> Store::MinuteBuckets() const {
  std::lock_guard lk(impl_->mu);
  std::vector<Bucket> out;
  for (const auto& [_, b] : impl_->minute) out.push_back(b);
  return out;
}

std::vector<Bucket> Store::HourBuckets() const {
  std::lock_guard lk(impl_->mu);
  std::vector<Bucket> out;
  for (const auto& [_, b] : impl_->hour) out.push_back(b);
  return out;
}

}  // namespace orvex::usage
