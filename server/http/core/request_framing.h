#pragma once
// Where a request's parts end, found in its bytes as they arrive, without sockets: the header block
// (request line, header lines, the blank line) within its limits, and a chunked body. The listener's
// I/O threads feed them what each read gives.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavek::http {

struct HeadLimits {
  std::size_t request_line = 65536;
  std::size_t header_line = 65536;
  std::size_t headers = 100;
};

enum class HeadStatus { NeedMore, Done, RequestLineTooLong, HeaderLineTooLong, TooManyHeaders };

// Finds the header block at the start of a buffer that only grows between calls. Empty lines before
// the request line are passed over; line ends are LF with or without CR before it.
class HeadScanner {
 public:
  explicit HeadScanner(HeadLimits limits) : limits_(limits) {}

  // Goes on from where the last call stopped, so a block sent a byte at a time is scanned once.
  HeadStatus scan(std::string_view buffer);

  bool has_request_line() const { return have_request_line_; }
  std::string_view request_line(std::string_view buffer) const { return piece(buffer, request_line_); }
  // The header lines without their line ends, in arrival order.
  std::vector<std::string_view> lines(std::string_view buffer) const;
  // Bytes of the whole block, blank line included (Done); what follows is the body's start.
  std::size_t size() const { return pos_; }
  // Bytes at the start that are only empty lines before the request line: the caller may drop them
  // from its buffer and then says so (dropped), so a stream of empty lines holds no memory.
  std::size_t droppable() const { return have_request_line_ ? 0 : pos_; }
  void dropped(std::size_t n);

 private:
  struct Span {
    std::size_t at = 0;
    std::size_t size = 0;
  };
  static std::string_view piece(std::string_view buffer, Span s) { return buffer.substr(s.at, s.size); }

  HeadLimits limits_;
  std::size_t pos_ = 0;   // start of the line being scanned
  std::size_t scan_ = 0;  // where the search for its line end goes on
  bool have_request_line_ = false;
  Span request_line_;
  std::vector<Span> lines_;
};

// Decodes a chunked body: hexadecimal chunk sizes (extensions after ';' ignored), the chunks, then
// trailer lines up to a blank line. Anything else is Bad; data past `limit` bytes is TooLarge.
class ChunkedDecoder {
 public:
  enum class Status { NeedMore, Done, Bad, TooLarge };

  explicit ChunkedDecoder(std::size_t limit) : limit_(limit) {}

  // Appends the data that `in` carries to body; `used` is how many bytes of `in` belong to the
  // body (all of them unless it is Done before their end).
  Status feed(std::string_view in, std::string& body, std::size_t& used);

 private:
  enum class Part { Size, Data, DataEnd, Trailer, Done };
  Status line_end(std::string_view line, std::size_t body_size);

  std::size_t limit_;
  Part part_ = Part::Size;
  std::string line_;      // the size or trailer line being read
  std::size_t left_ = 0;  // bytes of the current chunk still to come
  std::size_t trailers_ = 0;
};

}  // namespace tavek::http
