/*
 * Exercises the Error value type and the ReadFull helper. Wrap puts context before the wrapped
 * message and keeps its identity, and Of gives an existing kind a message of its own. Is decides
 * by identity, not by text. A default Error is false, ok and empty, and means success.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "internal/base/io.h"

namespace deltamend {
namespace {

const Error kFixed = Error::New("fixed value");

TEST(ErrorTest, WrapKeepsIdentityAndPutsContextFirst) {
  Error wrapped = Error::Wrap("could not open seed file x", kFixed);
  EXPECT_EQ(wrapped.message(), "could not open seed file x: fixed value");
  EXPECT_TRUE(wrapped.Is(kFixed));
  EXPECT_FALSE(Error::New("fixed value").Is(kFixed)) << "identity, not text, decides";
  Error twice = Error::Wrap("outer", wrapped);
  EXPECT_EQ(twice.message(), "outer: could not open seed file x: fixed value");
  EXPECT_TRUE(twice.Is(kFixed));
  // cause() is the error one level down, not the innermost kFixed.
  EXPECT_EQ(twice.cause(), wrapped);
}

TEST(ErrorTest, OfKeepsTheKindWithAMessageOfItsOwn) {
  Error detailed = Error::Of(kFixed, "what happened in this case");
  EXPECT_EQ(detailed.message(), "what happened in this case");
  EXPECT_TRUE(detailed.Is(kFixed));
  EXPECT_EQ(detailed.cause(), kFixed);
  EXPECT_TRUE(Error::Wrap("outer", detailed).Is(kFixed));
}

TEST(ErrorTest, EmptyErrorIsSuccess) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.message(), "");
  EXPECT_TRUE(none.Is(Error()));
  EXPECT_FALSE(kFixed.Is(Error()));
  // Wrapping success gives the bare context, with no trailing ": ".
  EXPECT_EQ(Error::Wrap("context", Error()).message(), "context");
}

TEST(ErrorTest, FormatAndErrno) {
  EXPECT_EQ(Error::Format("block size must be a power of two, got %d", 3000).message(),
            "block size must be a power of two, got 3000");
  EXPECT_EQ(Error::FromErrno(ENOENT, "open", "a/b").message(),
            "open a/b: No such file or directory");
  std::string big(1000, 'x');
  EXPECT_EQ(Sprintf("%s!", big.c_str()), big + "!");
}

TEST(ReadFullTest, ReportsEofAndUnexpectedEof) {
  struct Case {
    std::string data;
    size_t want;
    Error err;
    size_t got;
  } cases[] = {
      {"", 4, ErrEOF, 0},
      {"ab", 4, ErrUnexpectedEOF, 2},
      {"abcd", 4, Error(), 4},
      {"abcdef", 4, Error(), 4},
  };
  // Empty input gives ErrEOF with 0 bytes, and 2 of 4 bytes gives ErrUnexpectedEOF with 2. Four or
  // more bytes fill the buffer with no error and leave the rest unread.
  for (const Case& c : cases) {
    MemoryReader r(c.data);
    std::vector<uint8_t> buf(c.want);
    size_t got = 99;
    Error err = ReadFull(r, buf, &got);
    EXPECT_EQ(err, c.err) << "data '" << c.data << "': " << err.message();
    EXPECT_EQ(got, c.got) << c.data;
  }
}

}  // namespace
}  // namespace deltamend
