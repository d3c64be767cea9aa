// Streams with the awkward habits of real ones, for tests: short reads, end
// of stream together with data, errors after data, scripted results.
#ifndef DELTAMEND_TESTS_SUPPORT_TEST_READERS_H_
#define DELTAMEND_TESTS_SUPPORT_TEST_READERS_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace deltamend::testing {

// Hands out a copy of data in pieces of at most `chunk` bytes per read (0: as
// much as asked), so that lines, fields and blocks straddle reads. End of
// stream comes in a read of its own, or with eofWithData together with the
// last bytes.
class ChunkReader : public Reader {
 public:
  ChunkReader(std::string_view data, size_t chunk, bool eofWithData = false)
      : data_(data), chunk_(chunk), eofWithData_(eofWithData) {}
  ReadResult Read(std::span<uint8_t> buf) override {
    reads_++;
    if (off_ >= data_.size()) return {0, ErrEOF};
    size_t n = std::min(buf.size(), data_.size() - off_);
    if (chunk_ != 0) n = std::min(n, chunk_);
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    return {n, eofWithData_ && off_ == data_.size() ? ErrEOF : Error()};
  }
  // How many times Read was called.
  int reads() const { return reads_; }

 private:
  std::string data_;
  size_t chunk_;
  bool eofWithData_;
  size_t off_ = 0;
  int reads_ = 0;
};

// Delivers data and then fails with err; the error comes together with the
// last bytes.
class FailingReader : public Reader {
 public:
  FailingReader(std::string data, Error err) : data_(std::move(data)), err_(std::move(err)) {}
  ReadResult Read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), data_.size() - off_);
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    if (off_ == data_.size()) return {n, err_};
    return {n, Error()};
  }

 private:
  std::string data_;
  Error err_;
  size_t off_ = 0;
};

// Answers each read with the next scripted result, then with end of stream.
// A step's data must fit the caller's buffer.
class ScriptedReader : public Reader {
 public:
  struct Step {
    std::string data;
    Error err;
  };
  explicit ScriptedReader(std::vector<Step> steps) : steps_(std::move(steps)) {}
  ReadResult Read(std::span<uint8_t> buf) override {
    if (next_ >= steps_.size()) return {0, ErrEOF};
    const Step& s = steps_[next_++];
    EXPECT_LE(s.data.size(), buf.size());
    std::memcpy(buf.data(), s.data.data(), s.data.size());
    return {s.data.size(), s.err};
  }

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
};

}  // namespace deltamend::testing

#endif  // DELTAMEND_TESTS_SUPPORT_TEST_READERS_H_
