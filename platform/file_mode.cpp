#include "platform/file_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavek::platform {

void restrict_new_files() { ::umask(077); }

NarrowResult narrow_to_owner(const std::filesystem::path& path, std::string* error) {
  // The descriptor pins the very file that was checked: a link swapped in between the check and the
  // change cannot redirect the change to a file elsewhere.
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return NarrowResult::skipped;  // missing, or a link (ELOOP)
  struct stat st {};
  NarrowResult result = NarrowResult::skipped;
  if (::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && st.st_uid == ::geteuid()) {
    if ((st.st_mode & 077) == 0) {
      result = NarrowResult::unchanged;
    } else {
      // fchmod refuses a path-only descriptor; the /proc name of the descriptor reaches the same file.
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      if (::chmod(self.c_str(), st.st_mode & 07700) == 0) {
        result = NarrowResult::narrowed;
      } else {
        if (error) *error = std::strerror(errno);
        result = NarrowResult::failed;
      }
    }
  }
  ::close(fd);
  return result;
}

}  // namespace tavek::platform
