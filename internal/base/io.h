// Byte streams and files.
//
// Reader is the one stream interface of the library: seeds, control files,
// HTTP bodies and target data all arrive through it. The end of a stream is
// reported by ErrEOF (possibly together with bytes); a read that must fill a
// fixed-size buffer and ends part way reports ErrUnexpectedEOF.
#ifndef DELTAMEND_INTERNAL_BASE_IO_H_
#define DELTAMEND_INTERNAL_BASE_IO_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace deltamend {

// "EOF": the normal end of a stream.
extern const Error ErrEOF;
// "unexpected EOF": a stream ended inside a read of fixed length.
extern const Error ErrUnexpectedEOF;

struct ReadResult {
  size_t n = 0;  // bytes delivered into the buffer, also when err is set
  Error err;     // ErrEOF at the end of the stream, or a failure
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes. A result with n == 0 and no error is
  // allowed (nothing available yet); callers simply read again.
  virtual ReadResult Read(std::span<uint8_t> buf) = 0;
};

// A stream that its owner must close once done with it.
class ReadCloser : public Reader {
 public:
  virtual Error Close() = 0;
};

// Reads until buf is full or a read reports an error, whichever comes
// first: the one loop for filling a buffer from a stream. n is the count
// filled; err is the error that stopped it, unchanged, and may come together
// with the last bytes (n == buf.size() with an error set), for callers that
// must not lose an end or failure reported with the data.
ReadResult ReadUntilFull(Reader& r, std::span<uint8_t> buf);

// Fills buf completely. Returns no error when it is full (an error that came
// with the last bytes is dropped); ErrEOF when the stream ended before the
// first byte; ErrUnexpectedEOF when it ended part way; any other read error
// unchanged. `got`, when given, receives the count.
Error ReadFull(Reader& r, std::span<uint8_t> buf, size_t* got = nullptr);

// Writes all of text to fd with write(2), so nothing waits in a buffer when
// the process ends. Any failure other than an interruption ends the write
// unreported and drops the rest of text (EPIPE, when the reader of a pipe has
// gone away, among them): this is how warnings and messages leave, and there
// is nowhere left to report their own failure.
void WriteUnbuffered(int fd, std::string_view text);

// Gives the file at path the modification time mtime and the current time
// as its access time; symbolic links are followed. Fails with "chtimes
// <path>: <reason>".
Error SetModTime(const std::string& path, const struct timespec& mtime);

// A reader over bytes held in memory (not owned).
class MemoryReader : public Reader {
 public:
  explicit MemoryReader(std::string_view data) : data_(data) {}
  ReadResult Read(std::span<uint8_t> buf) override;

 private:
  std::string_view data_;
  size_t off_ = 0;
};

// An open file descriptor with the path it was opened under, closed when the
// object goes away. Movable, not copyable. Errors name the operation and the
// path ("write out/app.part: No space left on device").
class File : public ReadCloser {
 public:
  File() = default;
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~File() override;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // open(2) with the given flags and mode.
  static Result<File> Open(const std::string& path, int flags, mode_t mode = 0);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  // The file keeps its descriptor; only the name used in messages changes.
  void set_name(std::string name) { name_ = std::move(name); }

  // Sequential read; ErrEOF at the end of the file.
  ReadResult Read(std::span<uint8_t> buf) override;
  // One read of up to buf.size() bytes at offset, without moving the file
  // position; ErrEOF at or past the end of the file.
  ReadResult ReadAt(std::span<uint8_t> buf, int64_t offset) const;
  // Writes all of data at offset without moving the file position.
  Error WriteAt(std::span<const uint8_t> data, int64_t offset);
  // Writes all of data at the current position.
  Error Write(std::span<const uint8_t> data);
  Error Truncate(int64_t length);
  Result<int64_t> Seek(int64_t offset, int whence);
  // Closes the descriptor; a second call reports nothing.
  Error Close() override;

 private:
  int fd_ = -1;
  std::string name_;
};

// SetModTime for an open file, which need not have a name on disk; fails
// with "chtimes <f.name()>: <reason>".
Error SetModTime(const File& f, const struct timespec& mtime);

}  // namespace deltamend

#endif  // DELTAMEND_INTERNAL_BASE_IO_H_
