// The server as a process: the port search on the fixed ports, the real server started with its
// settings and streams, and the stop of one that ignores the polite request.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/health.h"
#include "launcher/runtime_file.h"
#include "launcher/server_control.h"
#include "tests/launcher/launcher_world.h"

namespace tavek::launcher {
namespace {

using testing::LauncherFolder;

// A bound (and, when asked, listening) socket on the port, closed with the object.
class Held {
 public:
  Held(int port, const char* host = HOST, bool listening = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listening) {
      // A listener binds as the server does; the connections it leaves in TIME_WAIT inherit this.
      const int one = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host, &a.sin_addr);
    ok_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (!listening || ::listen(fd_, 4) == 0);
  }
  ~Held() { ::close(fd_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  bool ok() const { return ok_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class ServerControl : public testing::PrivateNetworkTest {};

TEST_F(ServerControl, TheFirstUnboundPortIsChosen) {
  EXPECT_EQ(choose_free_port(HOST), 8765);
  {
    Held bound(8765);
    Held listening(8766, HOST, true);
    ASSERT_TRUE(bound.ok() && listening.ok());
    EXPECT_FALSE(port_free(8765, HOST));
    EXPECT_EQ(choose_free_port(HOST), 8767);
    EXPECT_EQ(choose_free_port(SERVER_BIND_HOST), 8767);  // all interfaces include loopback
  }
  {
    Held everywhere(8765, SERVER_BIND_HOST);
    EXPECT_EQ(choose_free_port(HOST), 8766);
  }
  std::vector<std::unique_ptr<Held>> all;
  for (int p = PRIMARY_PORT; p <= LAST_PORT; ++p) all.push_back(std::make_unique<Held>(p));
  EXPECT_EQ(choose_free_port(HOST), std::nullopt);
  EXPECT_EQ(choose_free_port(SERVER_BIND_HOST), std::nullopt);
  EXPECT_FALSE(port_free(8765, "10.1.2.3"));  // not an address of this machine
  EXPECT_FALSE(port_free(8765, "not an address"));
}

TEST_F(ServerControl, ConnectionsInTimeWaitLeaveThePortFree) {
  {
    Held listener(8765, HOST, true);
    ASSERT_TRUE(listener.ok());
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8765);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const int served = ::accept(listener.fd(), nullptr, nullptr);
    ::close(served);  // the server's side closes first and keeps the port in TIME_WAIT
    char b;
    (void)::recv(client, &b, 1, 0);
    ::close(client);
  }
  Held plain(8765);  // a bind without SO_REUSEADDR is refused: the TIME_WAIT entry is there
  EXPECT_FALSE(plain.ok());
  EXPECT_TRUE(port_free(8765, HOST));
  EXPECT_EQ(choose_free_port(HOST), 8765);
}

TEST_F(ServerControl, TheServerGetsItsSettingsAndStreams) {
  LauncherFolder folder;
  files::write_in_place(folder / ERROR_LOG, "earlier text\n");
  Installation inst{folder.base(), ensure_instance_id(folder.base())};
  ::setenv("TAVEK_NETWORK_MODE", "lan", 1);
  ::setenv("HOME", (folder.root() / "home").c_str(), 1);
  ::unsetenv("TAVEK_RUN_PROFILE");
  ::unsetenv("TAVEK_FORCE_LOCAL");
  apply_production_client_defaults("client");

  EXPECT_EQ(server_command(inst), std::vector<std::string>{(folder / "TavekProServer").string()});
  platform::Child proc = start_server(inst, 8765, HOST);
  // What /proc shows is the server's own once the program has replaced the started copy of ours.
  for (int i = 0; i < 1000 && testing::running(folder / "TavekProServer").empty(); ++i) ::usleep(5000);
  const auto env = testing::environ_of(proc.pid());
  EXPECT_EQ(env.at("TAVEK_PORT"), "8765");
  EXPECT_EQ(env.at("TAVEK_HOST"), "127.0.0.1");
  EXPECT_EQ(env.at("TAVEK_NETWORK_MODE"), "local");  // over the launcher's own "lan"
  EXPECT_EQ(env.at("TAVEK_FORCE_LOCAL"), "1");
  EXPECT_EQ(env.at("TAVEK_RUN_PROFILE"), "normal");
  EXPECT_EQ(env.at("TAVEK_PUBLIC_URL"), tech_gateway_endpoint());
  EXPECT_EQ(env.at("TAVEK_TECH_GATEWAY_URL"), tech_gateway_endpoint());
  EXPECT_EQ(testing::fd_target(proc.pid(), 0), "/dev/null");
  EXPECT_EQ(testing::fd_target(proc.pid(), 1), "/dev/null");
  EXPECT_EQ(testing::fd_target(proc.pid(), 2), (folder / ERROR_LOG).string());
  EXPECT_EQ(::getpgid(proc.pid()), proc.pid());  // a Ctrl+C of the launcher's terminal spares it
  EXPECT_EQ(exit_status(proc), "None");

  auto h = wait_health(inst, proc, 8765, 30);
  ASSERT_TRUE(h) << *files::read(folder / ERROR_LOG);
  EXPECT_EQ(h->at("instanceId"), inst.INSTANCE_ID);
  EXPECT_TRUE(files::read(folder / ERROR_LOG)->starts_with("earlier text\n"));
  stop_proc(&proc);
  EXPECT_NE(exit_status(proc), "None");
  ::unsetenv("TAVEK_NETWORK_MODE");
}

TEST_F(ServerControl, FailedStartsAreTheCallersAndStartNothing) {
  LauncherFolder folder;
  Installation inst{folder.base(), "x"};
  fs::remove(folder / "TavekProServer");
  EXPECT_THROW(start_server(inst, 8765, HOST), platform::ProcessError);
  folder.link_program("TavekProServer");
  fs::remove(folder / ERROR_LOG);
  fs::create_directories(folder / ERROR_LOG / "inside");  // the log cannot be opened
  EXPECT_THROW(start_server(inst, 8765, HOST), platform::ProcessError);
  EXPECT_TRUE(testing::running(folder / "TavekProServer").empty());
}

TEST_F(ServerControl, StopKillsWhatIgnoresTheRequest) {
  stop_proc(nullptr);
  platform::ChildOptions o;
  o.argv = {"sh", "-c", "trap '' TERM; exec sleep 30"};
  platform::Child stubborn = platform::Child::start(o);
  // The shell must have set its trap before the request comes.
  for (int i = 0; i < 500; ++i) {
    auto comm = files::read("/proc/" + std::to_string(stubborn.pid()) + "/comm");
    if (comm && comm->starts_with("sleep")) break;
    ::usleep(10000);
  }
  const auto t = std::chrono::steady_clock::now();
  stop_proc(&stubborn);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  EXPECT_GE(took, 1.1);
  ASSERT_TRUE(stubborn.wait(10));
  EXPECT_EQ(exit_status(stubborn), "-9");
  stop_proc(&stubborn);  // already ended: nothing

  o.argv = {"sleep", "30"};
  platform::Child polite = platform::Child::start(o);
  stop_proc(&polite);
  EXPECT_EQ(exit_status(polite), "-15");
}

}  // namespace
}  // namespace tavek::launcher
