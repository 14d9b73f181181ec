#include "server/http/core/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace tavek::http {

namespace beast_http = boost::beast::http;

namespace {

using Clock = std::chrono::steady_clock;

// Masked header names: Beast refuses a malformed Content-Length or Transfer-Encoding while parsing
// the header block, but this server reads bodies by its own rules (a bad length is the route's 400,
// a negative one its 413). Those fields are renamed before Beast sees them and renamed back after;
// names that already carry the prefix are masked too, so the mapping stays one-to-one.
constexpr std::string_view kMask = "Tavek-Masked-";

// Parts one sendmsg takes at most (the system's IOV_MAX).
constexpr std::size_t kMaxSendParts = 1024;

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

bool must_mask(std::string_view name) {
  return iequals(name, "content-length") || iequals(name, "transfer-encoding") || istarts_with(name, kMask);
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left > 1'000'000 ? 1'000'000 : left);
}

// Waits until fd is readable (or writable); false on time-out.
bool wait_fd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

enum class ReadStatus { Data, Eof, Timeout, Error };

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

// Sends the head and then the body's pieces as one stream, in as few calls as the socket takes,
// without joining them into one text first: a reply that carries a whole document is not copied
// again.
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

class SocketBody : public BodyReader {
 public:
  SocketBody(int fd, std::string leftover, double idle_seconds)
      : fd_(fd), pending_(std::move(leftover)), idle_ms_(static_cast<int>(idle_seconds * 1000)) {}

  std::string read(std::size_t n) override {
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

  // Whether body bytes the request announced may still be on their way.
  bool maybe_unread(const Request& req) const {
    if (eof_) return false;
    if (!pending_.empty() || req.header("Transfer-Encoding")) return true;
    const std::string* len = req.header("Content-Length");
    if (!len) return false;
    std::uint64_t declared = 0;
    for (char c : *len) {
      if (c < '0' || c > '9' || declared > (std::uint64_t(1) << 40)) return true;
      declared = declared * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return declared > consumed_;
  }

 private:
  int fd_;
  std::string pending_;
  int idle_ms_;
  bool eof_ = false;
  std::uint64_t consumed_ = 0;
};

struct HeaderBlock {
  std::string request_line;
  std::vector<std::string> lines;  // header lines without their line ends
  std::string leftover;            // bytes after the blank line (start of the body)
};

enum class BlockStatus { Ok, Closed, RequestLineTooLong, HeaderLineTooLong, TooManyHeaders };

std::string strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

BlockStatus read_header_block(int fd, const ServerOptions& o, HeaderBlock& block) {
  auto deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<long>(o.header_timeout_seconds * 1000));
  std::string buf;
  std::size_t pos = 0;  // start of the line being scanned
  bool have_request_line = false;
  for (;;) {
    std::size_t nl = buf.find('\n', pos);
    if (nl == std::string::npos) {
      std::size_t partial = buf.size() - pos;
      std::size_t cap = have_request_line ? o.max_header_line : o.max_request_line;
      if (partial > cap + 1) {
        return have_request_line ? BlockStatus::HeaderLineTooLong : BlockStatus::RequestLineTooLong;
      }
      ReadStatus st = read_some(fd, buf, remaining_ms(deadline));
      if (st != ReadStatus::Data) return BlockStatus::Closed;
      continue;
    }
    std::string line = strip_cr(std::string_view(buf).substr(pos, nl - pos));
    pos = nl + 1;
    if (!have_request_line) {
      if (line.size() > o.max_request_line) return BlockStatus::RequestLineTooLong;
      if (line.empty()) continue;  // stray line ends before a request are tolerated
      block.request_line = std::move(line);
      have_request_line = true;
      continue;
    }
    if (line.empty()) {
      block.leftover = buf.substr(pos);
      return BlockStatus::Ok;
    }
    if (line.size() > o.max_header_line) return BlockStatus::HeaderLineTooLong;
    if (block.lines.size() >= o.max_headers) return BlockStatus::TooManyHeaders;
    block.lines.push_back(std::move(line));
  }
}

// Collects the request line and the fields in arrival order (Beast's own containers group fields
// of the same name together); the body is read separately, by this server's rules.
class HeaderCollector : public beast_http::basic_parser<true> {
 public:
  explicit HeaderCollector(Request& req) : req_(req) {}

