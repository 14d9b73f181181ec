// The built server killed at random moments of an invoice draft, round after round: after every kill
// the database passes its integrity check and the tenant's chain is whole (consecutive counter
// values, each document citing the hash signed before it, counter, record and audit row together,
// at most one unsigned document and that one the last), and the next draft takes the next counter
// value. At the end the owner's views show the last draft as the tenant's last operation.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "base/json_text.h"
#include "server/store/db.h"
#include "server/store/open_connection.h"
#include "server/store/schema.h"
#include "server/store/tenant_data.h"
#include "tests/einvoice/chain/sign_like_signing.h"
#include "tests/einvoice/production/seller_data.h"
#include "tests/http/server_program.h"

namespace tavek::testing {
namespace {

const char* const kOwnerKey = "owner-key-of-the-test";
const char* const kAccessCode = "first-code";

std::string padded(std::int64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%06lld", static_cast<long long>(n));
  return buf;
}

std::string stand_in_hash(std::int64_t icv) { return "h" + std::to_string(icv); }

// The whole chain of tenant 1, checked; returns the number of records and whether the last one is
// still unsigned.
struct ChainEnd {
  std::int64_t records = 0;
  std::int64_t last_id = 0;
  bool last_unsigned = false;
};

ChainEnd check_chain(const fs::path& db, const std::string& code, int round) {
  SCOPED_TRACE("round " + std::to_string(round));
  store::Connection c(db);
  EXPECT_EQ(c.query_one("PRAGMA integrity_check")->begin()->get<std::string>(), "ok");
  const auto rows = c.query(
      "SELECT id, icv, invoice_number, previous_invoice_hash, invoice_hash, status FROM zatca_invoices "
      "WHERE tenant_id=1 ORDER BY icv");
  const auto audits =
      c.query("SELECT detail FROM audit WHERE tenant_id=1 AND action='zatca_draft' ORDER BY id");
  EXPECT_EQ(audits.size(), rows.size());
  std::string cited = store::ZATCA_INITIAL_PIH;
  ChainEnd end;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& r = rows[i];
    const std::int64_t icv = static_cast<std::int64_t>(i + 1);
    const std::string number = "INV-" + code + "-" + padded(icv);
    EXPECT_EQ(r["icv"], icv);
    EXPECT_EQ(r["invoice_number"], number);
    EXPECT_EQ(r["previous_invoice_hash"], cited) << number;
    if (i < audits.size()) {
      EXPECT_EQ(audits[i]["detail"],
                "تم إنشاء مسودة UBL غير موقعة " + number + " — ICV " + std::to_string(icv) + " — simplified");
    }
    if (r["status"] == "draft_unsigned") {
      EXPECT_EQ(i + 1, rows.size()) << number << " is unsigned and not the last";
      end.last_unsigned = true;
    } else {
      EXPECT_EQ(r["invoice_hash"], stand_in_hash(icv));
      cited = r["invoice_hash"].get<std::string>();
    }
    end.last_id = r["id"].get<std::int64_t>();
  }
  end.records = static_cast<std::int64_t>(rows.size());
  const auto chain =
      c.query_one("SELECT next_icv, previous_invoice_hash FROM zatca_invoice_chain WHERE tenant_id=1");
  if (chain) {
    EXPECT_EQ((*chain)["next_icv"], end.records + 1);
    EXPECT_EQ((*chain)["previous_invoice_hash"], cited);
  } else {
    EXPECT_EQ(end.records, 0);
  }
  return end;
}

void sign_last(const fs::path& db, const ChainEnd& end) {
  store::Connection c(db);
  einvoice::testing::sign_like_signing(c, 1, end.last_id, stand_in_hash(end.records));
  c.commit();
}

std::map<std::string, std::string> server_env(const ProgramFolder& folder, std::uint16_t port) {
  auto e = folder.environment(port);
  e["TAVEK_ADMIN_KEY"] = kOwnerKey;
  return e;
}

// A start of the program folder's server on a port of its own.
struct Started : RunningServer {
  Started(const ProgramFolder& folder, std::uint16_t port)
      : RunningServer(folder, port, server_env(folder, port)) {}
};

TEST(DraftKilled, EveryKillLeavesTheChainWhole) {
  ProgramFolder folder;
  const fs::path db = folder / "tavek_v09.db";
  std::string code;
  {
    Started s(folder, free_port());
    ASSERT_TRUE(s.started()) << s.process().out() << s.process().err();
    const std::string owner = s.token("/api/admin/login", Json{{"admin_key", kOwnerKey}});
    ASSERT_FALSE(owner.empty());
    const RawReply created = s.send(
        api_post("/api/admin/tenants", owner,
                 Json{{"name", "مؤسسة الصيانة"}, {"phone", "0551234567"}, {"accessCode", kAccessCode}}));
    ASSERT_EQ(created.status, 200) << created.raw;
    code = json::parse(created.body).at("tenant").at("tenantCode").get<std::string>();
    s.process().signal(SIGINT);
    ASSERT_EQ(s.process().wait_exit(), 0) << s.process().err();
  }
  {
    store::Connection c(db);
    Json data = store::empty_data("مؤسسة الصيانة", "0551234567");
    data["company"] = einvoice::testing::ready_company("مؤسسة الصيانة");
    data["company"].erase("zatcaRegion");
    data["clients"] = Json::array({Json{{"id", "7"}, {"name", "سالم"}}});
    store::persist_normalized_data(c, 1, data);
    c.commit();
  }
  const Json draft = {{"clientId", "7"}, {"baseAmount", 100}};
  const Json sign_in = {{"subscriber_id", code}, {"access_code", kAccessCode}};
  std::mt19937 rng(20260101);

  ChainEnd end = check_chain(db, code, 0);
  constexpr int kRounds = 20;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (end.last_unsigned) sign_last(db, end);
    Started s(folder, free_port());
    ASSERT_TRUE(s.started()) << s.process().out() << s.process().err();
    const std::string token = s.token("/api/client/login", sign_in);
    ASSERT_FALSE(token.empty());
    // Two whole drafts, each signed by the stand-in while the server runs; they also time a draft.
    double draft_ms = 0;
    for (int k = 0; k < 2; ++k) {
      const auto start = std::chrono::steady_clock::now();
      const RawReply r = s.send(api_post("/api/client/e-invoices/draft", token, draft));
      draft_ms = std::max(
          draft_ms,
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      ASSERT_EQ(r.status, 201) << r.raw;
      const Json invoice = json::parse(r.body).at("invoice");
      ASSERT_EQ(invoice["icv"], end.records + 1);
      end = {end.records + 1, invoice["id"].get<std::int64_t>(), true};
      sign_last(db, end);
      end.last_unsigned = false;
    }
    // A third, killed at a moment drawn within the time a draft takes (not a wait for any expiry).
    RawConnection conn(s.port());
    ASSERT_TRUE(conn.send(api_post("/api/client/e-invoices/draft", token, draft)));
    std::this_thread::sleep_for(
        std::chrono::duration<double, std::milli>(std::uniform_real_distribution<double>(0, draft_ms)(rng)));
    s.process().signal(SIGKILL);
    s.process().wait_exit(30000);
    const std::int64_t before = end.records;
    end = check_chain(db, code, round);
    EXPECT_TRUE(end.records == before || end.records == before + 1) << end.records;
  }

  // The last start: one more draft takes the next counter value, and the owner's status and overview
  // both show its audit detail as the last operation.
  if (end.last_unsigned) sign_last(db, end);
  Started s(folder, free_port());
  ASSERT_TRUE(s.started()) << s.process().out() << s.process().err();
  const std::string token = s.token("/api/client/login", sign_in);
  const RawReply last = s.send(api_post("/api/client/e-invoices/draft", token, draft));
  ASSERT_EQ(last.status, 201) << last.raw;
  const std::int64_t icv = end.records + 1;
  EXPECT_EQ(json::parse(last.body).at("invoice").at("icv"), icv);
  const std::string detail = "تم إنشاء مسودة UBL غير موقعة INV-" + code + "-" + padded(icv) + " — ICV " +
                             std::to_string(icv) + " — simplified";
  const std::string owner = s.token("/api/admin/login", Json{{"admin_key", kOwnerKey}});
  const RawReply status = s.send(api_request("GET", "/api/admin/tenants/1/zatca-status", owner));
  ASSERT_EQ(status.status, 200) << status.raw;
  EXPECT_EQ(json::parse(status.body).at("zatca").at("lastOperation"), detail);
  const RawReply overview = s.send(api_request("GET", "/api/admin/overview", owner));
  ASSERT_EQ(overview.status, 200) << overview.raw;
  EXPECT_EQ(json::parse(overview.body).at("tenants").at(0).at("zatcaStatus").at("lastOperation"), detail);
  s.process().signal(SIGINT);
  EXPECT_EQ(s.process().wait_exit(), 0) << s.process().err();
  check_chain(db, code, kRounds + 1);
}

}  // namespace
}  // namespace tavek::testing
