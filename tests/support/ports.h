#pragma once
// Loopback ports for the servers that tests and benchmarks start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace tavek::testing {

// A port for a server a test starts, free when chosen. The system's own choice comes from the
// ephemeral range, which every outgoing connection on the machine also draws from: under a heavy
// parallel run one of them could take the port before the server binds it. So the port comes from
// below that range, and a lock file held for the life of the test process keeps two tests running at
// once from choosing the same one.
inline std::uint16_t free_port() {
  static std::mutex guard;
  static std::vector<int> held;  // the lock descriptors, kept open until the process ends
  static std::mt19937 pick{std::random_device{}()};
  const std::lock_guard lock(guard);

  unsigned low = 32768;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u", &low) != 1) low = 32768;
    std::fclose(f);
  }
  const std::filesystem::path locks = std::filesystem::temp_directory_path() / "tavek-test-ports";
  std::error_code ec;
  std::filesystem::create_directories(locks, ec);
  for (int attempt = 0; low > 12000 && attempt < 2000; ++attempt) {
    const auto port = static_cast<std::uint16_t>(10000 + pick() % (low - 10000));
    const std::string name = (locks / std::to_string(port)).string();
    const int fd = ::open(name.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) break;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(probe);
    if (bound) {
      held.push_back(fd);
      return port;
    }
    ::close(fd);
  }
  // A machine whose ephemeral range leaves no room below it: the system's choice.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool port_open(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace tavek::testing
