// A stand-in server program for the updater's tests, copied into a program folder as
// TavekProServer so that its /proc/<pid>/exe is that file. It answers GET /api/health on
// 127.0.0.1:$TAVEK_PORT (0 or unset: a free port) with:
//   TAVEK_FAKE_VERSION, TAVEK_FAKE_BUILD   the version and build it reports (default 1.1.0, RC2.11.16)
//   TAVEK_FAKE_HEALTH_STATUS               the status of the answer (default 200)
//   TAVEK_FAKE_HEALTH_BODY                 the answer's whole body instead (any bytes, JSON or not)
// TAVEK_FAKE_CHILD=1 makes it start a child process that waits until killed. Once listening it
// writes "pid=<n> child=<n|0> port=<n>" to the file named by TAVEK_FAKE_LOG (atomically).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/files.h"

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

void answer(int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    request.append(buf, static_cast<std::size_t>(n));
  }
  std::string status = "404";
  std::string body = "{\"ok\":false}";
  if (request.rfind("GET /api/health ", 0) == 0 || request.rfind("GET /api/health?", 0) == 0) {
    status = env_or("TAVEK_FAKE_HEALTH_STATUS", "200");
    body = "{\"ok\":true,\"version\":\"" + env_or("TAVEK_FAKE_VERSION", "1.1.0") + "\",\"build\":\"" +
           env_or("TAVEK_FAKE_BUILD", "RC2.11.16") + "\"}";
    if (const char* raw = std::getenv("TAVEK_FAKE_HEALTH_BODY")) body = raw;
  }
  const std::string reply =
      "HTTP/1.1 " + status +
      " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  std::size_t off = 0;
  while (off < reply.size()) {
    const ssize_t n = ::write(fd, reply.data() + off, reply.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  pid_t child = 0;
  if (env_or("TAVEK_FAKE_CHILD", "0") == "1") {
    child = ::fork();
    if (child == 0) {
      while (true) ::pause();
    }
    if (child < 0) child = 0;
  }
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(env_or("TAVEK_PORT", "0").c_str())));
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 16) != 0) {
    std::perror("fake_server: listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string log = env_or("TAVEK_FAKE_LOG", "");
  if (!log.empty()) {
    tavek::files::atomic_write(log, "pid=" + std::to_string(::getpid()) + " child=" + std::to_string(child) +
                                        " port=" + std::to_string(ntohs(addr.sin_port)) + "\n");
  }
  while (true) {
    const int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    answer(c);
    ::close(c);
  }
}
