#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <system_error>

#include "base/files.h"

extern char** environ;

namespace tavek::platform {

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

// A time-out far in the future is as good as none and must not overflow the clock's arithmetic.
SteadyClock::time_point deadline_after(double seconds) {
  constexpr double kLongest = 100.0 * 365 * 24 * 3600;
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                  std::chrono::duration<double>(std::min(std::max(seconds, 0.0), kLongest)));
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

using files::Fd;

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

// Everything the child needs, built before fork: after fork in a threaded program only
// async-signal-safe calls are allowed, so no allocation happens in the child.
struct ExecPlan {
  std::vector<std::string> argv_store;
  std::vector<char*> argv;
  std::vector<std::string> env_store;
  std::vector<char*> envp;  // empty: our environment
  bool own_env = false;
  std::vector<std::string> candidates;  // execve attempts in order, as execvp would make them
  std::string cwd;
};

std::string path_of(const std::optional<Environment>& env) {
  if (env) {
    auto it = env->find("PATH");
    return it == env->end() ? std::string("/bin:/usr/bin") : it->second;
  }
  const char* p = std::getenv("PATH");
  return p ? std::string(p) : std::string("/bin:/usr/bin");
}

std::vector<std::string> split_path(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = list.find(':', start);
    out.emplace_back(
        list.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return out;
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
    for (const auto& dir : split_path(path_of(env)))
      plan.candidates.push_back(dir.empty() ? name : dir + "/" + name);
  }
  plan.cwd = cwd.string();
  return plan;
}

// Records sent from the child over the error pipe.
enum Stage : int { kStageSetup = 1, kStageChdir = 2, kStageExec = 3, kStageFork = 4, kStagePid = 5 };
struct Report {
  int stage;
  int value;  // errno, or the pid for kStagePid
};

void write_report(int fd, int stage, int value) {
  Report r{stage, value};
  while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
  }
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

struct StdStreams {
  int in, out, err;
};

// Runs in the forked child: never returns.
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

// Blocks every signal for the fork, so that none of our handlers runs in the child before it has
// reset them; restored in the parent right after.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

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

// Reads the child's start report: nothing before end of file means the exec succeeded.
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

// Forks and execs; on success returns the pid, else -1 with the reason in *error.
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

// SIGPIPE from writing to a child that stopped reading must not end this process; blocked for the
// calling thread while it feeds the child, and a SIGPIPE raised meanwhile is consumed.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
  }
  ~SigpipeBlocked() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        struct timespec zero {};
        while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

// Kills and reaps a started child if run() is left by an exception.
class ReapGuard {
 public:
  explicit ReapGuard(pid_t pid) : pid_(pid) {}
  ~ReapGuard() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int status;
      wait_blocking(pid_, &status);
    }
  }
  void release() { pid_ = -1; }

 private:
  pid_t pid_;
};

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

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
  for (const auto& dir : split_path(path_list)) {
    std::string candidate = dir.empty() ? name : dir + "/" + name;
    if (usable(candidate)) return fs::path(candidate);
  }
  return std::nullopt;
}

std::optional<fs::path> find_on_path(const std::string& name) {
  return find_on_path(name, path_of(std::nullopt));
}

