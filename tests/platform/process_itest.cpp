#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

namespace {

using namespace tavek;
using platform::RunOptions;
namespace fs = std::filesystem;

RunOptions cmd(std::vector<std::string> argv) {
  RunOptions o;
  o.argv = std::move(argv);
  return o;
}

RunOptions fed_with(std::vector<std::string> argv, std::string input) {
  RunOptions o = cmd(std::move(argv));
  o.stdin_data = std::move(input);
  return o;
}

platform::ChildOptions supervised(std::vector<std::string> argv) {
  platform::ChildOptions o;
  o.argv = std::move(argv);
  return o;
}

// Waits for something another process does (never for an expiry of ours); gives up after a bound
// far above what any machine needs.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A process counts as gone once it is no longer listed or only waits to be collected.
bool gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

std::map<std::string, std::string> parse_listing(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto sp = line.find(' ');
    if (line.rfind("fd ", 0) == 0) {
      auto sp2 = line.find(' ', 3);
      out["fd" + line.substr(3, sp2 - 3)] = line.substr(sp2 + 1);
    } else {
      out[line.substr(0, sp)] = line.substr(sp + 1);
    }
  }
  return out;
}

std::vector<std::string> fd_keys(const std::map<std::string, std::string>& listing) {
  std::vector<std::string> out;
  for (const auto& [k, v] : listing)
    if (k.rfind("fd", 0) == 0) out.push_back(k);
  return out;
}