 private:
  void on_request_impl(beast_http::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, boost::beast::error_code&) override {
    req_.method = std::string(method);
    req_.target = std::string(target);
    req_.version = "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code& ec) override {
    ec = beast_http::error::bad_method;
  }
  void on_field_impl(beast_http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    std::string n(name);
    if (istarts_with(n, kMask)) n.erase(0, kMask.size());
    req_.headers.push_back({std::move(n), std::string(value)});
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  Request& req_;
};

// Parses the request line and headers with Beast; false for a malformed request.
bool parse_block(const HeaderBlock& block, Request& req) {
  std::string text = block.request_line + "\r\n";
  for (const auto& line : block.lines) {
    std::size_t colon = line.find(':');
    if (colon != std::string::npos && must_mask(std::string_view(line).substr(0, colon))) {
      text.append(kMask);
    }
    text.append(line).append("\r\n");
  }
  text.append("\r\n");

  HeaderCollector parser(req);
  parser.header_limit(static_cast<std::uint32_t>(text.size() + 1));
  parser.eager(false);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(text.data(), text.size()), ec);
  if (ec || !parser.is_header_done()) return false;
  req.request_line = block.request_line;
  return true;
}

// Status line and headers exactly in the order the handler wrote them, duplicates in place; the
// body follows them on the wire.
std::string serialize_head(const Reply& reply) {
  std::string out = "HTTP/1.0 " + std::to_string(reply.status()) + " " + reply.reason() + "\r\n";
  for (const auto& h : reply.headers()) {
    out.append(h.name).append(": ").append(h.value).append("\r\n");
  }
  out.append("\r\n");
  return out;
}

void default_error_reply(const Request&, Reply& reply, int status, const std::string& reason) {
  std::string body = "<html><body><h1>" + std::to_string(status) + " " + reason + "</h1></body></html>\n";
  reply.start(status, reason);
  reply.add_header("Connection", "close");
  reply.add_header("Content-Type", "text/html;charset=utf-8");
  reply.add_header("Content-Length", std::to_string(body.size()));
  reply.finish_headers();
  reply.write(body);
}

void default_failure(const Request& req, const std::string& what) {
  std::fprintf(stderr, "Exception occurred during processing of request from %s:%d\n%s\n",
               req.peer_host.c_str(), req.peer_port, what.c_str());
  std::fflush(stderr);
}

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace

// Connection threads take turns at the listening socket: an idle thread waits in accept(), serves
// the connection it gets and then goes back to waiting. A thread that takes a connection while no
// other thread is waiting starts one more first (up to the cap), so there is always a thread ready
// for the next connection and a connection never waits for a hand-over between threads. Idle
// threads beyond the first end after idle_thread_seconds without work.
struct Server::Impl {
  struct Worker {
    std::thread thread;
    std::atomic<bool> exited{false};
    std::mutex fd_mutex;  // guards fd against the tear-down that wakes a waiting connection
    int fd = -1;
  };

  ServerOptions options;
  HandlerFn handler;
  ErrorReplyFn error_reply;
  FailureFn on_failure;
  int listen_fd = -1;
  int wake_fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<bool> listener_closed{false};

  // Counters change on every connection and are kept off the mutex, which only guards the list of
  // threads (creation, reaping, tear-down).
  std::atomic<std::size_t> alive{0};      // threads not yet ended
  std::atomic<std::size_t> idle{0};       // threads waiting for a connection
  std::atomic<std::size_t> accepting{0};  // threads inside accept() on listen_fd
  mutable std::mutex m;
  std::list<Worker> workers;

