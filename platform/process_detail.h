#pragma once
// Private to the platform library: the start that every way of running a program shares (run,
// spawn_detached, Child::start). The plan is made before fork, the child only places its streams,
// resets its signals and execs, and whatever fails on its side comes back over a report pipe, so
// that "could not start" is told apart from a program that started and failed.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "platform/process.h"

namespace tavek::platform::detail {

using SteadyClock = std::chrono::steady_clock;

// A time-out far in the future is as good as none and must not overflow the clock's arithmetic.
SteadyClock::time_point deadline_after(double seconds);

std::string errno_text(int err);

bool make_pipe(files::Fd& read_end, files::Fd& write_end, int* err);
files::Fd open_dev_null(int* err);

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

ExecPlan make_plan(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                   const std::optional<Environment>& env);

// Records sent from the child over the error pipe.
enum Stage : int { kStageSetup = 1, kStageChdir = 2, kStageExec = 3, kStageFork = 4, kStagePid = 5 };
struct Report {
  int stage;
  int value;  // errno, or the pid for kStagePid
};

void write_report(int fd, int stage, int value);
// Reads the child's start report: nothing before end of file means the exec succeeded.
std::vector<Report> read_reports(int fd);
std::string start_error_text(const Report& r, const ExecPlan& plan);

struct StdStreams {
  int in, out, err;
};

// Runs in the forked child: never returns.
[[noreturn]] void exec_child(const ExecPlan& plan, StdStreams s, int report_fd, bool new_group);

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

// Forks and execs; on success returns the pid, else -1 with the reason in *error.
pid_t fork_exec(const ExecPlan& plan, StdStreams s, bool new_group, std::string* error);

pid_t wait_blocking(pid_t pid, int* status);
// An exit status as Child reports it: the exit code, or the negated signal that ended it.
int decode_status(int status);
int open_pidfd(pid_t pid);

}  // namespace tavek::platform::detail
