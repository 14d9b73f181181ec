#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace tavek::platform {

namespace fs = std::filesystem;

namespace {

struct ProcEntry {
  pid_t pid;
  pid_t ppid;
  char state;
};

std::vector<ProcEntry> scan_proc() {
  std::vector<ProcEntry> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || !end || *end != '\0') continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // The command name may hold blanks and parentheses: the fields resume after the last ")".
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 4 > line.size()) continue;
    char state = line[close + 2];
    long ppid = std::strtol(line.c_str() + close + 4, nullptr, 10);
    out.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(ppid), state});
  }
  ::closedir(dir);
  return out;
}

std::string strip_deleted(std::string s) {
  static const std::string kSuffix = " (deleted)";
  if (s.size() > kSuffix.size() && s.compare(s.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
    s.resize(s.size() - kSuffix.size());
  return s;
}

bool exe_matches(pid_t pid, const fs::path& expected) {
  std::error_code ec;
  fs::path actual = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return false;
  fs::path a = fs::path(strip_deleted(actual.string())).lexically_normal();
  fs::path want = fs::weakly_canonical(expected, ec);
  if (ec) want = fs::absolute(expected, ec).lexically_normal();
  return a == want.lexically_normal();
}

std::set<pid_t> tree_of(pid_t root, const std::vector<ProcEntry>& entries) {
  std::set<pid_t> result;
  if (root <= 0) return result;
  result.insert(root);
  std::multimap<pid_t, pid_t> children;
  for (const auto& e : entries)
    if (e.state != 'Z' && e.pid != e.ppid) children.emplace(e.ppid, e.pid);
  std::vector<pid_t> work{root};
  while (!work.empty()) {
    pid_t p = work.back();
    work.pop_back();
    auto [lo, hi] = children.equal_range(p);
    for (auto it = lo; it != hi; ++it)
      if (result.insert(it->second).second) work.push_back(it->second);
  }
  return result;
}

}  // namespace

std::set<pid_t> descendant_pids(pid_t root) { return tree_of(root, scan_proc()); }

int kill_tree(pid_t pid, const std::optional<fs::path>& expected_exe) {
  const pid_t self = ::getpid();
  if (pid <= 1 || pid == self) return 0;
  if (expected_exe && !exe_matches(pid, *expected_exe)) return 0;
  std::set<pid_t> frozen;
  for (int round = 0; round < 64; ++round) {
    bool grew = false;
    const auto entries = scan_proc();
    std::set<pid_t> ended;
    for (const auto& e : entries)
      if (e.state == 'Z') ended.insert(e.pid);
    for (pid_t p : tree_of(pid, entries)) {
      // A zombie has already ended; it only waits for its parent to collect it.
      if (p == self || frozen.count(p) || ended.count(p)) continue;
      if (::kill(p, SIGSTOP) == 0 || errno != ESRCH) {
        frozen.insert(p);
        grew = true;
      }
    }
    if (!grew) break;
  }
  int killed = 0;
  for (pid_t p : frozen)
    if (::kill(p, SIGKILL) == 0) ++killed;
  return killed;
}

namespace {

using FileIds = std::vector<std::pair<dev_t, ino_t>>;

// Device and inode of each path that exists.
FileIds file_ids(const std::vector<fs::path>& paths) {
  FileIds ids;
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) ids.emplace_back(st.st_dev, st.st_ino);
  }
  return ids;
}

bool is_one_of(const struct stat& st, const FileIds& ids) {
  for (const auto& [dev, ino] : ids) {
    if (st.st_dev == dev && st.st_ino == ino) return true;
  }
  return false;
}

// The process a /proc entry stands for, 0 for an entry that is no process.
pid_t process_of(const dirent* e) {
  char* end = nullptr;
  const long pid = std::strtol(e->d_name, &end, 10);
  return pid <= 0 || *end != '\0' ? 0 : static_cast<pid_t>(pid);
}

// The processes for which matches("/proc/<pid>", wanted) holds, none when no path exists.
template <class Matches>
std::set<pid_t> processes_where(const std::vector<fs::path>& paths, Matches matches) {
  const FileIds wanted = file_ids(paths);
  std::set<pid_t> found;
  if (wanted.empty()) return found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* e = ::readdir(proc)) {
    const pid_t pid = process_of(e);
    if (pid != 0 && matches(std::string("/proc/") + e->d_name, wanted)) found.insert(pid);
  }
  ::closedir(proc);
  return found;
}

}  // namespace

std::set<pid_t> pids_holding_open(const std::vector<fs::path>& paths) {
  return processes_where(paths, [](const std::string& dir, const FileIds& wanted) {
    DIR* fds = ::opendir((dir + "/fd").c_str());
    if (!fds) return false;  // ended meanwhile, or not ours to read
    bool holds = false;
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      struct stat st {};
      // stat follows the descriptor's link to the open file itself, whatever name it was opened by.
      if (::fstatat(::dirfd(fds), f->d_name, &st, 0) != 0) continue;
      if (is_one_of(st, wanted)) {
        holds = true;
        break;
      }
    }
    ::closedir(fds);
    return holds;
  });
}

std::set<pid_t> pids_executing(const std::vector<fs::path>& paths) {
  return processes_where(paths, [](const std::string& dir, const FileIds& wanted) {
    struct stat st {};
    // Fails for a process that ended, a zombie, or one not ours to read.
    return ::stat((dir + "/exe").c_str(), &st) == 0 && is_one_of(st, wanted);
  });
}

}  // namespace tavek::platform
