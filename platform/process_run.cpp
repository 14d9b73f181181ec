#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "platform/process.h"
#include "platform/process_detail.h"

namespace tavek::platform {

namespace {

using detail::SteadyClock;
using files::Fd;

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
      detail::wait_blocking(pid_, &status);
    }
  }
  void release() { pid_ = -1; }

 private:
  pid_t pid_;
};

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

RunResult run(const RunOptions& options) {
  RunResult result;
  if (options.argv.empty() || options.argv.front().empty()) {
    result.start_error = "cannot start: empty command";
    return result;
  }
  const detail::ExecPlan plan = detail::make_plan(options.argv, options.cwd, options.env);

  int err = 0;
  Fd null_fd = detail::open_dev_null(&err);
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  bool ok = null_fd.valid() && detail::make_pipe(out_r, out_w, &err);
  if (ok && !options.stdin_data.empty()) ok = detail::make_pipe(in_r, in_w, &err);
  if (ok && !options.merge_output) ok = detail::make_pipe(err_r, err_w, &err);
  if (!ok) {
    result.start_error = "cannot create process: " + detail::errno_text(err);
    return result;
  }
  detail::StdStreams streams{in_r.valid() ? in_r.get() : null_fd.get(), out_w.get(),
                             options.merge_output ? out_w.get() : err_w.get()};

  std::optional<SigpipeBlocked> sigpipe;
  if (in_w.valid()) sigpipe.emplace();
  pid_t pid = detail::fork_exec(plan, streams, true, &result.start_error);
  if (pid < 0) return result;
  result.started = true;
  ReapGuard guard(pid);
  in_r.reset();
  out_w.reset();
  err_w.reset();
  null_fd.reset();

  Fd pidfd(detail::open_pidfd(pid));
  // Non-blocking ends: a read or write never stalls the loop that keeps the other pipes moving.
  for (Fd* fd : {&in_w, &out_r, &err_r})
    if (fd->valid()) set_nonblocking(fd->get());
  std::size_t written = 0;
  const bool has_deadline = options.timeout_seconds > 0;
  const auto deadline = detail::deadline_after(options.timeout_seconds);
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
      detail::wait_blocking(pid, &status);
      reaped = true;
      guard.release();
    }
  }
  if (!reaped) {
    detail::wait_blocking(pid, &status);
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

}  // namespace tavek::platform