// A descriptor without close-on-exec, as a careless library might leave open.
class LeakyFd {
 public:
  explicit LeakyFd(const fs::path& p) : fd_(::open(p.c_str(), O_CREAT | O_WRONLY, 0600)) {}
  ~LeakyFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

class ProcessTest : public ::testing::Test {
 protected:
  files::TempDir dir_{"tavek-process-"};
};

TEST_F(ProcessTest, CapturesSeparateOrMergedOutputAndExitStatus) {
  const std::vector<std::string> argv{"/bin/sh", "-c", "echo out; echo err >&2; echo more; exit 3"};
  auto separate = platform::run(cmd(argv));
  ASSERT_TRUE(separate.started) << separate.start_error;
  EXPECT_EQ(separate.out, "out\nmore\n");
  EXPECT_EQ(separate.err, "err\n");
  EXPECT_EQ(separate.exit_code, 3);
  EXPECT_EQ(separate.signal, 0);
  EXPECT_FALSE(separate.ok());

  auto merged_options = cmd(argv);
  merged_options.merge_output = true;
  auto merged = platform::run(merged_options);
  EXPECT_EQ(merged.out, "out\nerr\nmore\n");
  EXPECT_EQ(merged.err, "");

  auto killed = platform::run(cmd({"/bin/sh", "-c", "kill -TERM $$"}));
  EXPECT_TRUE(killed.started);
  EXPECT_EQ(killed.exit_code, -1);
  EXPECT_EQ(killed.signal, SIGTERM);
  EXPECT_FALSE(killed.timed_out);

  // A program that itself answers 127 has started: only a failed start is reported as one.
  auto own127 = platform::run(cmd({"/bin/sh", "-c", "exit 127"}));
  EXPECT_TRUE(own127.started);
  EXPECT_EQ(own127.exit_code, 127);
}

TEST_F(ProcessTest, TellsCouldNotStartApartFromFailure) {
  const auto plain = dir_ / "plain.txt";
  files::atomic_write(plain, "#!/bin/sh\necho hi\n", 0644);
  const auto no_interpreter = dir_ / "no-interpreter";
  files::atomic_write(no_interpreter, "echo should-not-run\n", 0755);
  struct Case {
    std::vector<std::string> argv;
    fs::path cwd;
    std::string error_part;
  };
  const Case cases[] = {
      {{"/nonexistent/tavek-program"}, {}, "No such file or directory"},
      {{"tavek-no-such-program-on-path"}, {}, "No such file or directory"},
      {{plain.string()}, {}, "Permission denied"},
      // No shell is ever asked to make sense of a file that is not a program.
      {{no_interpreter.string()}, {}, "Exec format error"},
      {{"/bin/echo", "x"}, dir_ / "missing-folder", "cannot change to folder"},
      {{}, {}, "empty command"},
  };
  for (const auto& c : cases) {
    auto options = cmd(c.argv);
    options.cwd = c.cwd;
    auto r = platform::run(options);
    EXPECT_FALSE(r.started) << c.error_part;
    EXPECT_NE(r.start_error.find(c.error_part), std::string::npos) << r.start_error;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ProcessTest, MovesLargeOutputAndInputWithoutDeadlock) {
  auto big = platform::run(
      cmd({"/bin/sh", "-c", "head -c 8388608 /dev/zero; head -c 4194304 /dev/zero >&2; echo end"}));
  ASSERT_TRUE(big.ok()) << big.start_error;
  EXPECT_EQ(big.out.size(), 8388608u + 4);
  EXPECT_EQ(big.err.size(), 4194304u);

  // Both directions at once: cat writes while it is still being fed.
  std::string input;
  for (int i = 0; input.size() < 6 * 1024 * 1024; ++i) input.push_back(static_cast<char>(i * 7));
  auto echoed = platform::run(fed_with({"/bin/cat"}, input));
  ASSERT_TRUE(echoed.ok());
  EXPECT_TRUE(echoed.out == input);
}

// A program that writes without end fills neither memory nor its pipe: the rest is read and dropped
// and the program runs to its own end.
TEST_F(ProcessTest, OutputBeyondTheCapIsReadAndDropped) {
  auto options = cmd({"/bin/sh", "-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; exit 4"});
  options.output_cap = 1000000;
  auto r = platform::run(options);
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, std::string(1000000, '\0'));
  EXPECT_EQ(r.err.size(), 1000000u);
  EXPECT_TRUE(r.output_cut);
  EXPECT_FALSE(platform::run(cmd({"/bin/echo", "short"})).output_cut);
}

TEST_F(ProcessTest, DeliversInputAndReplacesEnvironmentExactly) {
  auto fed = platform::run(fed_with({"/bin/cat"}, std::string("a\0b\nc", 5)));
  EXPECT_EQ(fed.out, std::string("a\0b\nc", 5));
  // Without input the child reads /dev/null, never our own standard input.
  EXPECT_EQ(platform::run(cmd({"/bin/cat"})).out, "");

  // The name is looked up on the child's PATH, not ours.
  auto env_options = cmd({"env"});
  env_options.env = platform::Environment{{"PATH", "/usr/bin:/bin"}, {"TAVEK_A", "1"}, {"B", "x y"}};
  auto env = platform::run(env_options);
  ASSERT_TRUE(env.ok()) << env.start_error;
  EXPECT_EQ(env.out, "B=x y\nPATH=/usr/bin:/bin\nTAVEK_A=1\n");

  ::setenv("TAVEK_PROCESS_TEST_MARK", "inherited", 1);
  auto inherit = platform::run(cmd({"/bin/sh", "-c", "printf %s \"$TAVEK_PROCESS_TEST_MARK\""}));
  ::unsetenv("TAVEK_PROCESS_TEST_MARK");
  EXPECT_EQ(inherit.out, "inherited");

  auto where_options = cmd({"/bin/sh", "-c", "pwd -P"});
  where_options.cwd = dir_.path();
  auto where = platform::run(where_options);
  EXPECT_EQ(where.out, fs::canonical(dir_.path()).string() + "\n");
}

TEST_F(ProcessTest, TimeOutKillsTheWholeGroup) {
  const auto pidfile = dir_ / "grandchild.pid";
  auto options =
      cmd({"/bin/sh", "-c", "echo begun; /bin/sleep 30 & echo $! > \"$1\"; wait", "sh", pidfile.string()});
  options.timeout_seconds = 1.0;
  auto r = platform::run(options);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.out, "begun\n");
  auto text = files::read(pidfile);
  ASSERT_TRUE(text && !text->empty());
  const pid_t grandchild = std::atoi(text->c_str());
  ASSERT_GT(grandchild, 1);
  EXPECT_TRUE(eventually([&] { return gone(grandchild); }));
}

