#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>

#include "platform/process.h"
#include "platform/process_detail.h"

namespace tavek::platform {

using detail::SteadyClock;
using files::Fd;

Child Child::start(const ChildOptions& options) {
  if (options.argv.empty() || options.argv.front().empty()) throw ProcessError("cannot start: empty command");
  const detail::ExecPlan plan = detail::make_plan(options.argv, options.cwd, options.env);
  int err = 0;
  Fd null_fd = detail::open_dev_null(&err);
  if (!null_fd.valid()) throw ProcessError("cannot open /dev/null: " + detail::errno_text(err));
  Fd log_fd;
  if (!options.stderr_log.empty()) {
    log_fd = Fd(::open(options.stderr_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!log_fd.valid())
      throw ProcessError("cannot open " + options.stderr_log.string() + ": " + detail::errno_text(errno));
  }
  detail::StdStreams streams{null_fd.get(), null_fd.get(), log_fd.valid() ? log_fd.get() : null_fd.get()};
  std::string error;
  pid_t pid = detail::fork_exec(plan, streams, options.new_process_group, &error);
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
  if (r == pid_) status_ = detail::decode_status(status);
  return status_;
}

std::optional<int> Child::wait(double timeout_seconds) {
  if (status_ || pid_ <= 0) return status_;
  if (timeout_seconds < 0) {
    int status;
    if (detail::wait_blocking(pid_, &status) == pid_) status_ = detail::decode_status(status);
    return status_;
  }
  const auto deadline = detail::deadline_after(timeout_seconds);
  Fd pidfd(detail::open_pidfd(pid_));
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

}  // namespace tavek::platform
