// How a request is read (io_loop.h): the header block into a buffer that the budget pays for, then
// the body its plan names, each part within its deadline; then the hand-over, whole or with the
// listener's own refusal.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "server/http/core/io_loop.h"

namespace tavek::http::detail {

namespace {

// Reads of one connection per wake-up: a fast sender does not keep the thread from the others.
constexpr int kReadsPerWake = 16;
// Empty lines before a request line leave the buffer once they take this much.
constexpr std::size_t kDropStray = 4096;
// What a parsed request keeps per header line beside the line's bytes (two strings and their room).
constexpr std::size_t kHeaderLineOverhead = 96;

constexpr std::size_t kReadChunk = 65536;

// Each thread reads into a buffer of its own.
char* scratch() {
  thread_local std::unique_ptr<char[]> buffer(new char[kReadChunk]);
  return buffer.get();
}

// recv into the thread's buffer: bytes read, 0 at the client's end, -1 when nothing is there now,
// -2 on a failure.
ssize_t receive(Pending& p, std::size_t most) {
  for (;;) {
    const ssize_t n = ::recv(p.socket->fd(), scratch(), std::min(most, kReadChunk), 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
  }
}

}  // namespace

Step RequestReader::pump(Pending& p) {
  switch (p.phase) {
    case Pending::Phase::Head:
      return read_head(p);
    case Pending::Phase::Body:
      return read_body(p);
    case Pending::Phase::Chunked:
      return read_chunked(p);
    case Pending::Phase::Drain:
      return read_drain(p);
  }
  return Step::Done;
}

Step RequestReader::read_head(Pending& p) {
  for (int i = 0; i < kReadsPerWake; ++i) {
    const ssize_t n = receive(p, kReadChunk);
    if (n == -1) return Step::Wait;
    if (n <= 0) return Step::Done;  // gone before its headers ended: nothing to answer
    if (!p.first_byte) {
      p.first_byte = true;
      p.deadline = Clock::now() + seconds(settings_.header_timeout_seconds);
    }
    if (!room_for_head(p, p.head.size() + static_cast<std::size_t>(n))) {
      if (p.scanner.has_request_line()) p.request.request_line = p.scanner.request_line(p.head);
      return refuse(p, 503, "Service Unavailable");
    }
    p.head.append(scratch(), static_cast<std::size_t>(n));
    switch (p.scanner.scan(p.head)) {
      case HeadStatus::NeedMore:
        if (const std::size_t stray = p.scanner.droppable(); stray >= kDropStray) {
          p.head.erase(0, stray);
          p.scanner.dropped(stray);
        }
        continue;
      case HeadStatus::RequestLineTooLong:
        return refuse(p, 414, "Request-URI Too Long");
      case HeadStatus::HeaderLineTooLong:
      case HeadStatus::TooManyHeaders:
        p.request.request_line = p.scanner.request_line(p.head);
        return refuse(p, 431, "Request Header Fields Too Large");
      case HeadStatus::Done:
        return head_done(p);
    }
  }
  return Step::Wait;
}

// The header buffer grows by doubling, and what it takes is taken from the budget first.
bool RequestReader::room_for_head(Pending& p, std::size_t size) {
  if (size <= p.head.capacity()) return true;
  const std::size_t room = std::max({size, p.head.capacity() * 2, std::size_t{1024}});
  if (!p.charge->grow(room - std::min(room, p.head_charged))) return false;
  p.head_charged = std::max(room, p.head_charged);
  p.head.reserve(room);
  return true;
}

Step RequestReader::head_done(Pending& p) {
  const std::string_view block = p.head;
  const std::vector<std::string_view> lines = p.scanner.lines(block);
  const std::size_t kept = p.scanner.size() + kHeaderLineOverhead * (lines.size() + 1);
  p.request.request_line = p.scanner.request_line(block);
  // While it is parsed the block is there twice more (the parser's text, the request's strings).
  if (!p.charge->grow(p.scanner.size() + kept)) return refuse(p, 503, "Service Unavailable");
  const bool parsed = hooks_.parse_head(p.request.request_line, lines, p.request);
  std::string leftover = p.head.substr(p.scanner.size());
  std::string().swap(p.head);
  p.charge->shrink(p.head_charged + p.scanner.size());
  p.head_charged = 0;
  if (!parsed) return refuse(p, 400, "Bad Request");
  return plan_body(p, std::move(leftover));
}

Step RequestReader::plan_body(Pending& p, std::string leftover) {
  if (!hooks_.body_plan) {
    ReadRequest r;
    r.body_left_to_handler = true;
    r.leftover = std::move(leftover);
    return hand_over(p, std::move(r));
  }
  const BodyPlan plan = hooks_.body_plan(p.request);
  p.body_start = Clock::now();
  if (plan.chunked) {
    p.phase = Pending::Phase::Chunked;
    p.chunked.emplace(plan.limit);
    body_progress(p, 0);
    if (!leftover.empty() && feed_chunked(p, leftover) == Step::Done) return Step::Done;
    return read_chunked(p);
  }
  if (plan.length == 0) {
    p.input_left = !leftover.empty() || announces_body(p.request, 0);
    return serve(p);
  }
  // Refused before a byte of the body is read when the budget cannot hold it.
  if (!p.charge->grow(plan.length)) return refuse(p, 503, "Service Unavailable");
  p.body_charged = plan.length;
  p.body.reserve(plan.length);
  p.body_length = plan.length;
  const std::size_t take = std::min(leftover.size(), plan.length);
  p.body.append(leftover, 0, take);
  p.input_left = leftover.size() > take;
  p.phase = Pending::Phase::Body;
  body_progress(p, take);
  if (p.body.size() == p.body_length) return serve(p);
  return read_body(p);
}

// The body's deadline moves on with every byte: the grace, then one second per minimum rate's
// worth of bytes.
void RequestReader::body_progress(Pending& p, std::size_t bytes) {
  p.body_received += bytes;
  const double rate = settings_.body_min_bytes_per_second;
  p.deadline = p.body_start + seconds(settings_.header_timeout_seconds) +
               seconds(rate > 0 ? static_cast<double>(p.body_received) / rate : 0);
}

Step RequestReader::read_body(Pending& p) {
  for (int i = 0; i < kReadsPerWake; ++i) {
    const ssize_t n = receive(p, p.body_length - p.body.size());
    if (n == -1) return Step::Wait;
    if (n == -2) return Step::Done;
    if (n == 0) return refuse(p, 400, "Bad Request");  // the body ended short of its length
    p.body.append(scratch(), static_cast<std::size_t>(n));
    body_progress(p, static_cast<std::size_t>(n));
    if (p.body.size() == p.body_length) return serve(p);
  }
  return Step::Wait;
}

Step RequestReader::read_chunked(Pending& p) {
  for (int i = 0; i < kReadsPerWake; ++i) {
    const ssize_t n = receive(p, kReadChunk);
    if (n == -1) return Step::Wait;
    if (n == -2) return Step::Done;
    if (n == 0) return refuse(p, 400, "Bad Request");  // closed before the last chunk
    if (feed_chunked(p, std::string_view(scratch(), static_cast<std::size_t>(n))) == Step::Done)
      return Step::Done;
  }
  return Step::Wait;
}

Step RequestReader::feed_chunked(Pending& p, std::string_view bytes) {
  // The data is never longer than its framing: room for all of it is taken first.
  const std::size_t room = p.body.size() + bytes.size();
  if (room > p.body.capacity()) {
    const std::size_t want = std::max(room, p.body.capacity() * 2);
    if (!p.charge->grow(want - std::min(want, p.body_charged))) return refuse(p, 503, "Service Unavailable");
    p.body_charged = std::max(want, p.body_charged);
    p.body.reserve(want);
  }
  std::size_t used = 0;
  const ChunkedDecoder::Status st = p.chunked->feed(bytes, p.body, used);
  body_progress(p, used);
  switch (st) {
    case ChunkedDecoder::Status::NeedMore:
      return Step::Wait;
    case ChunkedDecoder::Status::Done:
      p.input_left = used < bytes.size();
      return serve(p);
    case ChunkedDecoder::Status::Bad:
      return refuse(p, 400, "Bad Request");
    case ChunkedDecoder::Status::TooLarge:
      return refuse(p, 413, "Request Entity Too Large");
  }
  return Step::Done;
}

Step RequestReader::read_drain(Pending& p) {
  for (int i = 0; i < kReadsPerWake; ++i) {
    const ssize_t n = receive(p, kReadChunk);
    if (n == -1) return Step::Wait;
    if (n <= 0) return Step::Done;
    p.drained += static_cast<std::size_t>(n);
    if (p.drained >= settings_.drain_bytes) return Step::Done;
  }
  return Step::Wait;
}

Step RequestReader::serve(Pending& p) {
  ReadRequest r;
  p.request.body = memory_body(std::move(p.body));
  r.input_left = p.input_left;
  return hand_over(p, std::move(r));
}

Step RequestReader::refuse(Pending& p, int status, std::string reason) {
  ReadRequest r;
  r.refusal = status;
  r.reason = std::move(reason);
  r.input_left = true;
  std::string().swap(p.head);
  std::string().swap(p.body);
  p.charge->shrink(p.body_charged + p.head_charged);
  return hand_over(p, std::move(r));
}

Step RequestReader::hand_over(Pending& p, ReadRequest r) {
  p.request.memory = p.charge;
  r.request = std::move(p.request);
  r.socket = std::move(p.socket);
  deliver_(p, std::move(r));
  return Step::Done;
}

}  // namespace tavek::http::detail
