#include "server/http/core/socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

namespace tavek::http::detail {

namespace {

// Parts one sendmsg takes at most (the system's IOV_MAX).
constexpr std::size_t kMaxSendParts = 1024;

}  // namespace

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left > 1'000'000 ? 1'000'000 : left);
}

bool wait_fd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

ReadStatus read_some(int fd, std::string& out, int timeout_ms) {
  if (!wait_fd(fd, POLLIN, timeout_ms)) return ReadStatus::Timeout;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
      return ReadStatus::Data;
    }
    if (n == 0) return ReadStatus::Eof;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadStatus::Timeout;
    return ReadStatus::Error;
  }
}

// A reply that carries a whole document is not copied again: the pieces go out as they are.
bool send_all(int fd, std::string_view head, std::vector<std::string_view> body, double timeout_seconds) {
  auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(timeout_seconds * 1000));
  std::vector<std::string_view> rest;
  rest.reserve(body.size() + 1);
  if (!head.empty()) rest.push_back(head);
  for (std::string_view piece : body)
    if (!piece.empty()) rest.push_back(piece);
  std::size_t next = 0;  // the first part not wholly sent
  std::vector<iovec> parts;
  while (next < rest.size()) {
    parts.clear();
    for (std::size_t i = next; i < rest.size() && parts.size() < kMaxSendParts; ++i)
      parts.push_back({const_cast<char*>(rest[i].data()), rest[i].size()});
    msghdr msg{};
    msg.msg_iov = parts.data();
    msg.msg_iovlen = parts.size();
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      auto sent = static_cast<std::size_t>(n);
      while (sent > 0 && sent >= rest[next].size()) sent -= rest[next++].size();
      if (sent > 0) rest[next].remove_prefix(sent);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_fd(fd, POLLOUT, remaining_ms(deadline))) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool announces_body(const Request& req, std::uint64_t consumed) {
  if (req.header("Transfer-Encoding")) return true;
  const std::string* len = req.header("Content-Length");
  if (!len) return false;
  std::uint64_t declared = 0;
  for (char c : *len) {
    if (c < '0' || c > '9' || declared > (std::uint64_t(1) << 40)) return true;
    declared = declared * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return declared > consumed;
}

std::string SocketBody::read(std::size_t n) {
  std::string out;
  while (out.size() < n) {
    if (pending_.empty()) {
      if (eof_) break;
      ReadStatus st = read_some(fd_, pending_, idle_ms_);
      if (st == ReadStatus::Timeout) throw ClientGone("request body stalled");
      if (st != ReadStatus::Data) {
        eof_ = true;
        break;
      }
    }
    std::size_t take = std::min(n - out.size(), pending_.size());
    out.append(pending_, 0, take);
    pending_.erase(0, take);
  }
  consumed_ += out.size();
  return out;
}

bool SocketBody::maybe_unread(const Request& req) const {
  if (eof_) return false;
  if (!pending_.empty()) return true;
  return announces_body(req, consumed_);
}

}  // namespace tavek::http::detail
