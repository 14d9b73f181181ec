#pragma once
// The built server program in a temporary program folder, started as a child whose console output
// the test reads, and stopped by a signal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json_text.h"
#include "server/security/install_key.h"
#include "server/security/secrets.h"
#include "server/store/db.h"
#include "server/store/schema.h"
#include "server/store/tenant_data.h"
#include "tests/support/earlier_installation.h"
#include "tests/support/ports.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace tavek::testing {

namespace fs = std::filesystem;

// A program folder holding the built server and a copy of the web pages, two levels below a private
// root (<root>/inst/TavekPro) that also holds the user's home and data folders. The search for
// earlier installations reaches two levels above a program folder; with this layout it stays
// inside the root and never meets another test's installation.
class ProgramFolder {
 public:
  ProgramFolder() {
    fs::create_directories(dir_);
    fs::path exe = dist_dir() / "TavekProServer";
    std::error_code ec;
    fs::create_hard_link(exe, dir_ / "TavekProServer", ec);
    if (ec) fs::copy_file(exe, dir_ / "TavekProServer");
    fs::copy(dist_dir() / "web", dir_ / "web", fs::copy_options::recursive);
    fs::create_directories(home());
  }
  const fs::path& path() const { return dir_; }
  fs::path operator/(const fs::path& p) const { return dir_ / p; }
  const fs::path& root() const { return root_.path(); }
  // Where installations lie: the program folder and its earlier siblings.
  fs::path installs() const { return root_ / "inst"; }
  fs::path home() const { return root_ / "home"; }
  fs::path local_app_data() const { return home() / "local"; }
  fs::path anchor_file() const { return local_app_data() / "TavekPro" / "production_data_anchor.json"; }

  // The environment of a start: nothing of the test's own but the sanitizer settings.
  std::map<std::string, std::string> environment(std::uint16_t port) const {
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", home().string()},
        {"XDG_DATA_HOME", (home() / "data").string()},
        {"XDG_CONFIG_HOME", (home() / "config").string()},
        {"LOCALAPPDATA", local_app_data().string()},
        {"TAVEK_PORT", std::to_string(port)},
        {"TAVEK_PBKDF2_ITERATIONS", "120000"},
    };
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TZ"}) {
      if (const char* v = std::getenv(name)) env[name] = v;
    }
    return env;
  }

  // Lays out an earlier installation beside the program folder (see lay_out_earlier_installation).
  fs::path add_earlier_installation(const EarlierInstallation& e = {}) const {
    return lay_out_earlier_installation(installs(), e);
  }

 private:
  files::TempDir root_{"tavek-program-"};
  fs::path dir_ = root_ / "inst" / "TavekPro";
};

// The console of a server that a test does not read while it runs: the pipes would fill with the
// access log of a long run (a line holds the whole request line) and stall the server. Standard
// output goes nowhere, standard error to a file the test reads afterwards.
struct DetachedConsole {
  fs::path errors;
};

class ServerProcess {
 public:
  ServerProcess(const ProgramFolder& folder, const std::map<std::string, std::string>& env,
                const std::optional<DetachedConsole>& detached = std::nullopt) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (detached) {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, detached->errors.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                       0600);
      out_eof_ = err_eof_ = true;
    } else {
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    }
    posix_spawn_file_actions_addchdir_np(&actions, folder.path().c_str());
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = (folder / "TavekProServer").string();
    char* argv[] = {exe.data(), nullptr};
    int rc = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (rc != 0) throw std::runtime_error("cannot start the server program");
  }
  ~ServerProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    ::close(out_fd_);
    ::close(err_fd_);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Reads the console until it holds `text` (true) or the program ends or time runs out (false).
  bool wait_for_output(const std::string& text, int timeout_ms = 60000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out_.find(text) == std::string::npos) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !pump(static_cast<int>(left.count()))) return false;
    }
    return true;
  }
  // The exit status (negative: the signal that ended it); none when it is still running.
  std::optional<int> wait_exit(int timeout_ms = 60000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!status_) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (!pump(static_cast<int>(std::min<long>(left.count(), 200)))) {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        } else {
          ::usleep(20000);
        }
      }
    }
    return status_;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Reads what is available; false once both streams have ended.
  bool pump(int timeout_ms) {
    pollfd fds[2] = {{out_eof_ ? -1 : out_fd_, POLLIN, 0}, {err_eof_ ? -1 : err_fd_, POLLIN, 0}};
    if (out_eof_ && err_eof_) return false;
    if (::poll(fds, 2, timeout_ms) <= 0) return true;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      } else {
        (i == 0 ? out_eof_ : err_eof_) = true;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool out_eof_ = false;
  bool err_eof_ = false;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

}  // namespace tavek::testing