TEST_F(ProcessTest, ChildrenInheritOnlyTheStandardStreams) {
  LeakyFd leak(dir_ / "leak");
  ASSERT_GE(leak.get(), 3);
  const auto listing_file = dir_ / "run.txt";
  auto r = platform::run(cmd({tavek::testing::fake_path("list_fds").string(), listing_file.string()}));
  ASSERT_TRUE(r.ok()) << r.start_error << r.err;
  auto listing = parse_listing(files::read(listing_file).value_or(""));
  EXPECT_EQ(fd_keys(listing), (std::vector<std::string>{"fd0", "fd1", "fd2"}));
  EXPECT_EQ(listing["fd0"], "/dev/null");
  // Its own process group, so that a time-out reaches everything it started.
  EXPECT_EQ(listing["pgid"], listing["pid"]);

  const auto detached_file = dir_ / "detached.txt";
  auto d = platform::spawn_detached({tavek::testing::fake_path("list_fds").string(), detached_file.string()},
                                    dir_.path());
  ASSERT_TRUE(d.started) << d.error;
  EXPECT_GT(d.pid, 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(detached_file); }));
  auto dl = parse_listing(files::read(detached_file).value_or(""));
  EXPECT_EQ(fd_keys(dl), (std::vector<std::string>{"fd0", "fd1", "fd2"}));
  for (const char* fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(dl[fd], "/dev/null") << fd;
  EXPECT_EQ(dl["pid"], std::to_string(d.pid));
  EXPECT_NE(dl["sid"], std::to_string(::getsid(0)));
  EXPECT_NE(dl["ppid"], std::to_string(::getpid()));

  auto failed = platform::spawn_detached({"/nonexistent/tavek-program"});
  EXPECT_FALSE(failed.started);
  EXPECT_NE(failed.error.find("No such file or directory"), std::string::npos) << failed.error;
  auto bad_cwd = platform::spawn_detached({"/bin/true"}, dir_ / "missing");
  EXPECT_FALSE(bad_cwd.started);
  EXPECT_NE(bad_cwd.error.find("cannot change to folder"), std::string::npos) << bad_cwd.error;
}

TEST_F(ProcessTest, DetachedProgramSurvivesKillTreeOfItsStarter) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    // The starter stands for the server: it launches the updater and keeps running.
    ::close(fds[0]);
    auto d = platform::spawn_detached({"/bin/sleep", "30"});
    pid_t pid = d.started ? d.pid : -1;
    if (::write(fds[1], &pid, sizeof pid) != sizeof pid) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  pid_t detached = -1;
  ASSERT_EQ(::read(fds[0], &detached, sizeof detached), static_cast<ssize_t>(sizeof detached));
  ::close(fds[0]);
  ASSERT_GT(detached, 1);

  EXPECT_EQ(platform::descendant_pids(starter).count(detached), 0u);
  EXPECT_GE(platform::kill_tree(starter), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(starter, &status, 0), starter);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(gone(detached));
  ::kill(detached, SIGKILL);
}

TEST_F(ProcessTest, KillTreeEndsEveryDescendantAndChecksTheProgram) {
  auto child = platform::Child::start(
      supervised({"/bin/sh", "-c", "/bin/sleep 30 & /bin/sh -c '/bin/sleep 30 & wait' & wait"}));
  ASSERT_TRUE(eventually([&] { return platform::descendant_pids(child.pid()).size() == 4; }));
  const auto tree = platform::descendant_pids(child.pid());

  // A recorded pid that now runs another program is left alone.
  EXPECT_EQ(platform::kill_tree(child.pid(), fs::path("/bin/tavek-not-this-program")), 0);
  EXPECT_EQ(child.poll(), std::nullopt);

  EXPECT_EQ(platform::kill_tree(child.pid(), fs::path("/bin/sh")), 4);
  EXPECT_EQ(child.wait(10), -SIGKILL);
  for (pid_t p : tree) EXPECT_TRUE(eventually([&] { return gone(p); })) << p;
  EXPECT_EQ(platform::kill_tree(child.pid()), 0);
}