RunResult run(const RunOptions& options) {
  RunResult result;
  if (options.argv.empty() || options.argv.front().empty()) {
    result.start_error = "cannot start: empty command";
    return result;
  }
  const ExecPlan plan = make_plan(options.argv, options.cwd, options.env);

  int err = 0;
  Fd null_fd = open_dev_null(&err);
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  bool ok = null_fd.valid() && make_pipe(out_r, out_w, &err);
  if (ok && !options.stdin_data.empty()) ok = make_pipe(in_r, in_w, &err);
  if (ok && !options.merge_output) ok = make_pipe(err_r, err_w, &err);
  if (!ok) {
    result.start_error = "cannot create process: " + errno_text(err);
    return result;
  }
  StdStreams streams{in_r.valid() ? in_r.get() : null_fd.get(), out_w.get(),
                     options.merge_output ? out_w.get() : err_w.get()};

  std::optional<SigpipeBlocked> sigpipe;
  if (in_w.valid()) sigpipe.emplace();
  pid_t pid = fork_exec(plan, streams, true, &result.start_error);
  if (pid < 0) return result;
  result.started = true;
  ReapGuard guard(pid);
  in_r.reset();
  out_w.reset();
  err_w.reset();
  null_fd.reset();

  Fd pidfd(open_pidfd(pid));
  // Non-blocking ends: a read or write never stalls the loop that keeps the other pipes moving.
  for (Fd* fd : {&in_w, &out_r, &err_r})
    if (fd->valid()) set_nonblocking(fd->get());
  std::size_t written = 0;
  const bool has_deadline = options.timeout_seconds > 0;
  const auto deadline = deadline_after(options.timeout_seconds);
  bool reaped = false;
  bool abandoned = false;
  int status = 0;
  std::string buf(65536, '\0');

  auto drain = [&](Fd& fd, std::string& into) {
    for (;;) {
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n > 0) {
        const std::size_t room = options.output_cap - std::min(options.output_cap, into.size());
        if (static_cast<std::size_t>(n) > room) result.output_cut = true;
        into.append(buf.data(), std::min(room, static_cast<std::size_t>(n)));
        // A short read means the pipe is empty for now; go back to poll.
        if (static_cast<std::size_t>(n) < buf.size()) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      fd.reset();  // end of file, or an error that ends reading alike
      return;
    }
  };

  while (out_r.valid() || err_r.valid() || in_w.valid() || !reaped) {
    pollfd fds[4];
    int nfds = 0;
    int i_in = -1, i_out = -1, i_err = -1, i_pid = -1;
    if (in_w.valid()) fds[i_in = nfds++] = {in_w.get(), POLLOUT, 0};
    if (out_r.valid()) fds[i_out = nfds++] = {out_r.get(), POLLIN, 0};
    if (err_r.valid()) fds[i_err = nfds++] = {err_r.get(), POLLIN, 0};
    if (!reaped && pidfd.valid()) fds[i_pid = nfds++] = {pidfd.get(), POLLIN, 0};

    int wait_ms = -1;
    if (has_deadline) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      if (left <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left + 1, INT_MAX));
    }
    // Without a process descriptor the child's end is only seen by asking now and then.
    if (!reaped && !pidfd.valid()) wait_ms = wait_ms < 0 ? 20 : std::min(wait_ms, 20);

    int n = ::poll(fds, static_cast<nfds_t>(nfds), wait_ms);
    if (n < 0 && errno != EINTR) {
      abandoned = true;
      break;
    }
    if (n > 0) {
      if (i_in >= 0 && fds[i_in].revents) {
        if (fds[i_in].revents & (POLLERR | POLLHUP | POLLNVAL)) {
          in_w.reset();
        } else {
          ssize_t w =
              ::write(in_w.get(), options.stdin_data.data() + written, options.stdin_data.size() - written);
          if (w > 0) written += static_cast<std::size_t>(w);
          if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == options.stdin_data.size())
            in_w.reset();
        }
      }
      if (i_out >= 0 && fds[i_out].revents) drain(out_r, result.out);
      if (i_err >= 0 && fds[i_err].revents) drain(err_r, result.err);
    }
    if (!reaped && (!pidfd.valid() || (i_pid >= 0 && n > 0 && fds[i_pid].revents))) {
      pid_t r;
      do {
        r = ::waitpid(pid, &status, WNOHANG);
      } while (r < 0 && errno == EINTR);
      if (r == pid || (r < 0 && errno == ECHILD)) {
        reaped = true;
        guard.release();
      }
    }
  }

  if (result.timed_out || abandoned) {
    // The group id stays reserved while any member lives, even after the leader was reaped.
    ::kill(-pid, SIGKILL);
    if (!reaped) {
      ::kill(pid, SIGKILL);
      wait_blocking(pid, &status);
      reaped = true;
      guard.release();
    }
  }
  if (!reaped) {
    wait_blocking(pid, &status);
    guard.release();
  }
  if (WIFSIGNALED(status)) {
    result.exit_code = -1;
    result.signal = WTERMSIG(status);
  } else {
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return result;
}

SpawnResult spawn_detached(const std::vector<std::string>& argv, const fs::path& cwd,
                           const std::optional<Environment>& env) {
  SpawnResult result;
  if (argv.empty() || argv.front().empty()) {
    result.error = "cannot start: empty command";
    return result;
  }
  const ExecPlan plan = make_plan(argv, cwd, env);
  int err = 0;
  Fd null_fd = open_dev_null(&err);
  Fd rep_r, rep_w;
  if (!null_fd.valid() || !make_pipe(rep_r, rep_w, &err)) {
    result.error = "cannot create process: " + errno_text(err);
    return result;
  }
  StdStreams streams{null_fd.get(), null_fd.get(), null_fd.get()};
  pid_t middle;
  {
    SignalsBlocked blocked;
    middle = ::fork();
    if (middle == 0) {
      // The intermediate process leads the new session and ends at once, so the program is
      // adopted by init and can never get a controlling terminal back.
      ::setsid();
      pid_t pid = ::fork();
      if (pid == 0) exec_child(plan, streams, rep_w.get(), false);
      if (pid < 0)
        write_report(rep_w.get(), kStageFork, errno);
      else
        write_report(rep_w.get(), kStagePid, pid);
      ::_exit(0);
    }
    err = errno;
  }
  if (middle < 0) {
    result.error = "cannot create process: " + errno_text(err);
    return result;
  }
  rep_w.reset();
  null_fd.reset();
  int status;
  wait_blocking(middle, &status);
  for (const auto& r : read_reports(rep_r.get())) {
    if (r.stage == kStagePid) {
      result.pid = r.value;
    } else if (result.error.empty()) {
      result.error = start_error_text(r, plan);
    }
  }
  result.started = result.error.empty() && result.pid > 0;
  if (!result.started) {
    result.pid = -1;
    if (result.error.empty()) result.error = "cannot create process: no process was started";
  }
  return result;
}

