/*
 * Checks that errors wrapped step by step read as one line from outermost to innermost, while the
 * original stays findable by identity or by type.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace orvex {
namespace {

const Error ErrSentinel = Error::New("sentinel");

// Its Text() supplies the innermost part of the printed chain, "status 429" below, while code
// stays readable through As.
struct StatusError {
  int code;
  std::string Text() const { return "status " + std::to_string(code); }
};

TEST(Error, WrapBuildsStepChainAndKeepsCauseReachable) {
  Error e = Wrap("read sse stream", Wrap("http request", ErrSentinel));
  EXPECT_EQ(e.Text(), "read sse stream: http request: sentinel");
  EXPECT_TRUE(Is(e, ErrSentinel));
  EXPECT_EQ(e.Cause().Text(), "http request: sentinel");

  // Identity, not text: an equal message is a different error.
  EXPECT_FALSE(Is(e, Error::New("sentinel")));
  EXPECT_FALSE(Is(Error::New("other"), ErrSentinel));
}

TEST(Error, TypedErrorsAreFoundThroughTheChain) {
  Error e = Wrap("outer", Wrap("inner", Error::Of(StatusError{429})));
  EXPECT_EQ(e.Text(), "outer: inner: status 429");
  const StatusError* s = As<StatusError>(e);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code, 429);
  // ErrSentinel was made from plain text, so the chain holds no StatusError and the search ends in
  // nullptr.
  EXPECT_EQ(As<StatusError>(Wrap("x", ErrSentinel)), nullptr);
}

TEST(Error, NoErrorIsFalsyAndWrappingItYieldsThePlainStep) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(Is(none, Error{}));
  // There is no cause to append, so the text is the step alone, without a trailing colon.
  Error w = Wrap("step", none);
  EXPECT_TRUE(w);
  EXPECT_EQ(w.Text(), "step");
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Fail(Error::Format("odd value {}", v));
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().Text(), "odd value 3");
}

}  // namespace
}  // namespace orvex
