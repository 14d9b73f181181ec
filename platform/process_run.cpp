#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <string>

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

// The pipes of one run. The child's ends (and /dev/null, standing in for an input not given) are
// closed here once the child holds them.
struct RunPipes {
  Fd null_fd, in_r, in_w, out_r, out_w, err_r, err_w;

  // False with the reason in *err when one of them cannot be opened.
  bool open(const RunOptions& options, int* err) {
    null_fd = detail::open_dev_null(err);
    bool ok = null_fd.valid() && detail::make_pipe(out_r, out_w, err);
    if (ok && !options.stdin_data.empty()) ok = detail::make_pipe(in_r, in_w, err);
    if (ok && !options.merge_output) ok = detail::make_pipe(err_r, err_w, err);
    return ok;
  }

  detail::StdStreams child_streams(const RunOptions& options) const {
    return {in_r.valid() ? in_r.get() : null_fd.get(), out_w.get(),
            options.merge_output ? out_w.get() : err_w.get()};
  }

  void close_child_ends() {
    in_r.reset();
    out_w.reset();
    err_w.reset();
    null_fd.reset();
  }
};

// The parent's side of a started run: feeds standard input, reads both outputs and watches for the
// child's end, every end non-blocking so that a read or write never stalls the loop that keeps the
// other pipes moving.
class Exchange {
 public:
  Exchange(const RunOptions& options, RunPipes& pipes, RunResult& result, pid_t pid, ReapGuard& guard)
      : options_(options),
        pipes_(pipes),
        result_(result),
        pid_(pid),
        guard_(guard),
        pidfd_(detail::open_pidfd(pid)) {
    for (Fd* fd : {&pipes_.in_w, &pipes_.out_r, &pipes_.err_r})
      if (fd->valid()) set_nonblocking(fd->get());
    deadline_ = detail::deadline_after(options.timeout_seconds);
    buf_.assign(65536, '\0');
  }

  // Runs until both outputs have ended and the child is reaped, the time-out comes or polling fails;
  // in the last two cases the child's whole group is killed. Returns the child's wait status.
  int wait_status() {
    serve();
    end_child();
    return status_;
  }

 private:
  struct Polled {
    pollfd fds[4];
    int count = 0;
    int in = -1, out = -1, err = -1, pid = -1;
  };

  void serve() {
    while (pipes_.out_r.valid() || pipes_.err_r.valid() || pipes_.in_w.valid() || !reaped_) {
      Polled p = polled();
      const std::optional<int> wait_ms = next_wait_ms();
      if (!wait_ms) {
        result_.timed_out = true;
        return;
      }
      int n = ::poll(p.fds, static_cast<nfds_t>(p.count), *wait_ms);
      if (n < 0 && errno != EINTR) {
        abandoned_ = true;
        return;
      }
      if (n > 0) {
        if (p.in >= 0 && p.fds[p.in].revents) feed_input(p.fds[p.in].revents);
        if (p.out >= 0 && p.fds[p.out].revents) drain(pipes_.out_r, result_.out);
        if (p.err >= 0 && p.fds[p.err].revents) drain(pipes_.err_r, result_.err);
      }
      if (!reaped_ && (!pidfd_.valid() || (p.pid >= 0 && n > 0 && p.fds[p.pid].revents))) try_reap();
    }
  }

  Polled polled() const {
    Polled p;
    if (pipes_.in_w.valid()) p.fds[p.in = p.count++] = {pipes_.in_w.get(), POLLOUT, 0};
    if (pipes_.out_r.valid()) p.fds[p.out = p.count++] = {pipes_.out_r.get(), POLLIN, 0};
    if (pipes_.err_r.valid()) p.fds[p.err = p.count++] = {pipes_.err_r.get(), POLLIN, 0};
    if (!reaped_ && pidfd_.valid()) p.fds[p.pid = p.count++] = {pidfd_.get(), POLLIN, 0};
    return p;
  }