// ---- Child ------------------------------------------------------------------------------------

Child Child::start(const ChildOptions& options) {
  if (options.argv.empty() || options.argv.front().empty()) throw ProcessError("cannot start: empty command");
  const ExecPlan plan = make_plan(options.argv, options.cwd, options.env);
  int err = 0;
  Fd null_fd = open_dev_null(&err);
  if (!null_fd.valid()) throw ProcessError("cannot open /dev/null: " + errno_text(err));
  Fd log_fd;
  if (!options.stderr_log.empty()) {
    log_fd = Fd(::open(options.stderr_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!log_fd.valid())
      throw ProcessError("cannot open " + options.stderr_log.string() + ": " + errno_text(errno));
  }
  StdStreams streams{null_fd.get(), null_fd.get(), log_fd.valid() ? log_fd.get() : null_fd.get()};
  std::string error;
  pid_t pid = fork_exec(plan, streams, options.new_process_group, &error);
  if (pid < 0) throw ProcessError(error);
  return Child(pid);
}

Child::Child(Child&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !status_) poll();
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !status_) poll();
}

std::optional<int> Child::poll() {
  if (status_ || pid_ <= 0) return status_;
  int status;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) status_ = decode_status(status);
  return status_;
}

std::optional<int> Child::wait(double timeout_seconds) {
  if (status_ || pid_ <= 0) return status_;
  if (timeout_seconds < 0) {
    int status;
    if (wait_blocking(pid_, &status) == pid_) status_ = decode_status(status);
    return status_;
  }
  const auto deadline = deadline_after(timeout_seconds);
  Fd pidfd(open_pidfd(pid_));
  while (!poll()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) break;
    if (pidfd.valid()) {
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, INT_MAX)));
    } else {
      struct timespec ts {
        0, 10 * 1000 * 1000
      };
      ::nanosleep(&ts, nullptr);
    }
  }
  return status_;
}

bool Child::send(int sig) {
  // Until it is reaped the pid cannot pass to another process, so the signal reaches our child.
  if (pid_ <= 0 || poll()) return false;
  return ::kill(pid_, sig) == 0;
}

void Child::terminate() { send(SIGTERM); }

void Child::kill() { send(SIGKILL); }

// ---- Process trees ----------------------------------------------------------------------------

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

std::set<pid_t> pids_holding_open(const std::vector<fs::path>& paths) {
  std::vector<std::pair<dev_t, ino_t>> wanted;
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) wanted.emplace_back(st.st_dev, st.st_ino);
  }
  std::set<pid_t> holders;
  if (wanted.empty()) return holders;
  DIR* proc = ::opendir("/proc");
  if (!proc) return holders;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;  // ended meanwhile, or not ours to read
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      struct stat st {};
      // stat follows the descriptor's link to the open file itself, whatever name it was opened by.
      if (::fstatat(::dirfd(fds), f->d_name, &st, 0) != 0) continue;
      for (const auto& [dev, ino] : wanted) {
        if (st.st_dev == dev && st.st_ino == ino) holders.insert(static_cast<pid_t>(pid));
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return holders;
}

std::set<pid_t> pids_executing(const std::vector<fs::path>& paths) {
  std::vector<std::pair<dev_t, ino_t>> wanted;
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) wanted.emplace_back(st.st_dev, st.st_ino);
  }
  std::set<pid_t> found;
  if (wanted.empty()) return found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    struct stat st {};
    const std::string exe = std::string("/proc/") + e->d_name + "/exe";
    if (::stat(exe.c_str(), &st) != 0) continue;  // ended, a zombie, or not ours to read
    for (const auto& [dev, ino] : wanted) {
      if (st.st_dev == dev && st.st_ino == ino) found.insert(static_cast<pid_t>(pid));
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace tavek::platform
