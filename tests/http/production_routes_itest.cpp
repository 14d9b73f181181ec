// The production readiness route holds the process-wide lock through the whole report: while the
// status call waits on a blocked fake java, no other thread can take the lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/json_text.h"
#include "platform/local_secret.h"
#include "server/config.h"
#include "server/einvoice/toolchain_settings.h"
#include "tests/http/account_world.h"
#include "tests/support/test_support.h"

namespace tavek::http {
namespace {

namespace fs = std::filesystem;
using testing::AccountWorld;

bool lock_free_elsewhere() {
  return std::async(std::launch::async,
                    [] {
                      std::unique_lock<std::recursive_mutex> l(server::lock(), std::try_to_lock);
                      return l.owns_lock();
                    })
      .get();
}

class ProductionRoutesLock : public AccountWorld {
 protected:
  void SetUp() override {
    AccountWorld::SetUp();
    platform::set_local_secret_key_dir(dir_ / "user-config" / "tavekpro");
    fs::create_directories(bin());
    fs::copy_file(tavek::testing::fake_path("java"), bin() / "java");
    ASSERT_EQ(::mkfifo(fifo().c_str(), 0600), 0);
    einvoice::ToolchainSettings s;
    s.env = {{"PATH", bin().string()}, {"HOME", dir_.path().string()}};
    s.sdk_dir = dir_ / "ZATCA_SDK";
    s.system_jdk_dir = dir_ / "jvm";
    s.java_probe_timeout = 60;
    einvoice::set_toolchain_settings(s);
    plant_tenant(1, "TV-000001", "code-of-one");
  }
  void TearDown() override {
    release();
    einvoice::set_toolchain_settings(std::nullopt);
    platform::set_local_secret_key_dir(std::nullopt);
    AccountWorld::TearDown();
  }
  fs::path bin() const { return dir_ / "bin"; }
  fs::path fifo() const { return bin() / "fake-java-wait"; }

  // Lets the waiting java answer; later probes find no fifo and answer at once.
  void release() {
    if (!fs::exists(fifo())) return;
    const int fd = ::open(fifo().c_str(), O_WRONLY);
    fs::remove(fifo());
    if (fd >= 0) {
      (void)!::write(fd, "go\n", 3);
      ::close(fd);
    }
  }
  bool java_waiting() const { return fs::exists(bin() / "probes.log"); }
};

TEST_F(ProductionRoutesLock, ReadinessHoldsTheLockThroughTheStatusCall) {
  const std::string token = client_session(1);
  auto reply = std::async(std::launch::async, [&] {
    return run(make("GET", "/api/client/zatca/production-readiness",
                    {{"Host", "localhost"}, {"Authorization", "Bearer " + token}}));
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!java_waiting() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(java_waiting());
  EXPECT_FALSE(lock_free_elsewhere());
  release();
  const Reply r = reply.get();
  ASSERT_EQ(r.status(), 200) << r.body();
  EXPECT_EQ(json::parse(r.body())["checks"].size(), 18u);
  EXPECT_TRUE(lock_free_elsewhere());
}

}  // namespace
}  // namespace tavek::http
