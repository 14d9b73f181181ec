#include "server/http/core/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "server/http/core/connection_caps.h"
#include "server/http/core/io_threads.h"
#include "server/http/core/memory_budget.h"
#include "server/http/core/socket_io.h"
#include "server/http/core/worker_pool.h"

namespace tavek::http {

namespace beast_http = boost::beast::http;

namespace {

// Masked header names: Beast refuses a malformed Content-Length or Transfer-Encoding while parsing
// the header block, but this server reads bodies by its own rules (a bad length is the route's 400,
// a negative one its 413). Those fields are renamed before Beast sees them and renamed back after;
// names that already carry the prefix are masked too, so the mapping stays one-to-one.
constexpr std::string_view kMask = "Tavek-Masked-";

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

bool must_mask(std::string_view name) {
  return iequals(name, "content-length") || iequals(name, "transfer-encoding") || istarts_with(name, kMask);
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
bool parse_head(std::string_view request_line, const std::vector<std::string_view>& lines, Request& req) {
  std::size_t size = request_line.size() + 4;
  for (std::string_view line : lines) size += line.size() + kMask.size() + 2;
  std::string text;
  text.reserve(size);
  text.append(request_line).append("\r\n");
  for (std::string_view line : lines) {
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && must_mask(line.substr(0, colon))) text.append(kMask);
    text.append(line).append("\r\n");
  }
  text.append("\r\n");

  HeaderCollector parser(req);
  parser.header_limit(static_cast<std::uint32_t>(text.size() + 1));
  parser.eager(false);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(text.data(), text.size()), ec);
  if (ec || !parser.is_header_done()) return false;
  req.request_line = std::string(request_line);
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

// Every open connection is a descriptor: the caps, not a soft limit of 1024, are what bound them.
// Gives the limit in force.
std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // Descriptors beyond this many are not marked busy (tear-down then waits on their time-outs).
  constexpr rlim_t kMostMarked = rlim_t{1} << 20;
  return static_cast<std::size_t>(std::min(limit.rlim_cur, kMostMarked));
}

int bind_listener(const std::string& host, std::int64_t port, std::uint16_t& bound_port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (gai != 0 || res == nullptr) {
    throw std::system_error(std::make_error_code(std::errc::address_not_available),
                            "cannot resolve listening address " + host + ": " + ::gai_strerror(gai));
  }
  sockaddr_in addr{};
  std::memcpy(&addr, res->ai_addr, sizeof addr);
  ::freeaddrinfo(res);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A connection is handed to accept() once its first bytes are in, so the worker that accepts it
  // finds most requests whole and serves them with no hand-over; one that sends nothing for about a
  // second is accepted all the same, and then waits for its request on an I/O thread.
  ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "cannot bind " + host + ":" + std::to_string(port));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "listen");
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  bound_port = ntohs(bound.sin_port);
  return fd;
}

}  // namespace

struct Server::Impl {
  ServerOptions options;
  HandlerFn handler;
  ErrorReplyFn error_reply;
  FailureFn on_failure;
  int listen_fd = -1;
  int wake_fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::mutex m;  // guards the listening socket and the start of the I/O threads

  std::unique_ptr<ConnectionCaps> caps;
  std::mutex pool_m;  // keeps the pool while an I/O thread hands it a request
  std::unique_ptr<WorkerPool> pool;
  std::mutex io_m;  // keeps the I/O threads while a worker hands a socket back to them
  std::unique_ptr<detail::IoThreads> io;

  // The sockets that workers are serving, by descriptor, shut at tear-down so that no worker waits
  // on its client. Marked on every request: flags, not a shared set behind a mutex.
  std::unique_ptr<std::atomic<bool>[]> busy;
  std::size_t busy_slots = 0;
  std::atomic<bool> tearing_down{false};

