#pragma once
// The order in which files of a few folders were put in place (renamed over their name) or deleted,
// as the kernel reports it: what an undo or a rollback did first is seen, not guessed from times.
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavek::update::testing {

class FileEvents {
 public:
  // folders: label (written before the file name, "" for none) -> folder watched.
  explicit FileEvents(const std::map<std::string, std::filesystem::path>& folders)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("inotify unavailable");
    for (const auto& [label, folder] : folders) {
      const int wd = ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE);
      if (wd < 0) throw std::runtime_error("cannot watch " + folder.string());
      labels_[wd] = label.empty() ? "" : label + "/";
    }
  }
  ~FileEvents() { ::close(fd_); }
  FileEvents(const FileEvents&) = delete;
  FileEvents& operator=(const FileEvents&) = delete;

  // Events so far, oldest first: "put <path>" or "deleted <path>". Hidden names (the temporary
  // files that a replacement writes first) are left out.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    alignas(inotify_event) char buf[8192];
    while (true) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        // Moves away are read only so that two puts of one name never lie side by side in the
        // queue, where the kernel would merge them into one.
        if (e->len == 0 || e->name[0] == '.' || (e->mask & IN_MOVED_FROM)) continue;
        out.push_back(std::string((e->mask & IN_MOVED_TO) ? "put " : "deleted ") + labels_[e->wd] + e->name);
      }
    }
    return out;
  }

 private:
  int fd_;
  std::map<int, std::string> labels_;
};

}  // namespace tavek::update::testing
