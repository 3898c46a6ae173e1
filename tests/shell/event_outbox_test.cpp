/*
 * Checks a queue that holds events for one reader, by feeding it scripted sequences and comparing
 * what comes out with what is expected. Small builders make payloads and events, and a runner adds
 * them one after another, draining the queue where a script asks and once more at the end, while
 * summing the counts each add returns. Two table tests go through this runner, one for joining
 * pieces of a message and one for overflow. The other two drive the queue by hand, because they
 * look at shared events and at the result of single adds.
 */
#include "shell/event_outbox.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace orvex::shell::detail {
namespace {

using nlohmann::json;

// The wire form the tests give events: name, a space, the payload.
OutEventPtr event(const std::string& name, const json& payload) {
  return MakeOutEvent(name, payload, name + " " + payload.dump());
}

// Hands the same payload over twice, once inside the event and once as the separate argument of
// Add, so the two can't disagree in a test.
EventOutbox::Added add(EventOutbox& box, const std::string& name, const json& payload) {
  return box.Add(event(name, payload), payload);
}

// The time follows from seq, so an expected value shows which piece it came from: seq 3 gives at
// 1003.
json piece(const std::string& conv, const std::string& msg, int seq, const std::string& token) {
  return {{"conversationId", conv}, {"messageId", msg}, {"seq", seq}, {"at", 1000 + seq}, {"token", token}};
}

// The message id is built from the conversation, so of("c2") and a piece for "c2" and "m-c2" speak
// of the same message.
json of(const std::string& conv) { return {{"conversationId", conv}, {"messageId", "m-" + conv}}; }

// An empty list gives an empty array, not a missing key; the overflow table expects that form when
// the resync is to cover all conversations. Arrays compare in order, so the order of the ids is
// checked too.
json resync(std::vector<std::string> ids) { return {{"conversationIds", ids}}; }

struct Got {
  std::string name;
  json payload;
  // EXPECT_EQ on vectors of Got needs this.
  bool operator==(const Got&) const = default;
};

// GoogleTest finds this through the argument's namespace, so a failed comparison shows name and
// payload in readable form.
void PrintTo(const Got& g, std::ostream* os) { *os << g.name << " " << g.payload.dump(); }

// What the reader gets: events the outbox made or changed carry no wire form and are read from
// their payload.
std::vector<Got> take(EventOutbox& box) {
  std::vector<Got> out;
  for (const OutEventPtr& ev : box.Take()) {
    if (ev->Encoded.empty()) {
      out.push_back({ev->Name, ev->Payload});
    } else {
      // Split at the first space only: the names used here contain none, while a payload may hold
      // spaces inside its strings.
      size_t space = ev->Encoded.find(' ');
      out.push_back({ev->Encoded.substr(0, space), json::parse(ev->Encoded.substr(space + 1))});
    }
  }
  return out;
}

// One step of a case: an event added, or (name "|") the reader taking what is queued.
struct Step {
  std::string name;
  json payload;
};
// Only the name is compared when a script runs, so the null payload is never read.
const Step kTake{"|", nullptr};

struct Outcome {
  std::vector<Got> got;
  size_t dropped = 0, lost = 0;
};

// Batches from several takes are joined into one list, so an expected value doesn't show where a
// take happened.
Outcome run(EventOutbox& box, const std::vector<Step>& steps) {
  Outcome r;
  for (const Step& s : steps) {
    if (s.name == kTake.name) {
      for (Got& g : take(box)) r.got.push_back(std::move(g));
      continue;
    }
    auto added = add(box, s.name, s.payload);
    r.dropped += added.Dropped;
    r.lost += added.Lost;
  }
  // Drains what is left, so a script needs no kTake at its end.
  for (Got& g : take(box)) r.got.push_back(std::move(g));
  return r;
}

TEST(EventOutboxTest, PiecesOfOneMessageMergeWhileQueued) {
  // "Hel", "lo" and "!" join to "Hello!". The result carries seq 3 and at 1003 from the last piece
  // and firstSeq 1 from the first. A piece that was not merged is expected without firstSeq.
  json merged = piece("c1", "m1", 3, "Hello!");
  merged["firstSeq"] = 1;
  json reasoned = piece("c1", "m1", 2, "hmm...");
  reasoned["firstSeq"] = 1;
  // The message id alone is not enough to merge: two identical events of this kind must come out
  // as two.
  json noIDs = {{"messageId", "m1"}, {"token", "x"}};
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<Got> want;
  };
  const Case cases[] = {
      {"three pieces of one message",
       {{"chat:token", piece("c1", "m1", 1, "Hel")},
        {"chat:token", piece("c1", "m1", 2, "lo")},
        {"chat:token", piece("c1", "m1", 3, "!")}},
       {{"chat:token", merged}}},
      {"reasoning likewise",
       {{"chat:reasoning", piece("c1", "m1", 1, "hmm")}, {"chat:reasoning", piece("c1", "m1", 2, "...")}},
       {{"chat:reasoning", reasoned}}},
      {"not across names",
       {{"chat:reasoning", piece("c1", "m1", 1, "a")}, {"chat:token", piece("c1", "m1", 2, "b")}},
       {{"chat:reasoning", piece("c1", "m1", 1, "a")}, {"chat:token", piece("c1", "m1", 2, "b")}}},
      {"not across messages",
       {{"chat:token", piece("c1", "m1", 1, "a")}, {"chat:token", piece("c1", "m2", 2, "b")}},
       {{"chat:token", piece("c1", "m1", 1, "a")}, {"chat:token", piece("c1", "m2", 2, "b")}}},
      {"not across conversations",
       {{"chat:token", piece("c1", "m1", 1, "a")}, {"chat:token", piece("c2", "m1", 1, "b")}},
       {{"chat:token", piece("c1", "m1", 1, "a")}, {"chat:token", piece("c2", "m1", 1, "b")}}},
      {"not into what the reader has taken",
       {{"chat:token", piece("c1", "m1", 1, "a")}, kTake, {"chat:token", piece("c1", "m1", 2, "b")}},
       {{"chat:token", piece("c1", "m1", 1, "a")}, {"chat:token", piece("c1", "m1", 2, "b")}}},
      {"not across another event",
       {{"chat:token", piece("c1", "m1", 1, "a")},
        {"chat:tool-call", of("c1")},
        {"chat:token", piece("c1", "m1", 3, "b")}},
       {{"chat:token", piece("c1", "m1", 1, "a")},
        {"chat:tool-call", of("c1")},
        {"chat:token", piece("c1", "m1", 3, "b")}}},
      {"not without a conversation",
       {{"chat:token", noIDs}, {"chat:token", noIDs}},
       {{"chat:token", noIDs}, {"chat:token", noIDs}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh outbox for each case, so nothing queued or counted carries over.
    EventOutbox box;
    EXPECT_EQ(run(box, c.steps).got, c.want);
  }
}

// Readers share the events a transport emits: a merge in one reader's queue leaves the piece
// the others hold as it was.
TEST(EventOutboxTest, AMergeLeavesTheSharedPieceAlone) {
  OutEventPtr first = event("chat:token", piece("c1", "m1", 1, "a"));
  const std::string firstWire = first->Encoded;
  EventOutbox lagging, other;
  // Both outboxes get the same pointer, so a merge that wrote into the event itself would show up
  // in the other queue.
  lagging.Add(first, piece("c1", "m1", 1, "a"));
  other.Add(first, piece("c1", "m1", 1, "a"));
  EXPECT_TRUE(add(lagging, "chat:token", piece("c1", "m1", 2, "b")).Merged);
  // The wire form and the token are checked separately, since a merge could alter either one.
  EXPECT_EQ(first->Encoded, firstWire);
  EXPECT_EQ(first->Token, "a");
  EXPECT_EQ(take(other), (std::vector<Got>{{"chat:token", piece("c1", "m1", 1, "a")}}));
  json merged = piece("c1", "m1", 2, "ab");
  merged["firstSeq"] = 1;
  EXPECT_EQ(take(lagging), (std::vector<Got>{{"chat:token", merged}}));
}

TEST(EventOutboxTest, OverflowLeavesOneResyncWhereTheFirstDroppedEventStood) {
  const std::string big(200, 'x');
  json bigResult = of("c1");
  bigResult["result"] = big;
  struct Case {
    const char* what;
    // In order: the number of queued events, the bytes, and a factor on the first that gives the
    // hard bound. With {2, 1 << 20, 2} the last case ends with 2 * 2 = 4 entries.
    OutboxLimits limits;
    std::vector<Step> steps;
    std::vector<Got> want;
    // Dropped counts events replaced by a resync, each merged piece on its own; lost counts kept
    // events pushed out at the hard bound.
    size_t dropped, lost;
  };
  // In the first case the fifth event exceeds the limit of 4, so both tokens and the tool call go,
  // 3 dropped, and a resync for c1 and c2 takes the front. Confirm, ask and title are kept
  // although the queue grows to 6, and the last token adds c3 to that resync, making 4. In the
  // last case mcp:a goes when mcp:c arrives; the title then pushes out chat:done, whose place the
  // resync takes, and mcp:b, so 3 are lost.
  const Case cases[] = {
      {"kept events stay in order; later drops extend the queued resync",
       {4, 1 << 20, 8},
       {{"chat:token", piece("c1", "m1", 1, "a")},
        {"chat:tool-call", of("c2")},
        {"chat:usage", of("c1")},
        {"chat:done", of("c1")},
        {"chat:token", piece("c2", "m-c2", 2, "b")},
        {"chat:confirm", of("c3")},
        {"chat:ask", of("c3")},
        {"chat:title", of("c3")},
        {"chat:token", piece("c3", "m-c3", 1, "c")}},
       {{"chat:resync", resync({"c1", "c2", "c3"})},
        {"chat:usage", of("c1")},
        {"chat:done", of("c1")},
        {"chat:confirm", of("c3")},
        {"chat:ask", of("c3")},
        {"chat:title", of("c3")}},
       4,
       0},
      {"a merged piece counts every piece it holds",
       {2, 1 << 20, 8},
       {{"chat:token", piece("c1", "m1", 1, "a")},
        {"chat:token", piece("c1", "m1", 2, "b")},
        {"chat:done", of("c1")},
        {"chat:token", piece("c2", "m2", 1, "c")}},
       {{"chat:resync", resync({"c1", "c2"})}, {"chat:done", of("c1")}},
       3,
       0},
      {"a droppable event of no conversation asks for all",
       {2, 1 << 20, 8},
       {{"chat:token", piece("c1", "m1", 1, "a")}, {"chat:plan", {{"items", json::array()}}}, {"chat:done", of("c1")}},
       {{"chat:resync", resync({})}, {"chat:done", of("c1")}},
       2,
       0},
      {"events outside chat: and errors are kept",
       {2, 1 << 20, 8},
       {{"mcp:connected", {{"name", "s"}}},
        {"chat:token", piece("c1", "m1", 1, "a")},
        {"chat:error", of("c1")},
        {"chat:tool-result", of("c1")}},
       {{"mcp:connected", {{"name", "s"}}}, {"chat:resync", resync({"c1"})}, {"chat:error", of("c1")}},
       2,
       0},
      {"the byte bound counts merged tokens",
       {100, 300, 8},
       {{"chat:done", of("c1")},
        {"chat:token", piece("c2", "m2", 1, std::string(40, 'y'))},
        {"chat:token", piece("c2", "m2", 2, std::string(40, 'y'))},
        {"chat:token", piece("c2", "m2", 3, std::string(40, 'y'))},
        {"chat:token", piece("c2", "m2", 4, std::string(40, 'y'))},
        {"chat:token", piece("c2", "m2", 5, std::string(40, 'y'))}},
       {{"chat:done", of("c1")}, {"chat:resync", resync({"c2"})}},
       5,
       0},
      {"one event larger than the bound still passes",
       {100, 100, 8},
       {{"chat:tool-result", bigResult}},
       {{"chat:tool-result", bigResult}},
       0,
       0},
      {"a resync taken by the reader is not extended",
       {1, 1 << 20, 8},
       {{"chat:token", piece("c1", "m1", 1, "a")},
        {"chat:tool-call", of("c1")},
        kTake,
        {"chat:token", piece("c2", "m2", 1, "a")},
        {"chat:tool-call", of("c2")}},
       {{"chat:resync", resync({"c1"})}, {"chat:resync", resync({"c2"})}},
       4,
       0},
      {"past the hard bound the oldest kept events go, chat ones named in the resync",
       {2, 1 << 20, 2},
       {{"mcp:a", json::object()},
        {"chat:done", of("c1")},
        {"mcp:b", json::object()},
        {"chat:usage", of("c2")},
        {"mcp:c", json::object()},
        {"chat:title", of("c3")}},
       {{"chat:resync", resync({"c1"})}, {"chat:usage", of("c2")}, {"mcp:c", json::object()}, {"chat:title", of("c3")}},
       0,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EventOutbox box(c.limits);
    Outcome r = run(box, c.steps);
    EXPECT_EQ(r.got, c.want);
    EXPECT_EQ(r.dropped, c.dropped);
    EXPECT_EQ(r.lost, c.lost);
  }
}

// The transports log once when a reader starts to fall behind, not at every overflow, and again
// only after it has kept up for a bound's worth of events.
TEST(EventOutboxTest, AnOverflowIsReportedOncePerEpisode) {
  EventOutbox box({2, 1 << 20, 2});
  int n = 0;
  // Each token gets a new conversation, so no two merge and each takes its own place in the queue.
  auto token = [&] { return add(box, "chat:token", piece("c" + std::to_string(++n), "m", 1, "t")); };
  // Expects an empty queue: two tokens fill the limit of 2 and the third exceeds it, so only the
  // third result is returned. All three tokens then give way to one resync.
  auto overflow = [&] {
    token();
    token();
    return token().OverflowBegan;
  };
  EXPECT_TRUE(overflow());
  // This take removes just the resync, which does not count towards catching up: with the single
  // token taken next, the total is still one.
  take(box);
  token();
  take(box);
  EXPECT_FALSE(overflow()) << "one event taken since the last overflow, of the two it takes to catch up";
  take(box);
  // Two ordinary events taken after the last overflow reach the limit of 2, so the next overflow
  // is reported as a new episode.
  token();
  token();
  take(box);
  EXPECT_TRUE(overflow());

  for (int i = 0; i < 3; ++i) add(box, "mcp:x", json::object());  // with the resync: at the hard bound
  // The resync left by the overflow above and three events make 4, the hard bound of 2 * 2. This
  // fifth entry forces the first loss, and the add after it loses again within the same episode,
  // so it reports nothing new.
  EXPECT_TRUE(add(box, "mcp:x", json::object()).LossBegan);
  EXPECT_FALSE(add(box, "mcp:x", json::object()).LossBegan);
}

}  // namespace
}  // namespace orvex::shell::detail
