// Writes what this process inherited into the file named by its first argument: one line
// "fd <n> <target>" per open descriptor (the one used for the listing left out), then
// "pid", "ppid", "pgid" and "sid" lines. The file appears whole (atomic replace), so a test
// that polls for it never reads half of it.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 3;
  std::vector<int> fds;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  std::string out;
  for (int fd : fds) {
    char target[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    out += "fd " + std::to_string(fd) + " " +
           (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?") + "\n";
  }
  out += "pid " + std::to_string(::getpid()) + "\n";
  out += "ppid " + std::to_string(::getppid()) + "\n";
  out += "pgid " + std::to_string(::getpgid(0)) + "\n";
  out += "sid " + std::to_string(::getsid(0)) + "\n";
  return tavek::files::try_atomic_write(argv[1], out) ? 0 : 4;
}
