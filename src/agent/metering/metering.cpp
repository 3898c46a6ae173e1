/*
 * Wraps a model client so that the token use of its requests reaches a recorder. For each chat
 * call the wrapper puts a fresh note into a child context and hands that to the inner client,
 * which may fill it through NoteUsage while the call runs. Once the call returns, settle chooses
 * between the response's usage, the note and a zero count, or reports nothing. The request kind
 * also travels in the context and is read only when the report is made.
 */
#include "agent/metering/metering.h"

#include <mutex>
#include <optional>
#include <utility>

namespace orvex::metering {
namespace {

const ContextKey<Kind> kKindKey{"request kind"};

// What the service reported during one request; written by the client, read after it returns.
struct Noted {
  std::mutex mu;
  // Empty means that nothing was reported, which settle treats differently from reported counts of
  // zero.
  std::optional<provider::Usage> usage;
};
// The context shares ownership of the note, so a NoteUsage call that comes after the request has
// returned still writes to a live object; that late count is not reported.
const ContextKey<std::shared_ptr<Noted>> kNotedKey{"reported usage"};

// An error the service itself sent: the request reached it and counts, even without usage.
bool answeredByService(const Error& err) {
  return As<provider::APIError>(err) != nullptr || As<provider::RetriableError>(err) != nullptr ||
         As<provider::ContextOverflowError>(err) != nullptr;
}

class Metered : public provider::Provider {
 public:
  Metered(std::shared_ptr<provider::Provider> inner, std::string providerID, Recorder record)
      : inner_(std::move(inner)), providerID_(std::move(providerID)), record_(std::move(record)) {}

  Result<provider::ChatResponse> Chat(const Context& ctx, const provider::ChatParams& params) override {
    auto noted = std::make_shared<Noted>();
    auto r = inner_->Chat(WithValue(ctx, kNotedKey, noted), params);
    settle(ctx, params, r, *noted);
    return r;
  }

  Result<provider::ChatResponse> ChatStream(const Context& ctx, const provider::ChatParams& params,
                                            const provider::StreamCallback& cb) override {
    auto noted = std::make_shared<Noted>();
    auto r = inner_->ChatStream(WithValue(ctx, kNotedKey, noted), params, cb);
    settle(ctx, params, r, *noted);
    return r;
  }

 protected:
  const std::shared_ptr<provider::Provider> inner_;

 private:
  // A response's own usage wins, and the note is then ignored. On failure the noted counts come
  // first; without them an error sent by the service is reported with zero counts, and other
  // errors, such as a refused connection, are not reported.
  void settle(const Context& ctx, const provider::ChatParams& params, const Result<provider::ChatResponse>& r,
              Noted& noted) const {
    std::optional<provider::Usage> usage;
    if (r) {
      usage = r->Usage;
    } else {
      // A client thread may still be inside NoteUsage. The lock ends with this branch, so the
      // recorder runs without holding it.
      std::lock_guard lk(noted.mu);
      usage = noted.usage;
      if (!usage && answeredByService(r.error())) usage = provider::Usage{};
    }
    if (!usage) return;
    record_(Request{providerID_, params.Model, *usage, KindOf(ctx)});
  }

  const std::string providerID_;
  const Recorder record_;
};

// A separate class, so that a cast to ModelLister succeeds only when the wrapped client can list
// models. The reference lister_ stays valid because the base class keeps the same object alive
// through inner_, which is const.
class MeteredLister final : public Metered, public provider::ModelLister {
 public:
  MeteredLister(std::shared_ptr<provider::Provider> inner, provider::ModelLister& lister, std::string providerID,
                Recorder record)
      : Metered(std::move(inner), std::move(providerID), std::move(record)), lister_(lister) {}

  // Listing models is no chat request: it is not counted.
  Result<std::vector<provider::ModelInfo>> ListModels(const Context& ctx) override { return lister_.ListModels(ctx); }

 private:
  provider::ModelLister& lister_;  // inner_ itself, seen as a lister
};

}  // namespace

std::string_view KindName(Kind kind) { return kind == Kind::Service ? "service" : "main"; }

Context WithKind(const Context& ctx, Kind kind) { return WithValue(ctx, kKindKey, kind); }

Kind KindOf(const Context& ctx) {
  const Kind* k = ctx.Value(kKindKey);
  return k != nullptr ? *k : Kind::Main;
}

void NoteUsage(const Context& ctx, const provider::Usage& usage) {
  const std::shared_ptr<Noted>* noted = ctx.Value(kNotedKey);
  if (noted == nullptr) return;
  // The new counts replace the old ones and are not added: calls with 10 and then 25 leave 25.
  // Clients must therefore pass running totals.
  std::lock_guard lk((*noted)->mu);
  (*noted)->usage = usage;
}

std::shared_ptr<provider::Provider> Meter(std::shared_ptr<provider::Provider> inner, std::string providerID,
                                          Recorder record) {
  // Without a recorder there is nothing to report to, and calling an empty std::function would
  // throw. A null client also comes back unchanged, so the wrappers can use inner_ without a
  // check.
  if (!record || !inner) return inner;
  if (auto* lister = dynamic_cast<provider::ModelLister*>(inner.get())) {
    return std::make_shared<MeteredLister>(inner, *lister, std::move(providerID), std::move(record));
  }
  return std::make_shared<Metered>(std::move(inner), std::move(providerID), std::move(record));
}

}  // namespace orvex::metering