  void spawn_locked();
  void worker_loop(Worker& w);
  void reap_locked();
  void serve_connection(int fd, std::string peer_host, int peer_port, Reply& reply);
  void close_listener();
};

void Server::Impl::spawn_locked() {
  reap_locked();
  workers.emplace_back();
  Worker& w = workers.back();
  ++alive;
  ++idle;
  try {
    w.thread = std::thread([this, &w] { worker_loop(w); });
  } catch (...) {
    --alive;
    --idle;
    workers.pop_back();  // the threads already waiting keep serving
  }
}

void Server::Impl::reap_locked() {
  for (auto it = workers.begin(); it != workers.end();) {
    if (it->exited.load()) {
      if (it->thread.joinable()) it->thread.join();
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::Impl::worker_loop(Worker& w) {
  for (;;) {
    ++accepting;
    if (stopping.load() || listener_closed.load()) {
      --accepting;
      break;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int cfd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    int err = errno;
    --accepting;
    if (cfd < 0) {
      if (stopping.load() || listener_closed.load()) break;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // Idle too long: end, unless this is the last thread waiting.
        std::size_t n = idle.load();
        if (n > 1 && idle.compare_exchange_strong(n, n - 1)) {
          --alive;
          w.exited = true;
          return;
        }
        continue;
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      continue;
    }
    {
      std::lock_guard<std::mutex> g(w.fd_mutex);
      w.fd = cfd;
    }
    if (idle.fetch_sub(1) == 1 && !stopping.load() && alive.load() < options.max_threads) {
      std::lock_guard<std::mutex> l(m);
      spawn_locked();
    }
    char text[INET_ADDRSTRLEN] = {0};
    std::string host = ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) ? text : "";
    {
      Reply reply;  // goes after the close: the client never waits for what it frees
      try {
        serve_connection(cfd, std::move(host), ntohs(peer.sin_port), reply);
      } catch (...) {
        // A connection's failure ends that connection only.
      }
      std::lock_guard<std::mutex> g(w.fd_mutex);
      ::close(cfd);
      w.fd = -1;
    }
    ++idle;
  }
  --idle;
  --alive;
  w.exited = true;
}

void Server::Impl::close_listener() {
  std::lock_guard<std::mutex> l(m);
  if (listen_fd < 0) return;
  listener_closed = true;
  // Wakes every thread blocked in accept(); the descriptor is closed only once none is inside.
  ::shutdown(listen_fd, SHUT_RDWR);
  while (accepting.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::close(listen_fd);
  listen_fd = -1;
}

Server::Server(ServerOptions options, HandlerFn handler, ErrorReplyFn error_reply, FailureFn on_failure)
    : impl_(std::make_unique<Impl>()) {
  ignore_sigpipe();
  if (options.port < 0 || options.port > 65535) throw std::out_of_range("port must be 0-65535.");
  if (options.max_threads == 0) options.max_threads = 1;
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
  impl_->error_reply = error_reply ? std::move(error_reply) : ErrorReplyFn(default_error_reply);
  impl_->on_failure = on_failure ? std::move(on_failure) : FailureFn(default_failure);

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string& host = impl_->options.host;
  std::string service = std::to_string(impl_->options.port);
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (gai != 0 || res == nullptr) {
    throw std::system_error(std::make_error_code(std::errc::address_not_available),
                            "cannot resolve listening address " + host + ": " + ::gai_strerror(gai));
  }
  sockaddr_in addr{};
  std::memcpy(&addr, res->ai_addr, sizeof addr);
  ::freeaddrinfo(res);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(),
                            "cannot bind " + host + ":" + std::to_string(impl_->options.port));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "listen");
  }
  // accept() gives up after this long, so that threads idle for too long can end.
  double idle = impl_->options.idle_thread_seconds;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(idle);
  tv.tv_usec = static_cast<suseconds_t>((idle - static_cast<double>(tv.tv_sec)) * 1e6);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  impl_->port = ntohs(bound.sin_port);
  impl_->listen_fd = fd;
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->wake_fd < 0) {
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "eventfd");
  }
}