  // How long the next poll may wait; none once the deadline has passed.
  std::optional<int> next_wait_ms() const {
    int wait_ms = -1;
    if (has_deadline_) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - SteadyClock::now()).count();
      if (left <= 0) return std::nullopt;
      wait_ms = static_cast<int>(std::min<long long>(left + 1, INT_MAX));
    }
    // Without a process descriptor the child's end is only seen by asking now and then.
    if (!reaped_ && !pidfd_.valid()) wait_ms = wait_ms < 0 ? 20 : std::min(wait_ms, 20);
    return wait_ms;
  }

  void feed_input(short revents) {
    Fd& in_w = pipes_.in_w;
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
      in_w.reset();
      return;
    }
    ssize_t w =
        ::write(in_w.get(), options_.stdin_data.data() + written_, options_.stdin_data.size() - written_);
    if (w > 0) written_ += static_cast<std::size_t>(w);
    if ((w < 0 && errno != EAGAIN && errno != EINTR) || written_ == options_.stdin_data.size()) in_w.reset();
  }

  void drain(Fd& fd, std::string& into) {
    for (;;) {
      ssize_t n = ::read(fd.get(), buf_.data(), buf_.size());
      if (n > 0) {
        const std::size_t room = options_.output_cap - std::min(options_.output_cap, into.size());
        if (static_cast<std::size_t>(n) > room) result_.output_cut = true;
        into.append(buf_.data(), std::min(room, static_cast<std::size_t>(n)));
        // A short read means the pipe is empty for now; go back to poll.
        if (static_cast<std::size_t>(n) < buf_.size()) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      fd.reset();  // end of file, or an error that ends reading alike
      return;
    }
  }

  void try_reap() {
    pid_t r;
    do {
      r = ::waitpid(pid_, &status_, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      reaped_ = true;
      guard_.release();
    }
  }

  void end_child() {
    if (result_.timed_out || abandoned_) {
      // The group id stays reserved while any member lives, even after the leader was reaped.
      ::kill(-pid_, SIGKILL);
      if (!reaped_) {
        ::kill(pid_, SIGKILL);
        detail::wait_blocking(pid_, &status_);
        reaped_ = true;
        guard_.release();
      }
    }
    if (!reaped_) {
      detail::wait_blocking(pid_, &status_);
      guard_.release();
    }
  }

  const RunOptions& options_;
  RunPipes& pipes_;
  RunResult& result_;
  const pid_t pid_;
  ReapGuard& guard_;
  Fd pidfd_;
  std::size_t written_ = 0;
  const bool has_deadline_ = options_.timeout_seconds > 0;
  SteadyClock::time_point deadline_;
  bool reaped_ = false;
  bool abandoned_ = false;
  int status_ = 0;
  std::string buf_;
};

}  // namespace

RunResult run(const RunOptions& options) {
  RunResult result;
  if (options.argv.empty() || options.argv.front().empty()) {
    result.start_error = "cannot start: empty command";
    return result;
  }
  const detail::ExecPlan plan = detail::make_plan(options.argv, options.cwd, options.env);

  int err = 0;
  RunPipes pipes;
  if (!pipes.open(options, &err)) {
    result.start_error = "cannot create process: " + detail::errno_text(err);
    return result;
  }

  std::optional<SigpipeBlocked> sigpipe;
  if (pipes.in_w.valid()) sigpipe.emplace();
  pid_t pid = detail::fork_exec(plan, pipes.child_streams(options), true, &result.start_error);
  if (pid < 0) return result;
  result.started = true;
  ReapGuard guard(pid);
  pipes.close_child_ends();

  Exchange exchange(options, pipes, result, pid, guard);
  const int status = exchange.wait_status();
  if (WIFSIGNALED(status)) {
    result.exit_code = -1;
    result.signal = WTERMSIG(status);
  } else {
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return result;
}

}  // namespace tavek::platform
