/*
 * Checks Error and Result through their public interface: empty errors, wrapped text and cause
 * chains, identity-based Is, details found through wrapping, errno errors, and Result holding
 * either a value or an error.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace qmh::core {
namespace {

TEST(ErrorTest, NoErrorIsEmpty) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.text(), "");
  EXPECT_TRUE(e.cause().ok());
}

TEST(ErrorTest, WrapChainsTextAndCause) {
  const Error base = Error::New("disk full");
  const Error mid = Error::Wrap("save state", base);
  const Error top = Error::Wrap("pairing", mid);
  EXPECT_EQ(top.text(), "pairing: save state: disk full");
  // operator== compares nodes, so this shows cause() hands back the same node that was passed to
  // Wrap.
  EXPECT_EQ(top.cause(), mid);
  EXPECT_EQ(top.cause().cause(), base);
  EXPECT_TRUE(top.cause().cause().cause().ok());
}

TEST(ErrorTest, IsComparesIdentityAlongTheChain) {
  const Error fixed = Error::New("not found");
  const Error sameText = Error::New("not found");
  const Error wrapped = Error::Wrap("lookup", fixed);
  struct Case {
    const char* name;
    Error err;
    Error target;
    bool want;
  };
  // A copy shares its node and still matches. An error with equal text from a separate New call
  // does not. Is only looks down the chain, so a plain error is not its wrapper.
  const Case cases[] = {
      {"itself", fixed, fixed, true},
      {"copy", Error(fixed), fixed, true},
      {"same text, other object", sameText, fixed, false},
      {"wrapped", wrapped, fixed, true},
      {"wrapper is not its cause", fixed, wrapped, false},
      {"no error is no error", Error(), Error(), true},
      {"error is not no error", fixed, Error(), false},
      {"no error is not an error", Error(), fixed, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Is(c.target), c.want) << c.name;
}

TEST(ErrorTest, WrappingNoErrorStaysAnError) {
  // Wrapping an empty cause yields just the prefix text, with no ": " and no cause.
  const Error e = Error::Wrap("read config", Error());
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.text(), "read config");
}

TEST(ErrorTest, DetailFoundThroughWrapping) {
  struct HttpStatus {
    int code;
  };
  const Error e = Error::Wrap("cloud", Error::WithDetail("bad status", HttpStatus{503}));
  ASSERT_NE(e.As<HttpStatus>(), nullptr);
  EXPECT_EQ(e.As<HttpStatus>()->code, 503);
  // No node on the chain carries an int detail, and the wrapping node's detail is an empty
  // std::any, so As<int> finds nothing.
  EXPECT_EQ(e.As<int>(), nullptr);
}

TEST(ErrorTest, ErrnoErrorCarriesTextAndCode) {
  const Error e = ErrnoError("open /x", ENOENT);
  // The outer node holds the "open /x" prefix, and the Errno detail sits on the wrapped node,
  // which As reaches by walking the chain.
  EXPECT_EQ(e.text(), "open /x: No such file or directory");
  ASSERT_NE(e.As<Errno>(), nullptr);
  EXPECT_EQ(e.As<Errno>()->code, ENOENT);
  EXPECT_EQ(ErrnoError(EACCES).text(), "Permission denied");
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  const Error fail = Error::New("nope");
  Result<int> bad = fail;
  EXPECT_FALSE(bad.ok());
  // Result keeps an Error that shares fail's node, so Is still matches.
  EXPECT_TRUE(bad.error().Is(fail));
  EXPECT_EQ(bad.value_or(3), 3);
}

}  // namespace
}  // namespace qmh::core