  detail::IoHooks hooks();
  void start_serving();
  void submit(std::function<void()> job);
  // Serves a request read whole (or refused) on this thread, then gives back what it held.
  void serve_read(detail::ReadRequest&& r);
  void serve(detail::ReadRequest& r);
  bool answer(detail::ReadRequest& r, Reply& reply);
  void hand_back(std::unique_ptr<detail::Socket> socket);
  bool mark_busy(int fd);
  void unmark_busy(int fd);
  void close_listener();
};

detail::IoHooks Server::Impl::hooks() {
  detail::IoHooks h;
  h.parse_head = parse_head;
  h.body_plan = options.body_plan;
  h.deliver = [this](detail::ReadRequest&& r) {
    auto request = std::make_shared<detail::ReadRequest>(std::move(r));
    submit([this, request] { serve_read(std::move(*request)); });
  };
  h.after_large_request = [this] { submit(return_free_memory); };
  return h;
}

void Server::Impl::start_serving() {
  detail::IoSettings io_settings;
  io_settings.head = {options.max_request_line, options.max_header_line, options.max_headers};
  io_settings.header_timeout_seconds = options.header_timeout_seconds;
  io_settings.body_min_bytes_per_second = options.body_min_bytes_per_second;
  io_settings.threads = options.io_threads;
  {
    std::lock_guard<std::mutex> g(io_m);
    io = std::make_unique<detail::IoThreads>(io_settings, *caps, hooks());
  }
  pool->listen(listen_fd, [this](int fd, const sockaddr_in& peer) {
    io->take(fd, peer, [this](detail::ReadRequest&& r) { serve_read(std::move(r)); });
  });
}

void Server::Impl::submit(std::function<void()> job) {
  std::lock_guard<std::mutex> l(pool_m);
  if (pool) pool->submit(std::move(job));
}

void Server::Impl::serve_read(detail::ReadRequest&& r) {
  const std::shared_ptr<MemoryCharge> charge = r.request.memory;
  {
    detail::ReadRequest mine = std::move(r);
    serve(mine);
  }
  if (charge && charge->peak() >= kLargeRequestBytes) return_free_memory();
}

void Server::Impl::serve(detail::ReadRequest& r) {
  const int fd = r.socket->fd();
  if (!mark_busy(fd)) return;
  Reply reply;  // goes after the socket: the client never waits for what it frees
  const bool drain = answer(r, reply);
  unmark_busy(fd);
  if (drain) {
    ::shutdown(fd, SHUT_WR);
    hand_back(std::move(r.socket));
  }
  r.socket.reset();
}

// Runs the handler (or writes the listener's own refusal) and sends the reply; true when the client
// may still be sending.
bool Server::Impl::answer(detail::ReadRequest& r, Reply& reply) {
  Request& req = r.request;
  const int fd = r.socket->fd();
  std::shared_ptr<detail::SocketBody> body;
  try {
    if (r.refusal != 0) {
      error_reply(req, reply, r.refusal, r.reason);
    } else {
      if (r.body_left_to_handler) {
        body = std::make_shared<detail::SocketBody>(fd, std::move(r.leftover), options.body_idle_seconds);
        req.body = body;
      }
      handler(req, reply);
    }
  } catch (const ClientGone&) {
    return false;
  } catch (const std::exception& e) {
    on_failure(req, e.what());
    return false;
  } catch (...) {
    on_failure(req, "unknown failure");
    return false;
  }
  if (!reply.started()) return false;
  if (!reply.headers_finished()) reply.finish_headers();
  if (!detail::send_all(fd, serialize_head(reply), reply.body_pieces(), options.body_idle_seconds))
    return false;

  // A client may still be sending a body that was never read (a refused upload): closing with
  // unread input would reset the connection and could destroy the reply in flight, so such input is
  // drained for a moment first. A request read to its end is closed at once.
  int pending = 0;
  return ::ioctl(fd, FIONREAD, &pending) != 0 || pending > 0 ||
         (body ? body->maybe_unread(req) : r.input_left);
}

