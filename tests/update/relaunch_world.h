#pragma once
// A program folder on the launcher's fixed ports: the test enters a private network namespace
// before any member (the update service included) opens a socket, so ports 8765-8790 are its own.
// The stand-in server runs as BASE/TavekProServer and the stand-in launcher as BASE/TavekPro.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/json_text.h"
#include "platform/process.h"
#include "tests/support/ports.h"
#include "tests/support/private_network.h"
#include "tests/support/test_support.h"
#include "tests/update/update_world.h"

namespace tavek::update::testing {

namespace fs = std::filesystem;

// Entered once per test program, before the fixture's members exist.
class PrivatePorts {
 protected:
  PrivatePorts() {
    static const bool entered = tavek::testing::enter_private_network(&why_);
    entered_ = entered;
  }
  bool entered_ = false;
  static inline std::string why_;
};

// Waits until the stand-in launcher's log shows n ended runs ("ok ..." or "failed ..."): the updater
// does not wait for the launcher it starts.
inline bool launcher_runs_end(const fs::path& log, int n, double seconds = 60) {
  for (int i = 0; i < seconds * 100; ++i) {
    int ended = 0;
    std::istringstream in(files::read(log).value_or(""));
    for (std::string line; std::getline(in, line);)
      ended += line.rfind("ok ", 0) == 0 || line.rfind("failed", 0) == 0;
    if (ended >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A port that listens and never answers: whether anything connected is read afterwards.
class SilentPort {
 public:
  explicit SilentPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0;
  }
  ~SilentPort() { ::close(fd_); }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  bool bound() const { return bound_; }
  // Connections made since the last call.
  int connections() {
    int n = 0;
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) ::close(c);
    return n;
  }

 private:
  int fd_;
  bool bound_ = false;
};

struct FakeHealth {
  std::string version = "1.1.0";
  std::string build = "RC2.11.16";
  std::string status = "200";
  std::optional<std::string> body;  // the whole answer body instead
};

class RelaunchWorld : public PrivatePorts, public UpdateWorld {
 protected:
  void SetUp() override {
    if (!entered_) GTEST_SKIP() << "no private network namespace: " << why_;
    UpdateWorld::SetUp();
    configure(service.url(), [](UpdateConfig& c) { c.stop_pause_ms = 100; });
    fs::copy_file(tavek::testing::fake_path("fake_server"), dir / "TavekProServer");
    fs::copy_file(tavek::testing::fake_path("fake_launcher"), dir / "TavekPro");
    ::setenv("TAVEK_FAKE_LAUNCHER_LOG", launcher_log().c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : {"TAVEK_FAKE_LAUNCHER_LOG", "TAVEK_FAKE_VERSION", "TAVEK_FAKE_BUILD"})
      ::unsetenv(name);
    tavek::testing::end_descendants();
  }

  // Starts BASE/TavekProServer on the port and waits until it listens.
  void serve_health(int port, const FakeHealth& h) {
    platform::Environment env = platform::current_environment();
    env["TAVEK_PORT"] = std::to_string(port);
    env["TAVEK_FAKE_VERSION"] = h.version;
    env["TAVEK_FAKE_BUILD"] = h.build;
    env["TAVEK_FAKE_HEALTH_STATUS"] = h.status;
    if (h.body) env["TAVEK_FAKE_HEALTH_BODY"] = *h.body;
    const auto s = platform::spawn_detached({(dir / "TavekProServer").string()}, dir.path(), env);
    ASSERT_TRUE(s.started) << s.error;
    for (int i = 0; i < 500 && !tavek::testing::port_open(static_cast<std::uint16_t>(port)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(tavek::testing::port_open(static_cast<std::uint16_t>(port)));
  }

  void runtime(const Json& r) { files::write_in_place(dir / ".tavek_runtime.json", json::indented(r)); }
  Json runtime() const { return json::parse(files::read(dir / ".tavek_runtime.json").value_or("{}")); }

  // Runs the stand-in launcher as a person would; the server it leaves running reports this release.
  void launch(const std::string& version = "1.1.0", const std::string& build = "RC2.11.16") {
    platform::Environment env = platform::current_environment();
    env["TAVEK_FAKE_VERSION"] = version;
    env["TAVEK_FAKE_BUILD"] = build;
    const auto r = platform::run({{(dir / "TavekPro").string()}, dir.path(), env, 60, false, ""});
    ASSERT_TRUE(r.ok()) << r.start_error << launcher_text();
  }
  fs::path launcher_log() const { return dir / "launcher.log"; }
  std::string launcher_text() const { return files::read(launcher_log()).value_or(""); }
  bool launcher_runs_end(int n) const { return testing::launcher_runs_end(launcher_log(), n); }
  int launcher_starts() const {
    int n = 0;
    std::istringstream in(launcher_text());
    for (std::string line; std::getline(in, line);) n += line == "start";
    return n;
  }
};

}  // namespace tavek::update::testing
