#include "server/store/pdf_page_source.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <system_error>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/media_type.h"

namespace tavek::store {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uintmax_t kMaxImageBytes = 4u << 20;
// A browser's request is a request line and a few headers; anything longer is not one.
constexpr std::size_t kMaxRequestBytes = 16384;
// The browser opens a few connections, some of them ahead of need; other programs of the computer
// may connect too, and none may hold a slot for long.
constexpr std::size_t kMaxConnections = 32;
constexpr auto kConnectionTime = std::chrono::seconds(30);

struct Connection {
  int fd = -1;
  std::string request;
  std::string head;       // the reply's status line and headers, once the request is whole
  std::string_view body;  // into the page or an image, which outlive the connection
  std::size_t sent = 0;   // bytes of head, then body, written
  Clock::time_point deadline;
};

std::string reply_head(bool found, std::string_view type, std::size_t length) {
  std::string head = found ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.0 404 Not Found\r\n";
  if (found) head += "Content-Type: " + std::string(type) + "\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  head += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  return head;
}

// Reads what has arrived; false when the connection is to be closed.
bool read_request(Connection& c) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    c.request.append(buf, static_cast<std::size_t>(n));
    if (c.request.size() > kMaxRequestBytes) return false;
    if (c.request.find("\r\n\r\n") != std::string::npos) return true;
  }
}

// Writes what the socket takes; false once everything is written or the peer is gone.
bool write_reply(Connection& c) {
  while (c.sent < c.head.size() + c.body.size()) {
    const bool in_head = c.sent < c.head.size();
    const char* from = in_head ? c.head.data() + c.sent : c.body.data() + (c.sent - c.head.size());
    const std::size_t left = in_head ? c.head.size() - c.sent : c.body.size() - (c.sent - c.head.size());
    const ssize_t n = ::send(c.fd, from, left, MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    c.sent += static_cast<std::size_t>(n);
  }
  ::shutdown(c.fd, SHUT_WR);
  return false;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::vector<PdfPageImage> product_images(const fs::path& folder) {
  std::vector<PdfPageImage> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st;
    if (it->is_symlink(st) || !it->is_regular_file(st)) continue;
    std::string type = media::content_type_for(it->path());
    if (!type.starts_with("image/")) continue;
    if (it->file_size(st) > kMaxImageBytes || st) continue;
    std::optional<std::string> bytes = files::read(it->path());
    if (!bytes) continue;
    out.push_back({it->path().filename().string(), std::move(type), std::move(*bytes)});
  }
  return out;
}

PdfPageSource::PdfPageSource(std::string html, std::vector<PdfPageImage> images)
    : html_(std::move(html)), images_(std::move(images)) {
  try {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) throw std::system_error(errno, std::system_category(), "printing page socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::system_error(errno, std::system_category(), "printing page socket");
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
      throw std::system_error(errno, std::system_category(), "printing page wake pipe");
    page_path_ = "/" + encoding::hex_encode(crypto::random_bytes(16)) + "/document.html";
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + page_path_;
    thread_ = std::thread(&PdfPageSource::serve, this);
  } catch (...) {
    close_fd(listen_fd_);
    close_fd(wake_[0]);
    close_fd(wake_[1]);
    throw;
  }
}

PdfPageSource::~PdfPageSource() {
  const char stop = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_[1], &stop, 1);
  thread_.join();
  close_fd(listen_fd_);
  close_fd(wake_[0]);
  close_fd(wake_[1]);
}

void PdfPageSource::serve() {
  std::vector<Connection> connections;
  std::vector<pollfd> polled;
  const auto answer = [this](Connection& c) {
    const std::string_view request(c.request);
    const std::string_view line = request.substr(0, request.find("\r\n"));
    const std::size_t space = line.find(' ');
    std::string_view target = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    target = target.substr(0, target.find(' '));
    const std::string_view path = target.substr(0, target.find_first_of("?#"));
    const bool get = line.substr(0, space) == "GET";
    if (get && path == page_path_) {
      c.body = html_;
      c.head = reply_head(true, "text/html; charset=utf-8", c.body.size());
      return;
    }
    const std::string_view name = path.substr(path.rfind('/') + 1);
    for (const PdfPageImage& image : images_) {
      if (!get || path.empty() || name != image.name) continue;
      c.body = image.bytes;
      c.head = reply_head(true, image.content_type, c.body.size());
      return;
    }
    c.head = reply_head(false, "", 0);
  };

  for (;;) {
    const Clock::time_point now = Clock::now();
    int timeout = -1;
    polled.clear();
    polled.push_back({wake_[0], POLLIN, 0});
    polled.push_back({listen_fd_, static_cast<short>(connections.size() < kMaxConnections ? POLLIN : 0), 0});
    for (const Connection& c : connections) {
      polled.push_back({c.fd, static_cast<short>(c.head.empty() ? POLLIN : POLLOUT), 0});
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count();
      const int wait = static_cast<int>(std::max<long long>(0, left) + 1);
      timeout = timeout < 0 ? wait : std::min(timeout, wait);
    }
    if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) break;
    if (polled[0].revents != 0) break;

    const Clock::time_point after = Clock::now();
    for (std::size_t i = 0; i < connections.size(); ++i) {
      Connection& c = connections[i];
      const short events = polled[i + 2].revents;
      bool keep = after < c.deadline && (events & (POLLERR | POLLNVAL)) == 0;
      if (keep && c.head.empty() && (events & (POLLIN | POLLHUP)) != 0) {
        keep = read_request(c);
        if (keep && c.request.find("\r\n\r\n") != std::string::npos) answer(c);
      }
      if (keep && !c.head.empty() && (events & (POLLOUT | POLLHUP)) != 0) keep = write_reply(c);
      if (!keep) close_fd(c.fd);
    }
    std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });

    if ((polled[1].revents & POLLIN) == 0) continue;
    while (connections.size() < kMaxConnections) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) break;
      Connection c;
      c.fd = fd;
      c.deadline = after + kConnectionTime;
      connections.push_back(std::move(c));
    }
  }
  for (Connection& c : connections) close_fd(c.fd);
}

}  // namespace tavek::store
