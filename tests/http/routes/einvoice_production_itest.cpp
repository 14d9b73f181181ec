// The production routes hold the process-wide lock through their slow calls: while the status call
// waits on a blocked fake java, or an OpenSSL run on a blocked stand-in, no other thread can take
// the lock. The production request through its route with this machine's openssl.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json_text.h"
#include "platform/local_secret.h"
#include "platform/process.h"
#include "server/config.h"
#include "server/einvoice/production/production_profile.h"
#include "server/einvoice/toolchain/toolchain_settings.h"
#include "server/store/db.h"
#include "server/store/open_connection.h"
#include "server/store/unit_of_work.h"
#include "tests/http/account_world.h"
#include "tests/support/lock_probe.h"
#include "tests/support/test_support.h"

namespace tavek::http {
namespace {

namespace fs = std::filesystem;
using testing::AccountWorld;

using tavek::testing::lock_free_elsewhere;

// Checks that a request keeps the process-wide lock while an external program it started is still
// blocked. A lock test plants a fake tool in a private bin folder, gives it a fifo to wait on,
// sends the request from a second thread and polls for the log file that shows the tool has
// started. Only then does it probe the lock, and only after that does it write to the fifo so that
// the request can finish. The second fixture also sends CSR requests and looks at what they leave
// behind: backups, audit rows and work files.
class ProductionRoutesLock : public AccountWorld {
 protected:
  void SetUp() override {
    AccountWorld::SetUp();
    platform::set_local_secret_key_dir(dir_ / "user-config" / "tavekpro");
    fs::create_directories(bin());
    fs::copy_file(tavek::testing::fake_path("java"), bin() / "java");
    // The fifo exists before any request is sent, so the first java probe already finds something
    // to wait on.
    ASSERT_EQ(::mkfifo(fifo().c_str(), 0600), 0);
    einvoice::ToolchainSettings s;
    s.env = {{"PATH", bin().string()}, {"HOME", dir_.path().string()}};
    s.sdk_dir = dir_ / "ZATCA_SDK";
    s.system_jdk_dir = dir_ / "jvm";
    // Longer than the 30-second polling deadline of the tests, so that the fifo and not this limit
    // ends the probe.
    s.java_probe_timeout = 60;
    einvoice::set_toolchain_settings(s);
    plant_tenant(1, "TV-000001", "code-of-one");
  }
  // After a normal test the fifo is already gone and release() returns at once. The two overrides
  // do not belong to the fixture object, so they are reset here, or later fixtures would inherit
  // paths under this dir_.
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
    // Opening a fifo write-only blocks until some process has it open for reading, so call this
    // once java is known to have started.
    const int fd = ::open(fifo().c_str(), O_WRONLY);
    // The name goes before the answer is written: the open descriptor still reaches the waiting
    // reader, while a probe started right afterwards cannot find the fifo and block again.
    fs::remove(fifo());
    if (fd >= 0) {
      (void)!::write(fd, "go\n", 3);
      ::close(fd);
    }
  }
  // The log stays after release(), so a test with several rounds has to delete it before each one.
  bool java_waiting() const { return fs::exists(bin() / "probes.log"); }
};

TEST_F(ProductionRoutesLock, ReadinessHoldsTheLockThroughTheStatusCall) {
  const std::string token = client_session(1);
  auto reply = std::async(std::launch::async, [&] {
    return run(make("GET", "/api/client/zatca/production-readiness",
                    {{"Host", "localhost"}, {"Authorization", "Bearer " + token}}));
  });
  // The bounded wait turns a route that never starts java into a failed assertion instead of an
  // endless loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!java_waiting() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(java_waiting());
  // This has to run before release(); afterwards the request may finish and free the lock at any
  // moment.
  EXPECT_FALSE(lock_free_elsewhere());
  release();
  // Waiting for the reply ensures that the handler has returned before the lock is probed for the
  // last time.
  const Reply r = reply.get();
  ASSERT_EQ(r.status(), 200) << r.body();
  EXPECT_EQ(json::parse(r.body())["checks"].size(), 18u);
  EXPECT_TRUE(lock_free_elsewhere());
}

TEST_F(ProductionRoutesLock, PreparationAndDryRunHoldTheLockThroughTheStatusCall) {
  const std::string token = client_session(1);
  const struct {
    const char* method;
    const char* path;
    // The dry run ends in 400, but java was seen waiting first, so the refusal comes after the
    // status call and not from an early check of the request.
    int status;
  } routes[] = {{"GET", "/api/client/zatca/production-preparation", 200},
                {"POST", "/api/client/zatca/production/dry-run", 400}};
  for (const auto& route : routes) {
    SCOPED_TRACE(route.path);
    // A log left by the previous round would make java_waiting() true before this round's probe
    // has started.
    fs::remove(bin() / "probes.log");
    // The first round uses the fifo from SetUp; release() removed it, so the second makes a new
    // one. mkfifo fails on a path that already exists.
    if (!fs::exists(fifo())) {
      ASSERT_EQ(::mkfifo(fifo().c_str(), 0600), 0);
    }
    auto reply = std::async(std::launch::async, [&] {
      std::vector<Header> headers = {{"Host", "localhost"}, {"Authorization", "Bearer " + token}};
      // 2 is the length of the body "{}" sent below for POST.
      if (std::string(route.method) == "POST") headers.push_back({"Content-Length", "2"});
      return run(make(route.method, route.path, headers, "127.0.0.1", route.method[0] == 'P' ? "{}" : ""));
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!java_waiting() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(java_waiting());
    EXPECT_FALSE(lock_free_elsewhere());
    release();
    EXPECT_EQ(reply.get().status(), route.status);
    EXPECT_TRUE(lock_free_elsewhere());
  }
}

// The production request through its route with the openssl of this machine, or the stand-in.
class ProductionCsrRoute : public AccountWorld {
 protected:
  void SetUp() override {
    AccountWorld::SetUp();
    platform::set_local_secret_key_dir(dir_ / "user-config" / "tavekpro");
    fs::create_directories(bin());
    einvoice::ToolchainSettings s;
    s.env = {{"PATH", bin().string()}, {"HOME", dir_.path().string()}};
    s.sdk_dir = dir_ / "ZATCA_SDK";
    s.system_jdk_dir = dir_ / "jvm";
    einvoice::set_toolchain_settings(s);
    plant_tenant(1, "TV-000001", "code-of-one");
    // The keys are column names of zatca_production_profiles, and together the values let a
    // confirmed generation succeed.
    const Json identity = {{"organization_unit", "الفرع الرئيسي"},
                           {"organization_name", "مؤسسة النور"},
                           {"location", "الرياض"},
                           {"industry", "صيانة"},
                           {"vat_number", "310000000000003"},
                           {"seller_id", "1010101010"},
                           {"street", "شارع الملك فهد"},
                           {"building_number", "1234"},
                           {"additional_number", "5678"},
                           {"district", "العليا"},
                           {"postal_code", "12345"},
                           {"city", "الرياض"},
                           {"region", "منطقة الرياض"}};
    store::locked_section([&](store::LockedConnection& c) {
      // This comes before the updates because an UPDATE that matches no row changes nothing and
      // raises no error.
      einvoice::zatca_live_profile_row(c, 1);
      // A placeholder can bind a value but not a column name, so the key is joined into the SQL
      // and only the value is bound.
      for (const auto& [k, v] : identity.items())
        c.execute("UPDATE zatca_production_profiles SET " + k + "=? WHERE tenant_id=1", Json::array({v}));
    });
    token_ = client_session(1);
  }
  void TearDown() override {
    einvoice::set_toolchain_settings(std::nullopt);
    platform::set_local_secret_key_dir(std::nullopt);
    AccountWorld::TearDown();
  }
  fs::path bin() const { return dir_ / "bin"; }
  Reply generate(const Json& body) {
    return post({"/api/client/zatca/production-preparation/generate-csr", body, token_});
  }
  static std::int64_t backups() {
    return store::conn().query_one("SELECT count(*) n FROM server_backups")->at("n").get<std::int64_t>();
  }
  std::string token_;
};

TEST_F(ProductionCsrRoute, AnySetConfirmationIsAccepted) {
  const auto found = platform::find_on_path("openssl");
  if (!found) GTEST_SKIP() << "needs the openssl command line";
  // The settings' PATH names only bin(), so the machine's openssl is linked into it.
  fs::create_symlink(*found, bin() / "openssl");
  const fs::path ws = server::config().ZATCA_PRODUCTION_DIR / "tenant_1";
  // Each empty form of a JSON value counts as no confirmation; the missing key is tried after the
  // loop.
  for (const Json& refused : {Json(nullptr), Json(false), Json(0), Json(""), Json::array(), Json::object()}) {
    const Reply r = generate({{"confirmedRealData", refused}});
    EXPECT_EQ(r.status(), 400) << refused.dump();
  }
  EXPECT_EQ(generate(Json::object()).status(), 400);
  EXPECT_EQ(backups(), 0);
  EXPECT_TRUE(audit_rows().empty());
  EXPECT_TRUE(!fs::exists(ws) || fs::is_empty(ws));
  std::int64_t n = 0;
  // The text "false" is a non-empty string and 2 a non-zero number, so both confirm: the test is
  // for a set value, not for the boolean true.
  for (const Json& accepted : {Json("false"), Json(2)}) {
    const Reply r = generate({{"confirmedRealData", accepted}});
    ASSERT_EQ(r.status(), 200) << r.body();
    EXPECT_EQ(reply_json(r)["csrReady"], true);
    // One backup for each accepted request: the count goes from 0 to 1, then to 2.
    EXPECT_EQ(backups(), ++n);
    EXPECT_TRUE(fs::is_empty(ws));
  }
}

TEST_F(ProductionCsrRoute, GenerationHoldsTheLockThroughTheOpensslRuns) {
  fs::copy_file(fs::path(TAVEK_TEST_FAKES_SRC) / "openssl.sh", bin() / "openssl");
  fs::permissions(bin() / "openssl", fs::perms::owner_all);
  files::atomic_write(bin() / "fake-openssl-mode", "wait");
  const fs::path wait = bin() / "fake-openssl-wait";
  ASSERT_EQ(::mkfifo(wait.c_str(), 0600), 0);
  auto reply = std::async(std::launch::async, [&] { return generate({{"confirmedRealData", true}}); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(bin() / "calls.log") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(bin() / "calls.log"));
  EXPECT_FALSE(lock_free_elsewhere());
  const int fd = ::open(wait.c_str(), O_WRONLY);
  // Removed before the write, so that a later openssl run of the same request finds no fifo to
  // wait on.
  fs::remove(wait);
  ASSERT_GE(fd, 0);
  (void)!::write(fd, "go\n", 3);
  ::close(fd);
  const Reply r = reply.get();
  EXPECT_EQ(r.status(), 200) << r.body();
  EXPECT_TRUE(lock_free_elsewhere());
}

}  // namespace
}  // namespace tavek::http
