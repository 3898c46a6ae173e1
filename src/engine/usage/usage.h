// Token and request counts per provider, model and kind of request in minute buckets (kept 24
// hours) and hour buckets (kept 90 days), stored in usage.json, with the time series and top lists
// of the statistics page. The kind tells the conversation's own requests ("main": the agent of a
// run and its sub-agents) from the program's auxiliary ones ("service": classification, skill
// selection, condensation, planning); a bucket stored without one is "main".
//
// Queries name a grouping: "provider", "model", "kind", or anything else for "provider:model"
// (the front end sends "provider_model"). Without a kind every request counts; a grouping followed
// by "@" and a kind ("model@service") counts only that kind's requests.
//
// Thread safety: every operation may be called from any thread; one mutex guards the buckets and
// the dirty mark, and is never held while the file is written. The autosave task is owned by the
// store: it ends when its context ends (after a last save) or when the store is destroyed.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/metering/metering.h"
#include "core/context.h"
#include "core/error.h"
#include "fs/env.h"

namespace orvex::usage {

struct Bucket {
  std::string Ts;  // UTC, "2026-04-07T15:48" (minute) or "2026-04-07T15" (hour)
  std::string Provider;
  std::string Model;
  int64_t Prompt = 0;
  int64_t Completion = 0;
  int64_t Total = 0;
  int64_t Requests = 0;
  std::string Kind = "main";  // "main" or "service"
  bool operator==(const Bucket&) const = default;
};

struct SeriesPoint {
  std::string Ts;
  std::string Group;
  std::string DisplayGroup;
  int64_t Prompt = 0, Completion = 0, Total = 0, Requests = 0;
  bool operator==(const SeriesPoint&) const = default;
};

struct TopEntry {
  std::string Group;
  std::string DisplayGroup;
  int64_t Prompt = 0, Completion = 0, Total = 0, Requests = 0;
  bool operator==(const TopEntry&) const = default;
};

// Front-end forms: "ts", "group", "displayGroup", "prompt", "completion", "total", "requests".
void to_json(nlohmann::json& j, const SeriesPoint& p);
void to_json(nlohmann::json& j, const TopEntry& e);

using Clock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::string_view kKindMain = "main";
inline constexpr std::string_view kKindService = "service";

class Store {
 public:
  // path: the usage.json file (its directory is created on save). now: the clock (tests).
  explicit Store(std::string path, fs::Env& env = fs::DefaultEnv(), Clock now = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // One request; an empty kind is "main".
  void Record(std::string_view provider, std::string_view model, int64_t prompt, int64_t completion, int64_t total,
              std::string_view kind = kKindMain);
  void GC();
  // Missing file: nothing, no error. Unreadable or undecodable: the error, nothing loaded (an
  // undecodable file is moved aside first so the next save cannot destroy it).
  Result<void> Load();
  // Writes only when something changed; a failed write keeps the change pending.
  Result<void> Save();
  // GC + Save every interval; a last Save when ctx ends. Call once.
  void StartAutoSave(const Context& ctx, std::chrono::milliseconds interval = std::chrono::seconds(30));
  // Waits for the autosave task to finish its last save (after its context ended).
  void Wait();

  std::vector<SeriesPoint> GetSeries(std::string_view range, std::string_view granularity,
                                     std::string_view groupBy) const;
  std::vector<TopEntry> GetTop(std::string_view range, std::string_view groupBy, int limit) const;

  // For tests and the statistics of the bench.
  std::vector<Bucket> MinuteBuckets() const;
  std::vector<Bucket> HourBuckets() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Records each metered request into store under its provider, model and kind. store must outlive
// every client that reports to the recorder.
metering::Recorder RecorderFor(Store& store);

// Display names for a query's groups, each distinct group resolved once (a kind filter in groupBy
// is ignored): groupBy "model" -> resolve("", group); "provider" and "kind" -> the group;
// otherwise a selection "p:m" (both non-empty) -> resolve(p, m), else a ":" after the first
// character -> resolve(before, after), else the group.
using DisplayNameFunc = std::function<std::string(std::string_view provider, std::string_view model)>;
void FillDisplayNames(std::vector<SeriesPoint>& points, std::string_view groupBy, const DisplayNameFunc& resolve);
void FillDisplayNames(std::vector<TopEntry>& entries, std::string_view groupBy, const DisplayNameFunc& resolve);

}  // namespace orvex::usage
