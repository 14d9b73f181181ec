#pragma once
// Starting and stopping other programs. Every start takes an argument vector: no shell is ever
// involved, so no text of ours or of a user is ever interpreted as a command line. The program is
// looked up like execvp does (a name without "/" is searched on PATH, the child's PATH when an
// environment is given), but a file that is not a binary or a "#!" script is refused rather than
// handed to /bin/sh. Children never inherit our descriptors above 2, and start with default
// handling of SIGPIPE and an empty signal mask whatever the server has set for itself.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavek::platform {

using Environment = std::map<std::string, std::string>;

// The current process environment as a map, for callers that start from it and change a few names.
Environment current_environment();

// One variable of an environment, "" when it is unset (an empty value and an unset one read alike).
std::string env_value(const Environment& env, const std::string& name);

// The folder of the running program: that of /proc/self/exe, links resolved, or the current folder
// when the link cannot be read. Every program finds its installation there.
std::filesystem::path program_folder();

// Where a program name is found on a ":"-separated search list (an empty entry is the current folder);
// a name holding "/" is returned as it is when it names an executable file.
std::optional<std::filesystem::path> find_on_path(const std::string& name, std::string_view path_list);
// The same on this process's PATH.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

// ---- Run to completion, output captured -------------------------------------------------------

struct RunOptions {
  std::vector<std::string> argv;
  std::filesystem::path cwd;       // empty: ours
  std::optional<Environment> env;  // nullopt: ours; else exactly these variables
  double timeout_seconds = 0;      // <= 0: none
  bool merge_output = false;       // standard error into `out`, in the order written
  std::string stdin_data;          // empty: standard input is /dev/null
  // Bytes kept of each output stream; what a program writes beyond them is read and dropped, so it
  // is never held up and never fills memory.
  std::size_t output_cap = 16 * 1024 * 1024;
};

struct RunResult {
  // False when the program could not be started at all (not found, not executable, bad folder);
  // start_error then says why and nothing below is meaningful.
  bool started = false;
  std::string start_error;
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;      // the signal that ended it, else 0
  bool timed_out = false;
  std::string out;
  std::string err;          // empty when merged
  bool output_cut = false;  // a stream ran past output_cap

  bool ok() const { return started && !timed_out && exit_code == 0; }
};

// Runs the program in a process group of its own and waits for it. Output is read until every
// holder of the pipes has closed them, so a background process left behind holding them keeps the
// call waiting until it ends or the time-out comes; on time-out the whole group is killed
// (SIGKILL) and reaped. Never throws for a program that fails; throws only std::bad_alloc.
RunResult run(const RunOptions& options);

// ---- Start and leave running ------------------------------------------------------------------

struct SpawnResult {
  bool started = false;
  pid_t pid = -1;  // the started program's own id
  std::string error;
};

// Starts a program that outlives its starter: a new session (and so a new process group) whose
// leader is not our child, standard streams on /dev/null, nothing else inherited. Its parent is
// init (or the nearest subreaper), so it is no descendant of ours and a kill_tree of this process
// leaves it alone. Returns once the program has been started or has failed to start.
SpawnResult spawn_detached(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {},
                           const std::optional<Environment>& env = std::nullopt);

// ---- A child the caller supervises ------------------------------------------------------------

struct ChildOptions {
  std::vector<std::string> argv;
  std::filesystem::path cwd;
  std::optional<Environment> env;
  // Standard error is appended to this file (created 0644 when missing); empty: /dev/null.
  // Standard input and output are always /dev/null.
  std::filesystem::path stderr_log;
  bool new_process_group = false;
};

class ProcessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Child {
 public:
  // Throws ProcessError when the log cannot be opened or the program cannot be started.
  static Child start(const ChildOptions& options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Leaves a running child running; reaps one that has already ended.
  ~Child();

  pid_t pid() const { return pid_; }
  // The exit status once ended (negative: the signal that ended it), without blocking.
  std::optional<int> poll();
  // Waits at most timeout_seconds (negative: without limit).
  std::optional<int> wait(double timeout_seconds);
  // SIGTERM / SIGKILL to the child itself; nothing once it has been reaped.
  void terminate();
  void kill();

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  bool send(int sig);

  pid_t pid_ = -1;
  std::optional<int> status_;
};

// ---- Process trees ----------------------------------------------------------------------------

// The root and every live process descending from it through parent links, read from /proc at the
// moment of the call. The root is always in the set (root > 0); ended (zombie) processes are not
// followed.
std::set<pid_t> descendant_pids(pid_t root);

// Kills the process and all its descendants by force. When expected_exe is given, nothing is done
// unless /proc/<pid>/exe names that file (a recorded pid may since belong to another program).
// The tree is first frozen (SIGSTOP, repeated until no new member appears) so that no member can
// start a new process between the walk and the kill. This process itself is never signalled.
// Returns how many processes were killed.
int kill_tree(pid_t pid, const std::optional<std::filesystem::path>& expected_exe = std::nullopt);

// ---- Open files ------------------------------------------------------------------------------

// The processes that hold any of these files open at the moment of the call, this process
// included, found by walking /proc/*/fd and comparing device and inode (so another name of the
// same file counts too). Paths that do not exist are skipped, and so are processes whose
// descriptors may not be read. A file that is only mapped, with its descriptor closed, is not seen.
std::set<pid_t> pids_holding_open(const std::vector<std::filesystem::path>& paths);

// The live processes whose program is one of these files (compared by device and inode through
// /proc/<pid>/exe), this process included. Ended processes waiting to be collected are not seen.
std::set<pid_t> pids_executing(const std::vector<std::filesystem::path>& paths);

}  // namespace tavek::platform
