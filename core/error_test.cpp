/*
 * Checks the error model: empty as success, messages composed by errorf wrapping, identity-based
 * is(), payload and errno lookup through wrapped chains, joinErrors and Result.
 */
#include "core/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace vx {
namespace {

struct CodePayload final : ErrorPayload {
  explicit CodePayload(std::string c) : code(std::move(c)) {}
  std::string code;
};

TEST(Error, EmptyIsSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.message(), "");
  EXPECT_TRUE(is(ok, Error{}));
}

TEST(Error, WrappingFormatsLikeActionObjectCause) {
  const Error sentinel = Error::make("operation already completed");
  Error inner = errorf("prepare {}: {}", "journal", sentinel);
  Error outer = errorf("run step {}: {}", "\"x\"", inner);
  EXPECT_EQ(outer.message(), "run step \"x\": prepare journal: operation already completed");
  EXPECT_TRUE(is(outer, sentinel));
  EXPECT_TRUE(is(outer, inner));
  // A fresh make() with the same text is a different node, so is() fails.
  EXPECT_FALSE(is(outer, Error::make("operation already completed")));  // identity, not text
}

TEST(Error, PrintingWithoutWrapping) {
  const Error sentinel = Error::make("boom");
  // message() passes a string rather than an Error, so the sentinel's text is printed but not
  // wrapped.
  Error e = errorf("{}; recovery failed: {}", Error::make("run"), sentinel.message());
  EXPECT_EQ(e.message(), "run; recovery failed: boom");
  EXPECT_FALSE(is(e, sentinel));
}

TEST(Error, TypedPayloadAnywhereInChain) {
  Error coded = Error::withPayload("download failed", std::make_shared<CodePayload>("DOWNLOAD"));
  Error wrapped = errorf("apply: {}", errorf("fetch: {}", coded));
  const auto* p = as<CodePayload>(wrapped);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->code, "DOWNLOAD");
  EXPECT_EQ(as<CodePayload>(Error::make("plain")), nullptr);
}

TEST(Error, ErrnoInChain) {
  Error e = errorf("write status: {}", pathError("open", "/var/lib/x", ENOSPC));
  EXPECT_EQ(e.message(), "write status: open /var/lib/x: no space left on device");
  EXPECT_TRUE(hasErrno(e, ENOSPC));
  EXPECT_FALSE(hasErrno(e, EROFS));
  EXPECT_EQ(errnoOf(e), ENOSPC);
  EXPECT_EQ(errnoOf(Error::make("x")), 0);
}

TEST(Error, JoinKeepsEveryCause) {
  const Error a = Error::make("a failed");
  const Error b = pathError("remove", "/tmp/b", EROFS);
  // The empty middle entry is dropped before joining, so no blank line appears between the two
  // texts.
  Error joined = joinErrors({a, Error{}, b});
  EXPECT_EQ(joined.message(), "a failed\nremove /tmp/b: read-only file system");
  EXPECT_TRUE(is(joined, a));
  EXPECT_TRUE(hasErrno(joined, EROFS));
  EXPECT_FALSE(joinErrors({Error{}, Error{}}));
  // The single surviving error comes back as the very same node.
  EXPECT_TRUE(joinErrors({a}).same(a));
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    // fail() wraps the error in std::unexpected, so it converts to Result<int>.
    if (v % 2) return fail(errorf("{} is odd", v));
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  EXPECT_EQ(half(3).error().message(), "3 is odd");
}

}  // namespace
}  // namespace vx
