// A provider for tests of the auxiliary model requests: it records every Chat request and answers
// with the next scripted result, or holds the call until the caller's context ends.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "provider/provider.h"

namespace orvex::testing {

class FakeProvider : public provider::Provider {
 public:
  void Answer(Result<provider::ChatResponse> r) {
    std::lock_guard lk(mu_);
    script_.push_back(step{std::move(r), false});
  }
  void Text(std::string content, std::string reasoning = "", std::string stopReason = "stop") {
    provider::ChatResponse resp;
    resp.Content = std::move(content);
    resp.Reasoning = std::move(reasoning);
    resp.StopReason = std::move(stopReason);
    resp.Usage = {30, 20, 10};
    Answer(std::move(resp));
  }
  void Fail(Error err) { Answer(orvex::Fail(std::move(err))); }
  // The next call blocks until its context ends and fails with the context's error.
  void Hold() {
    std::lock_guard lk(mu_);
    script_.push_back(step{provider::ChatResponse{}, true});
  }

  std::vector<provider::ChatParams> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

  Result<provider::ChatResponse> Chat(const Context& ctx, const provider::ChatParams& params) override {
    step s{orvex::Fail(Error::New("fake provider: nothing scripted")), false};
    {
      std::lock_guard lk(mu_);
      requests_.push_back(params);
      if (!script_.empty()) {
        s = std::move(script_.front());
        script_.pop_front();
      }
    }
    if (s.hold) {
      ctx.Wait();
      return orvex::Fail(ctx.Err());
    }
    return s.result;
  }

  Result<provider::ChatResponse> ChatStream(const Context&, const provider::ChatParams&,
                                            const provider::StreamCallback&) override {
    return orvex::Fail(Error::New("fake provider: streaming is not used here"));
  }

 private:
  struct step {
    Result<provider::ChatResponse> result;
    bool hold;
  };
  mutable std::mutex mu_;
  std::deque<step> script_;
  std::vector<provider::ChatParams> requests_;
};

}  // namespace orvex::testing
