#include <signal.h>
#include <unistd.h>

#include "platform/process.h"
#include "platform/process_detail.h"

namespace tavek::platform {

namespace fs = std::filesystem;

using files::Fd;

SpawnResult spawn_detached(const std::vector<std::string>& argv, const fs::path& cwd,
                           const std::optional<Environment>& env) {
  SpawnResult result;
  if (argv.empty() || argv.front().empty()) {
    result.error = "cannot start: empty command";
    return result;
  }
  const detail::ExecPlan plan = detail::make_plan(argv, cwd, env);
  int err = 0;
  Fd null_fd = detail::open_dev_null(&err);
  Fd rep_r, rep_w;
  if (!null_fd.valid() || !detail::make_pipe(rep_r, rep_w, &err)) {
    result.error = "cannot create process: " + detail::errno_text(err);
    return result;
  }
  detail::StdStreams streams{null_fd.get(), null_fd.get(), null_fd.get()};
  pid_t middle;
  {
    detail::SignalsBlocked blocked;
    middle = ::fork();
    if (middle == 0) {
      // The intermediate process leads the new session and ends at once, so the program is
      // adopted by init and can never get a controlling terminal back.
      ::setsid();
      pid_t pid = ::fork();
      if (pid == 0) detail::exec_child(plan, streams, rep_w.get(), false);
      if (pid < 0)
        detail::write_report(rep_w.get(), detail::kStageFork, errno);
      else
        detail::write_report(rep_w.get(), detail::kStagePid, pid);
      ::_exit(0);
    }
    err = errno;
  }
  if (middle < 0) {
    result.error = "cannot create process: " + detail::errno_text(err);
    return result;
  }
  rep_w.reset();
  null_fd.reset();
  int status;
  detail::wait_blocking(middle, &status);
  for (const auto& r : detail::read_reports(rep_r.get())) {
    if (r.stage == detail::kStagePid) {
      result.pid = r.value;
    } else if (result.error.empty()) {
      result.error = detail::start_error_text(r, plan);
    }
  }
  result.started = result.error.empty() && result.pid > 0;
  if (!result.started) {
    result.pid = -1;
    if (result.error.empty()) result.error = "cannot create process: no process was started";
  }
  return result;
}

}  // namespace tavek::platform