TEST_F(ProcessTest, TreeOfNoProcessAnUnusedIdAndAnEndedParent) {
  EXPECT_TRUE(platform::descendant_pids(0).empty());
  pid_t unused = 4194000;
  while (fs::exists("/proc/" + std::to_string(unused))) --unused;
  EXPECT_EQ(platform::descendant_pids(unused), std::set<pid_t>{unused});

  // The middle process ends at once; its child goes to init (or the nearest subreaper), so the
  // root's tree no longer reaches it.
  const fs::path pid_file = dir_ / "grandchild.pid";
  auto root = platform::Child::start(supervised(
      {"/bin/sh", "-c", "/bin/sh -c '/bin/sleep 30 & echo $! > \"$1\"' middle \"$0\"; exec /bin/sleep 30",
       pid_file.string()}));
  ASSERT_TRUE(eventually([&] { return files::read(pid_file).value_or("").find('\n') != std::string::npos; }));
  const pid_t grandchild = std::stoi(*files::read(pid_file));
  EXPECT_FALSE(gone(grandchild));
  ASSERT_TRUE(eventually([&] { return platform::descendant_pids(root.pid()).size() == 1; }));
  EXPECT_EQ(platform::descendant_pids(root.pid()).count(grandchild), 0u);
  ::kill(grandchild, SIGKILL);
  root.kill();
  root.wait(10);
}

TEST_F(ProcessTest, SupervisedChildLogsStandardErrorAndStops) {
  const auto log = dir_ / "error.log";
  for (int i = 0; i < 2; ++i) {
    auto options = supervised({"/bin/sh", "-c", "echo to-log >&2; echo not-logged; exit 4"});
    options.stderr_log = log;
    auto c = platform::Child::start(options);
    EXPECT_GT(c.pid(), 0);
    EXPECT_EQ(c.wait(30), 4);
    EXPECT_EQ(c.poll(), 4);
  }
  EXPECT_EQ(files::read(log), "to-log\nto-log\n");

  auto polite_options = supervised({"/bin/sleep", "30"});
  polite_options.new_process_group = true;
  auto polite = platform::Child::start(polite_options);
  EXPECT_EQ(polite.poll(), std::nullopt);
  EXPECT_EQ(::getpgid(polite.pid()), polite.pid());
  polite.terminate();
  EXPECT_EQ(polite.wait(30), -SIGTERM);

  const auto ready = dir_ / "ready";
  auto stubborn = platform::Child::start(
      supervised({"/bin/sh", "-c", "trap '' TERM; : > \"$1\"; exec /bin/sleep 30", "sh", ready.string()}));
  ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
  stubborn.terminate();
  EXPECT_EQ(stubborn.wait(0.2), std::nullopt);
  stubborn.kill();
  EXPECT_EQ(stubborn.wait(30), -SIGKILL);
  stubborn.kill();  // reaped: nothing is sent to a pid that may belong to someone else now

  EXPECT_THROW(platform::Child::start(supervised({"/nonexistent/tavek-program"})), platform::ProcessError);
  auto no_log = supervised({"/bin/true"});
  no_log.stderr_log = dir_ / "missing" / "log";
  EXPECT_THROW(platform::Child::start(no_log), platform::ProcessError);
}

TEST_F(ProcessTest, FindsProgramsOnASearchList) {
  const auto bin = dir_ / "bin";
  fs::create_directories(bin / "folder");
  files::atomic_write(bin / "tool", "#!/bin/sh\n", 0755);
  files::atomic_write(bin / "plain", "#!/bin/sh\n", 0644);
  const std::string list = "/nonexistent::" + bin.string();
  EXPECT_EQ(platform::find_on_path("tool", list), bin / "tool");
  EXPECT_EQ(platform::find_on_path("plain", list), std::nullopt);
  EXPECT_EQ(platform::find_on_path("folder", list), std::nullopt);
  EXPECT_EQ(platform::find_on_path((bin / "tool").string(), ""), bin / "tool");
  EXPECT_EQ(platform::find_on_path("", list), std::nullopt);
  EXPECT_TRUE(platform::find_on_path("sh").has_value());
}

}  // namespace