Server::~Server() {
  stop();
  close();
  std::list<Impl::Worker> all;
  {
    std::lock_guard<std::mutex> l(impl_->m);
    // Wake connections that wait for their client, so their threads can be joined.
    for (auto& w : impl_->workers) {
      std::lock_guard<std::mutex> g(w.fd_mutex);
      if (w.fd >= 0) ::shutdown(w.fd, SHUT_RDWR);
    }
    all.splice(all.end(), impl_->workers);
  }
  for (auto& w : all) {
    if (w.thread.joinable()) w.thread.join();
  }
  if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
}

std::uint16_t Server::port() const { return impl_->port; }

std::size_t Server::thread_count() const { return impl_->alive.load(); }

std::size_t Server::idle_thread_count() const { return impl_->idle.load(); }

void Server::stop() noexcept {
  impl_->stopping.store(true);
  if (impl_->wake_fd >= 0) {
    std::uint64_t one = 1;
    ssize_t r = ::write(impl_->wake_fd, &one, sizeof one);
    (void)r;
  }
}

void Server::close() { impl_->close_listener(); }

void Server::serve_forever() {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> l(s.m);
    if (s.listen_fd < 0) return;
    if (s.alive.load() == 0) s.spawn_locked();
  }
  while (!s.stopping.load()) {
    pollfd p{s.wake_fd, POLLIN, 0};
    int r = ::poll(&p, 1, 1000);
    if (r < 0 && errno != EINTR) break;
  }
  s.close_listener();
}

void Server::Impl::serve_connection(int fd, std::string peer_host, int peer_port, Reply& reply) {
  Request req;
  req.peer_host = std::move(peer_host);
  req.peer_port = peer_port;

  HeaderBlock block;
  BlockStatus st = read_header_block(fd, options, block);
  if (st == BlockStatus::Closed) return;  // silent client, time-out or early close: nothing to answer
  std::shared_ptr<SocketBody> body;
  try {
    if (st == BlockStatus::RequestLineTooLong) {
      error_reply(req, reply, 414, "Request-URI Too Long");
    } else if (st == BlockStatus::HeaderLineTooLong || st == BlockStatus::TooManyHeaders) {
      req.request_line = block.request_line;
      error_reply(req, reply, 431, "Request Header Fields Too Large");
    } else if (!parse_block(block, req)) {
      req.request_line = block.request_line;
      error_reply(req, reply, 400, "Bad Request");
    } else {
      body = std::make_shared<SocketBody>(fd, std::move(block.leftover), options.body_idle_seconds);
      req.body = body;
      handler(req, reply);
    }
  } catch (const ClientGone&) {
    return;
  } catch (const std::exception& e) {
    on_failure(req, e.what());
    return;
  } catch (...) {
    on_failure(req, "unknown failure");
    return;
  }
  if (!reply.started()) return;
  if (!reply.headers_finished()) reply.finish_headers();
  if (!send_all(fd, serialize_head(reply), reply.body_pieces(), options.body_idle_seconds)) return;

  // A client may still be sending a body that was never read (a refused upload): closing with
  // unread input would reset the connection and could destroy the reply in flight, so such input is
  // drained for a moment first. A request read to its end is closed at once.
  int pending = 0;
  bool unread = ::ioctl(fd, FIONREAD, &pending) != 0 || pending > 0 || !body || body->maybe_unread(req);
  if (!unread) return;
  ::shutdown(fd, SHUT_WR);
  auto deadline = Clock::now() + std::chrono::seconds(2);
  std::string sink;
  std::size_t drained = 0;
  while (drained < (64u << 20)) {
    sink.clear();
    if (read_some(fd, sink, remaining_ms(deadline)) != ReadStatus::Data) break;
    drained += sink.size();
  }
}

}  // namespace tavek::http
