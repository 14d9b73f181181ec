#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/text.h"
#include "platform/process_detail.h"

extern char** environ;

namespace tavek::platform {

namespace fs = std::filesystem;

namespace {

std::string path_of(const std::optional<Environment>& env) {
  if (env) {
    auto it = env->find("PATH");
    return it == env->end() ? std::string("/bin:/usr/bin") : it->second;
  }
  const char* p = std::getenv("PATH");
  return p ? std::string(p) : std::string("/bin:/usr/bin");
}

// Marks every descriptor above 2 close-on-exec, so that only the three standard streams survive
// the exec while the error pipe still works until then.
void cloexec_above_stderr() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(8) char buf[4096];
    for (;;) {
      long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
      if (n <= 0) break;
      for (long off = 0; off < n;) {
        // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
        unsigned short reclen;
        std::memcpy(&reclen, buf + off + 16, sizeof reclen);
        const char* name = buf + off + 19;
        int fd = 0;
        bool numeric = *name != '\0';
        for (const char* c = name; *c; ++c) {
          if (*c < '0' || *c > '9') {
            numeric = false;
            break;
          }
          fd = fd * 10 + (*c - '0');
        }
        if (numeric && fd > 2 && fd != dir) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        off += reclen;
      }
    }
    ::close(dir);
    return;
  }
  struct rlimit rl {};
  long limit =
      (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) ? long(rl.rlim_cur) : 65536;
  if (limit > 65536) limit = 65536;
  for (int fd = 3; fd < limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Moves a descriptor to 3 or above so that placing the standard streams cannot overwrite it.
int lift(int fd) {
  if (fd >= 3) return fd;
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

}  // namespace

namespace detail {

using files::Fd;

SteadyClock::time_point deadline_after(double seconds) {
  constexpr double kLongest = 100.0 * 365 * 24 * 3600;
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                  std::chrono::duration<double>(std::min(std::max(seconds, 0.0), kLongest)));
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

bool make_pipe(Fd& read_end, Fd& write_end, int* err) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *err = errno;
    return false;
  }
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return true;
}

Fd open_dev_null(int* err) {
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) *err = errno;
  return Fd(fd);
}

ExecPlan make_plan(const std::vector<std::string>& argv, const fs::path& cwd,
                   const std::optional<Environment>& env) {
  ExecPlan plan;
  plan.argv_store = argv;
  for (auto& a : plan.argv_store) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  if (env) {
    plan.own_env = true;
    for (const auto& [k, v] : *env) plan.env_store.push_back(k + "=" + v);
    for (auto& e : plan.env_store) plan.envp.push_back(e.data());
    plan.envp.push_back(nullptr);
  }
  const std::string& name = argv.front();
  if (name.find('/') != std::string::npos) {
    plan.candidates.push_back(name);
  } else {
    for (const auto& dir : text::split(path_of(env), ':'))
      plan.candidates.push_back(dir.empty() ? name : dir + "/" + name);
  }
  plan.cwd = cwd.string();
  return plan;
}

void write_report(int fd, int stage, int value) {
  Report r{stage, value};
  while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void exec_child(const ExecPlan& plan, StdStreams s, int report_fd, bool new_group) {
  report_fd = lift(report_fd);
  if (report_fd < 0) ::_exit(127);
  int in = lift(s.in), out = lift(s.out), err = lift(s.err);
  if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
    write_report(report_fd, kStageSetup, errno);
    ::_exit(127);
  }
  if (new_group) ::setpgid(0, 0);
  cloexec_above_stderr();

  // Handlers of ours make no sense in the new program, and an ignored SIGPIPE (the server ignores
  // it) would otherwise be inherited by the exec.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) != 0) continue;
    bool ours = sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
    if (ours || sig == SIGPIPE || sig == SIGXFSZ) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0) {
    write_report(report_fd, kStageChdir, errno);
    ::_exit(127);
  }
  char* const* envp = plan.own_env ? const_cast<char* const*>(plan.envp.data()) : environ;
  int last = ENOENT;
  bool denied = false;
  for (const auto& candidate : plan.candidates) {
    ::execve(candidate.c_str(), plan.argv.data(), envp);
    last = errno;
    if (last == EACCES) {
      denied = true;
      continue;
    }
    if (last == ENOENT || last == ENOTDIR || last == ESTALE || last == ENODEV || last == ETIMEDOUT) continue;
    break;
  }
  write_report(report_fd, kStageExec, denied && (last == ENOENT || last == ENOTDIR) ? EACCES : last);
  ::_exit(127);
}

std::string start_error_text(const Report& r, const ExecPlan& plan) {
  switch (r.stage) {
    case kStageChdir:
      return "cannot change to folder " + plan.cwd + ": " + errno_text(r.value);
    case kStageExec:
      return "cannot start " + plan.argv_store.front() + ": " + errno_text(r.value);
    case kStageFork:
      return "cannot create process: " + errno_text(r.value);
    default:
      return "cannot prepare process: " + errno_text(r.value);
  }
}

std::vector<Report> read_reports(int fd) {
  std::vector<Report> out;
  Report r;
  std::size_t have = 0;
  for (;;) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&r) + have, sizeof r - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    if (have == sizeof r) {
      out.push_back(r);
      have = 0;
    }
  }
  return out;
}

pid_t wait_blocking(pid_t pid, int* status) {
  pid_t r;
  do {
    r = ::waitpid(pid, status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

pid_t fork_exec(const ExecPlan& plan, StdStreams s, bool new_group, std::string* error) {
  Fd rep_r, rep_w;
  int err = 0;
  if (!make_pipe(rep_r, rep_w, &err)) {
    *error = "cannot create process: " + errno_text(err);
    return -1;
  }
  pid_t pid;
  {
    SignalsBlocked blocked;
    pid = ::fork();
    if (pid == 0) exec_child(plan, s, rep_w.get(), new_group);
    err = errno;
  }
  if (pid < 0) {
    *error = "cannot create process: " + errno_text(err);
    return -1;
  }
  // Set from both sides so that the group exists before either side relies on it.
  if (new_group) ::setpgid(pid, pid);
  rep_w.reset();
  auto reports = read_reports(rep_r.get());
  if (!reports.empty()) {
    int status;
    wait_blocking(pid, &status);
    *error = start_error_text(reports.front(), plan);
    return -1;
  }
  return pid;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace detail

Environment current_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view item(*e);
    auto eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
  }
  return env;
}

std::string env_value(const Environment& env, const std::string& name) {
  const auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

fs::path program_folder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path();
  fs::path resolved = fs::weakly_canonical(exe, ec);
  return (ec ? exe : resolved).parent_path();
}

std::optional<fs::path> find_on_path(const std::string& name, std::string_view path_list) {
  auto usable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (usable(name)) return fs::path(name);
    return std::nullopt;
  }
  for (const auto& dir : text::split(path_list, ':')) {
    std::string candidate = dir.empty() ? name : dir + "/" + name;
    if (usable(candidate)) return fs::path(candidate);
  }
  return std::nullopt;
}

std::optional<fs::path> find_on_path(const std::string& name) {
  return find_on_path(name, path_of(std::nullopt));
}

}  // namespace tavek::platform
