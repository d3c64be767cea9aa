// Streams with the awkward habits of real ones, for tests.
#ifndef DELTAMEND_TESTS_SUPPORT_TEST_READERS_H_
#define DELTAMEND_TESTS_SUPPORT_TEST_READERS_H_

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace deltamend::testing {

// Hands out at most `chunk` bytes per read, so that lines, fields and blocks
// straddle reads. With eofWithData the last bytes come together with ErrEOF.
class ChunkReader : public Reader {
 public:
  ChunkReader(std::string data, size_t chunk, bool eofWithData = false)
      : data_(std::move(data)), chunk_(chunk), eofWithData_(eofWithData) {}
  ReadResult Read(std::span<uint8_t> buf) override {
    if (off_ == data_.size()) return {0, ErrEOF};
    size_t n = std::min({buf.size(), chunk_, data_.size() - off_});
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    if (eofWithData_ && off_ == data_.size()) return {n, ErrEOF};
    return {n, Error()};
  }

 private:
  std::string data_;
  size_t chunk_;
  bool eofWithData_;
  size_t off_ = 0;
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

}  // namespace deltamend::testing

#endif  // DELTAMEND_TESTS_SUPPORT_TEST_READERS_H_
