#pragma once
// Requests to the server under measurement, each on a loopback connection of its own, the way a
// phone or a browser without keep-alive sends them: the reply is read until the server closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavek::bench {

// A socket connected to 127.0.0.1 at `port`, or -1 while nothing listens there.
inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Sends the parts as one request and hands every chunk of the reply to take(data, size) until the
// server closes. The receive buffer is the thread's own, so a timed loop allocates nothing here.
template <class Take>
void exchange_chunks(std::uint16_t port, std::initializer_list<std::string_view> parts, Take&& take) {
  const int fd = connect_loopback(port);
  if (fd < 0) throw std::runtime_error("connect");
  try {
    for (std::string_view p : parts) send_all(fd, p);
    static thread_local std::string buf(1 << 20, '\0');
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      take(buf.data(), static_cast<std::size_t>(n));
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

// The whole reply, status line and headers included.
inline std::string exchange_text(std::uint16_t port, std::initializer_list<std::string_view> parts) {
  std::string reply;
  exchange_chunks(port, parts, [&](const char* data, std::size_t size) { reply.append(data, size); });
  return reply;
}

}  // namespace tavek::bench
