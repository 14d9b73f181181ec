// The e-invoicing reads with real parts: the list holds the process-wide lock across its toolchain
// status (whose Java probe waits on a gate the test opens) while the security route does not, and a
// real listener answers the list and a document with the JSON headers and the Arabic text intact.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/json_text.h"
#include "tests/http/einvoice_reads_world.h"
#include "tests/http/raw_client.h"
#include "tests/support/lock_probe.h"
#include "tests/support/test_support.h"

namespace tavek::http {
namespace {

using tavek::testing::lock_free_elsewhere;

namespace fs = std::filesystem;
using testing::EinvoiceReadsWorld;

class EinvoiceReadsLive : public EinvoiceReadsWorld {
 protected:
  // A fake java on the toolchain's PATH whose version probe waits at a gate.
  void install_gated_java() {
    const fs::path java = tools_dir() / "bin" / "java";
    fs::copy_file(tavek::testing::fake_path("java"), java, fs::copy_options::overwrite_existing);
    ASSERT_EQ(::mkfifo(gate().c_str(), 0600), 0);
    einvoice::ToolchainSettings s = tool_settings();
    s.java_probe_timeout = 120;  // the gate, not the time-out, ends each probe here
    einvoice::set_toolchain_settings(s);
  }
  fs::path gate() const { return tools_dir() / "bin" / "fake-java-wait"; }
  fs::path probes() const { return tools_dir() / "bin" / "probes.log"; }

  // Runs the request while the probe waits at the gate; what lock_free_elsewhere said meanwhile.
  bool lock_free_while_probing(const std::string& path) {
    fs::remove(probes());
    auto reply = std::async(std::launch::async, [&] { return get(path, client); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(probes()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool probing = fs::exists(probes());
    EXPECT_TRUE(probing) << path << ": the probe never started";
    const bool free = lock_free_elsewhere();
    // Opening the gate for writing waits for its reader, so only a probe that started is released.
    if (probing) std::ofstream(gate()) << "go\n";
    const Reply r = reply.get();
    EXPECT_EQ(r.status(), 200) << path << r.body();
    return free;
  }
};

TEST_F(EinvoiceReadsLive, TheListHoldsTheLockAcrossItsStatusAndTheSecurityRouteDoesNot) {
  install_gated_java();
  EXPECT_FALSE(lock_free_while_probing("/api/client/e-invoices"));
  EXPECT_TRUE(lock_free_while_probing("/api/client/zatca/security"));
  EXPECT_TRUE(lock_free_elsewhere());
}

TEST_F(EinvoiceReadsLive, AListenerAnswersTheListAndADocument) {
  testing::LiveServer live;
  const std::int64_t id =
      record({{"buyer_name", "مؤسسة الأمل للصيانة"}, {"xml_signed", "<Invoice>م</Invoice>"}});
  const std::string auth = "Host: localhost\r\nAuthorization: Bearer " + client + "\r\n\r\n";
  for (const std::string& path : {std::string("/api/client/e-invoices"),
                                  "/api/client/e-invoices/" + std::to_string(id) + "/signed-xml"}) {
    const auto r = tavek::testing::exchange(live.port(), "GET " + path + " HTTP/1.1\r\n" + auth);
    ASSERT_EQ(r.status, 200) << path << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8") << path;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << path;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size())) << path;
    EXPECT_NE(r.body.find("\"buyerName\": \"مؤسسة الأمل للصيانة\""), std::string::npos) << path;
  }
  const auto doc = tavek::testing::exchange(
      live.port(), "GET /api/client/e-invoices/" + std::to_string(id) + "/xml HTTP/1.1\r\n" + auth);
  EXPECT_EQ(json::parse(doc.body)["invoice"]["xmlSigned"], "<Invoice>م</Invoice>");
}

}  // namespace
}  // namespace tavek::http
