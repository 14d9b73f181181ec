#pragma once
// The launcher's world for the tests that run it: a private network namespace (the fixed ports are
// the test's own), a program folder with the built programs, and a way to see what the servers it
// left behind received.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "platform/process.h"
#include "tests/support/private_network.h"
#include "tests/support/test_support.h"

namespace tavek::testing {

namespace fs = std::filesystem;

// The environment of a process as /proc shows it.
inline std::map<std::string, std::string> environ_of(pid_t pid) {
  std::map<std::string, std::string> out;
  auto raw = files::read("/proc/" + std::to_string(pid) + "/environ");
  if (!raw) return out;
  std::istringstream in(*raw);
  std::string item;
  while (std::getline(in, item, '\0')) {
    auto eq = item.find('=');
    if (eq != std::string::npos) out[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return out;
}

inline std::string fd_target(pid_t pid, int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

// Live processes among our descendants running this program file.
inline std::vector<pid_t> running(const fs::path& exe) {
  std::vector<pid_t> out;
  for (pid_t p : platform::descendant_pids(::getpid())) {
    std::error_code ec;
    if (p != ::getpid() && fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec) == exe)
      out.push_back(p);
  }
  return out;
}

// Ends a process by force and returns once it has ended: reaped when it is ours, else gone or a
// zombie. Only then are its files and ports closed; a process whose /proc/<pid>/exe has vanished
// may still be closing them.
inline void end_process(pid_t pid) {
  ::kill(pid, SIGKILL);
  if (::waitpid(pid, nullptr, 0) == pid) return;
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  for (int i = 0; i < 6000; ++i) {
    const auto text = files::read(stat);
    const auto close = text ? text->rfind(')') : std::string::npos;
    if (!text || close == std::string::npos || text->substr(close + 2, 1) == "Z") return;
    ::usleep(10000);
  }
}

// A fixture that enters a private network and ends every process the test left behind.
class PrivateNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!entered_ && !enter_private_network(&why)) GTEST_SKIP() << "no private network namespace: " << why;
    entered_ = true;
  }
  void TearDown() override { end_descendants(); }
  static inline bool entered_ = false;
};

// A program folder holding the built launcher and server and the web pages; its name has a blank.
// It lies two levels below the private root, so the server's search for earlier installations,
// which reaches two levels up, never meets another test's installation.
class LauncherFolder {
 public:
  LauncherFolder() {
    fs::create_directories(base_);
    for (const char* name : {"TavekPro", "TavekProServer"}) link_program(name);
    fs::copy(dist_dir() / "web", base_ / "web", fs::copy_options::recursive);
    fs::create_directories(root_ / "home");
  }
  void link_program(const std::string& name, const std::string& as = "") {
    std::error_code ec;
    const fs::path to = base_ / (as.empty() ? name : as);
    fs::create_hard_link(dist_dir() / name, to, ec);
    if (ec) fs::copy_file(dist_dir() / name, to);
  }
  const fs::path& base() const { return base_; }
  const fs::path& root() const { return root_.path(); }
  fs::path operator/(const fs::path& p) const { return base_ / p; }
  std::optional<std::string> read(const fs::path& name) const { return files::read(base_ / name); }

 private:
  files::TempDir root_{"tavek-launcher-"};
  fs::path base_ = root_ / "inst" / "Tavek Pro";
};

}  // namespace tavek::testing