void Server::Impl::hand_back(std::unique_ptr<detail::Socket> socket) {
  std::lock_guard<std::mutex> l(io_m);
  if (io) io->drain(std::move(socket));
}

bool Server::Impl::mark_busy(int fd) {
  if (static_cast<std::size_t>(fd) >= busy_slots) return !tearing_down.load();
  busy[fd].store(true);
  // Either the tear-down's walk finds the mark, or the mark finds the tear-down.
  if (!tearing_down.load()) return true;
  busy[fd].store(false);
  return false;
}

void Server::Impl::unmark_busy(int fd) {
  if (static_cast<std::size_t>(fd) < busy_slots) busy[fd].store(false);
}

void Server::Impl::close_listener() {
  std::lock_guard<std::mutex> l(m);
  if (listen_fd < 0) return;
  pool->stop_listening();
  ::close(listen_fd);
  listen_fd = -1;
}

Server::Server(ServerOptions options, HandlerFn handler, ErrorReplyFn error_reply, FailureFn on_failure)
    : impl_(std::make_unique<Impl>()) {
  ignore_sigpipe();
  Impl& s = *impl_;
  s.busy_slots = raise_descriptor_limit();
  s.busy = std::make_unique<std::atomic<bool>[]>(s.busy_slots);
  if (options.port < 0 || options.port > 65535) throw std::out_of_range("port must be 0-65535.");
  s.options = std::move(options);
  s.handler = std::move(handler);
  s.error_reply = error_reply ? std::move(error_reply) : ErrorReplyFn(default_error_reply);
  s.on_failure = on_failure ? std::move(on_failure) : FailureFn(default_failure);
  set_request_memory_budget(s.options.request_memory_budget);
  s.caps = std::make_unique<ConnectionCaps>(ConnectionLimits{
      s.options.max_connections_per_address, s.options.max_connections, s.options.local_connection_reserve});
  s.pool = std::make_unique<WorkerPool>(s.options.max_threads, s.options.idle_thread_seconds);
  s.listen_fd = bind_listener(s.options.host, s.options.port, s.port);
  s.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.wake_fd < 0) {
    int err = errno;
    ::close(s.listen_fd);
    throw std::system_error(err, std::generic_category(), "eventfd");
  }
}

Server::~Server() {
  Impl& s = *impl_;
  stop();
  close();
  s.pool->stop();
  // Wake workers that wait for their client, so their threads can be joined.
  s.tearing_down.store(true);
  for (std::size_t fd = 0; fd < s.busy_slots; ++fd)
    if (s.busy[fd].load()) ::shutdown(static_cast<int>(fd), SHUT_RDWR);
  std::unique_ptr<WorkerPool> pool;
  {
    std::lock_guard<std::mutex> l(s.pool_m);
    pool = std::move(s.pool);
  }
  pool.reset();  // workers may still hand sockets back to the I/O threads
  {
    std::lock_guard<std::mutex> l(s.io_m);
    s.io.reset();  // and these no longer find a pool to hand requests to
  }
  ::close(s.wake_fd);
}

std::uint16_t Server::port() const { return impl_->port; }

std::size_t Server::thread_count() const { return impl_->pool->thread_count(); }

std::size_t Server::idle_thread_count() const { return impl_->pool->idle_count(); }

void Server::stop() noexcept {
  impl_->stopping.store(true);
  std::uint64_t one = 1;
  ssize_t r = ::write(impl_->wake_fd, &one, sizeof one);
  (void)r;
}

void Server::close() { impl_->close_listener(); }

void Server::serve_forever() {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> l(s.m);
    if (s.listen_fd < 0) return;
    if (!s.io && !s.stopping.load()) s.start_serving();
  }
  while (!s.stopping.load()) {
    pollfd p{s.wake_fd, POLLIN, 0};
    int r = ::poll(&p, 1, 1000);
    if (r < 0 && errno != EINTR) break;
  }
  s.close_listener();
}

}  // namespace tavek::http
