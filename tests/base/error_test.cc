/*
 * Checks how errors are built, compared and searched, and how Result carries either a value or an
 * error. An Error converts to true when it is a failure, so EXPECT_FALSE on one expects success.
 * Wraps and joins form a tree of causes, which Is searches for a given error and Coded() for one
 * that has a code.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace rr::base {
namespace {

// Two sentinels shared by the tests: kErrGone gets buried in wraps and joins, while kErrBusy often
// serves as the target that must not be found.
const Error kErrGone = Error::Sentinel("gone");
const Error kErrBusy = Error::Sentinel("busy");

TEST(ErrorTest, SuccessAndFailure) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.message(), "");
  EXPECT_EQ(ok.code(), "");

  Error e = Error::New("boom");
  EXPECT_TRUE(e);
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.message(), "boom");
  EXPECT_EQ(fmt::format("{}", e), "boom");
  EXPECT_EQ(fmt::format("{}", ok), "<nil>");
}

TEST(ErrorTest, IsSeesThroughWrapsAndJoins) {
  Error wrapped = Error::Wrap(fmt::format("setup: {}", kErrGone.message()), kErrGone);
  Error twice = Wrapf(wrapped, "start: {}", wrapped.message());
  // From here kErrGone lies three levels down: the join holds twice, which wraps wrapped, which
  // wraps the sentinel.
  Error joined = Join({Error::New("first"), twice});
  Error other = Error::Sentinel("gone");  // same text, different identity

  struct Case {
    const char* name;
    Error err, target;
    bool want;
  };
  const Case cases[] = {
      {"itself", kErrGone, kErrGone, true},
      {"copy", Error(kErrGone), kErrGone, true},
      {"wrapped", wrapped, kErrGone, true},
      {"wrapped twice", twice, kErrGone, true},
      {"joined", joined, kErrGone, true},
      {"other sentinel", twice, kErrBusy, false},
      {"same text is not the same error", twice, other, false},
      {"wrapper is not its cause", kErrGone, wrapped, false},
      {"success is not a failure", Error(), kErrGone, false},
      {"success is success", Error(), Error(), true},
      {"failure is not success", kErrGone, Error(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Is(c.err, c.target), c.want) << c.name;
  }
  EXPECT_EQ(twice.message(), "start: setup: gone");
}

TEST(ErrorTest, WrapOfSuccessKeepsMessage) {
  Error e = Error::Wrap("context only", Error());
  EXPECT_TRUE(e);
  EXPECT_EQ(e.message(), "context only");
  // With a success as its cause the wrap is still a failure, but there is nothing beneath it to
  // unwrap.
  EXPECT_FALSE(e.Unwrap());
}

TEST(ErrorTest, JoinDropsSuccessAndListsOnePerLine) {
  EXPECT_FALSE(Join({}));
  EXPECT_FALSE(Join({Error(), Error()}));
  Error one = Join({Error(), kErrBusy});
  EXPECT_EQ(one.message(), "busy");
  EXPECT_TRUE(Is(one, kErrBusy));
  // The success is left out of both the text and the list, so four arguments give three lines and
  // three joined errors.
  Error three = Join({Error::New("a"), Error(), Error::New("b"), kErrGone});
  EXPECT_EQ(three.message(), "a\nb\ngone");
  EXPECT_EQ(three.Joined().size(), 3u);
  EXPECT_TRUE(Is(three, kErrGone));
  EXPECT_FALSE(Is(three, kErrBusy));
}

TEST(ErrorTest, CodesAndHints) {
  Error coded = Error::WithCode("BAD_PARAMS", "invalid parameters for x: nope");
  EXPECT_EQ(coded.code(), "BAD_PARAMS");
  EXPECT_EQ(coded.hint(), "");
  EXPECT_EQ(coded.message(), "invalid parameters for x: nope");

  Error hinted = Error::WithCode("FORBIDDEN", "no", "ask the admin");
  EXPECT_EQ(hinted.hint(), "ask the admin");

  Error wrapped = Error::Wrap("outer: " + coded.message(), coded);
  // A wrapper doesn't take over the code of its cause; Coded() has to go down the tree to find it,
  // also through a join.
  EXPECT_EQ(wrapped.code(), "");
  EXPECT_EQ(wrapped.Coded(), coded);
  EXPECT_EQ(Join({Error::New("x"), wrapped}).Coded(), coded);
  EXPECT_FALSE(Error::New("plain").Coded());

  // The hint comes on a new error that keeps the text and still matches the sentinel.
  Error with_hint = kErrGone.WithHint("try again");
  EXPECT_EQ(with_hint.message(), "gone");
  EXPECT_EQ(with_hint.hint(), "try again");
  EXPECT_TRUE(Is(with_hint, kErrGone));
}

TEST(ErrorTest, ErrorfFormats) {
  Error e = Errorf("pid {} not found in {}", 42, "ps");
  EXPECT_EQ(e.message(), "pid 42 not found in ps");
}

// Returns from both sides of Result: Half(8) converts the int 4 into a value, Half(3) converts an
// Error into a failure.
Result<int> Half(int v) {
  if (v % 2 != 0) return Errorf("{} is odd", v);
  return v / 2;
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> r = Half(8);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 4);
  EXPECT_FALSE(r.error());

  Result<int> bad = Half(3);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "3 is odd");
  // Asking a failed Result for its value throws, whereas value_or falls back to its argument.
  EXPECT_THROW((void)bad.value(), std::logic_error);
  EXPECT_EQ(bad.value_or(-1), -1);

  Result<std::string> s = "text";
  EXPECT_EQ(s->size(), 4u);
  // Dereferencing the moved Result lets the string be moved out instead of copied.
  std::string moved = *std::move(s);
  EXPECT_EQ(moved, "text");
}

TEST(ResultTest, SuccessErrorBecomesFailure) {
  // A Result built from an Error never counts as holding a value, so even a success error has to
  // turn into a real failure.
  Result<int> r = Error();
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.error());
}

}  // namespace
}  // namespace rr::base
