#include "tests/support/private_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/process.h"

namespace tavek::testing {

namespace {

bool write_file(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

}  // namespace

bool enter_private_network(std::string* why) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const int flags = uid == 0 ? CLONE_NEWNET : CLONE_NEWUSER | CLONE_NEWNET;
  if (::unshare(flags) != 0) {
    *why = std::string("unshare: ") + std::strerror(errno);
    return false;
  }
  if (uid != 0) {
    // Keep our own ids inside, so the files the programs make belong to us as usual.
    write_file("/proc/self/setgroups", "deny");
    if (!write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
        !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
      *why = "cannot map the user into its namespace";
      return false;
    }
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP) &&
                  ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (fd >= 0) ::close(fd);
  if (!up) {
    *why = std::string("loopback: ") + std::strerror(errno);
    return false;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    *why = std::string("subreaper: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void end_descendants() {
  for (pid_t child : platform::descendant_pids(::getpid())) {
    if (child != ::getpid()) platform::kill_tree(child);
  }
  // Collect them, and whatever the launchers left, now orphaned to us.
  for (int i = 0; i < 200; ++i) {
    const pid_t p = ::waitpid(-1, nullptr, WNOHANG);
    if (p < 0) break;
    if (p == 0) ::usleep(5000);
  }
}

}  // namespace tavek::testing
