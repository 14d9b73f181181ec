// The GET routes of the health report, the institution's reads and the owner's reads, on requests
// built in memory over a temporary program folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json_text.h"
#include "server/config.h"
#include "server/einvoice/production/owner_status.h"
#include "server/http/routes/institution.h"
#include "server/network/network_settings.h"
#include "server/recovery/diagnostics.h"
#include "server/security/backups.h"
#include "server/security/install_key.h"
#include "server/security/sessions.h"
#include "server/store/audit.h"
#include "server/store/db.h"
#include "server/store/server_backups.h"
#include "server/store/tenant_data.h"
#include "server/technicians/mobile_access.h"
#include "tests/http/http_world.h"
#include "tests/support/json_reads.h"
#include "tests/support/lock_probe.h"

namespace tavek::http {
namespace {

using tavek::testing::keys;
using tavek::testing::lock_free_elsewhere;

using testing::HttpWorld;

constexpr const char* kRemotePeer = "192.168.1.50";
constexpr const char* kLanHost = "192.168.1.20:8765";

class ReadRoutes : public HttpWorld {
 protected:
  void SetUp() override {
    HttpWorld::SetUp();
    server::reset_run_time_state();
    security::reset_security_key_cache();
  }
  void TearDown() override {
    security::reset_security_key_cache();
    HttpWorld::TearDown();
  }

  static std::string client_token(std::int64_t tenant_id) {
    return security::new_session(security::session_stores().client_sessions, tenant_id,
                                 server::CLIENT_SESSION_HOURS, server::CLIENT_IDLE_MINUTES);
  }
  static std::string owner_token() {
    return security::new_session(security::session_stores().admin_sessions, true, server::ADMIN_SESSION_HOURS,
                                 server::ADMIN_IDLE_MINUTES);
  }
  static Reply get(const std::string& target, const std::string& token = "",
                   const std::string& peer = "127.0.0.1", const std::string& host = "localhost") {
    std::vector<Header> headers = {{"Host", host}};
    if (!token.empty()) headers.push_back({"Authorization", "Bearer " + token});
    return run(make("GET", target, headers, peer));
  }
  static Json body(const Reply& r) { return json::parse(r.body()); }

  // A stored document of the tenant with two assets whose plan is due.
  void store_due_plans(std::int64_t tid) {
    store::Connection c = store::conn();
    Json data = store::empty_data("Tenant");
    for (const char* id : {"A1", "A2"}) {
      data["assets"].push_back(Json{{"id", id},
                                    {"maintenancePlans", Json::array({Json{{"id", std::string("P-") + id},
                                                                           {"frequency", "monthly"},
                                                                           {"nextDate", "2020-01-01"}}})}});
    }
    store::persist_normalized_data(c, tid, data);
    c.commit();
  }
};

TEST_F(ReadRoutes, EachPathReachesItsRouteOrTheJson404) {
  make_database(1);
  const std::string client = client_token(1);
  const std::string owner = owner_token();
  struct Case {
    const char* path;
    const std::string& token;
    int status;
    const char* first_member;  // of the reply
  } cases[] = {
      {"/api/health?x=1", client, 200, "ok"},
      {"/api/health/", client, 404, "error"},
      {"/api/client/session?x=1", client, 200, "tenant"},
      {"/api/client/data?x=1", client, 200, "data"},
      {"/api/client/mobile-access", client, 200, "enabled"},
      {"/api/client/backups", client, 200, "backups"},
      {"/api/client/activity", client, 200, "activity"},
      {"/api/client/diagnostics", client, 200, "status"},
      {"/api/client/legal", client, 200, "version"},
      {"/api/client/zatca/security/", client, 404, "error"},
      {"/api/client/e-invoices/", client, 404, "error"},
      {"/api/client/e-invoices/x/xml", client, 400, "error"},
      {"/api/admin/tenants/1/diagnostics", owner, 200, "tenant"},
      {"/api/admin/tenants/1/zatca-status", owner, 200, "tenant"},
      {"/api/admin/tenants/diagnostics", owner, 400, "error"},
      {"/api/admin/tenants/7/diagnostics/", owner, 404, "error"},
      {"/api/admin/overview", owner, 200, "tenants"},
      {"/api/admin/overview/", owner, 404, "error"},
  };
  for (const Case& c : cases) {
    Reply r = get(c.path, c.token);
    EXPECT_EQ(r.status(), c.status) << c.path;
    EXPECT_EQ(keys(body(r)).front(), c.first_member) << c.path;
    if (c.status == 404) {
      EXPECT_EQ(r.body(), "{\"error\": \"API غير موجود\"}") << c.path;
    }
  }
  EXPECT_EQ(body(get("/api/admin/tenants/diagnostics", owner))["error"], "معرف المؤسسة غير صحيح");
}

TEST_F(ReadRoutes, GatesAnswerBeforeAnythingElseWithTheirOwnText) {
  make_database(1);
  const std::string client = client_token(1);
  const std::string owner = owner_token();
  const std::string sign_in = "{\"error\": \"الرجاء تسجيل الدخول\"}";
  const std::string ended = "{\"error\": \"انتهت جلسة الدخول\"}";
  const std::string owner_needed = "{\"error\": \"دخول المالك مطلوب\"}";
  struct Case {
    const char* path;
    const std::string& refusal;
  } cases[] = {
      {"/api/client/update", sign_in},
      {"/api/client/session", ended},
      {"/api/client/data", sign_in},
      {"/api/client/mobile-access", sign_in},
      {"/api/client/backups", sign_in},
      {"/api/client/activity", sign_in},
      {"/api/client/diagnostics", sign_in},
      {"/api/client/legal", sign_in},
      {"/api/admin/tenants/1/diagnostics", owner_needed},
      {"/api/admin/tenants/abc/diagnostics", owner_needed},
      {"/api/admin/tenants/99999999999999999999/zatca-status", owner_needed},
      {"/api/admin/tenants/-3/zatca-status", owner_needed},
      {"/api/admin/overview", owner_needed},
  };
  const bool institution_route[] = {true, true,  true,  true,  true,  true, true,
                                    true, false, false, false, false, false};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // No session, a token that names none, and the other role's session.
    for (const std::string& token :
         {std::string(), std::string("x"), institution_route[i] ? owner : client}) {
      Reply r = get(c.path, token);
      EXPECT_EQ(r.status(), 401) << c.path << " " << token;
      EXPECT_EQ(r.body(), c.refusal) << c.path;
    }
  }
  // The update check, which records every outcome, never ran.
  EXPECT_FALSE(std::filesystem::exists(cfg().BASE / ".tavek_update_state.json"));
}

TEST_F(ReadRoutes, HealthReport) {
  make_database(2);
  Json h = body(get("/api/health"));
  EXPECT_EQ(keys(h), (std::vector<std::string>{"ok", "version", "build", "instanceId", "time", "storage",
                                               "sessions", "mobileAccess", "runProfile", "security"}));
  EXPECT_EQ(h["ok"], true);
  EXPECT_EQ(h["version"], "1.1.0");
  EXPECT_EQ(h["build"], "RC2.11.16");
  EXPECT_EQ(h["instanceId"], cfg().INSTANCE_ID);
  EXPECT_FALSE(cfg().INSTANCE_ID.empty());
  EXPECT_TRUE(
      std::regex_match(h["time"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  EXPECT_EQ(h["storage"], "normalized-multitenant");
  EXPECT_EQ(h["sessions"], "expiring");
  EXPECT_EQ(h["runProfile"], "normal");
  EXPECT_EQ(h["security"],
            json::parse(R"({"credentialHash": "PBKDF2-SHA256", "backupIntegrity": "HMAC-SHA256",
      "loginRateLimit": true, "remoteScope": "technician+institution-mobile; owner-via-owner-gateway",
      "publicGatewaySafe": true, "preventiveMaintenance": true, "customerSignature": true,
      "networkMode": "local", "finalQA": true})"));

  struct Case {
    const char* mode;
    bool switch_on;
    bool expected;
  } cases[] = {{"local", true, false}, {"lan", true, true}, {"lan", false, false}};
  for (const Case& c : cases) {
    install({{"TAVEK_NETWORK_MODE", c.mode}, {"TAVEK_RUN_PROFILE", "Developer"}});
    network::set_mobile_access(2, c.switch_on);
    Json r = body(get("/api/health"));
    EXPECT_EQ(r["mobileAccess"], c.expected) << c.mode << c.switch_on;
    EXPECT_EQ(r["security"]["networkMode"], c.mode);
    EXPECT_EQ(r["runProfile"], "developer");
  }

  // Polled while the server waits on other work: it never waits for the lock.
  std::promise<void> held;
  std::promise<void> done;
  std::thread holder([&] {
    std::lock_guard<std::recursive_mutex> l(server::lock());
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();
  EXPECT_EQ(get("/api/health").status(), 200);
  done.set_value();
  holder.join();
}

TEST_F(ReadRoutes, SessionAndDataRunThePreventiveCheckFirst) {
  make_database(2);
  const std::string one = client_token(1);
  const std::string two = client_token(2);

  Json s = body(get("/api/client/session", one));
  EXPECT_EQ(keys(s), (std::vector<std::string>{"tenant", "revision"}));
  EXPECT_EQ(s["revision"], 0);  // no tenant_meta row yet
  EXPECT_EQ(s["tenant"], store::tenant_public(store::conn().query_one("SELECT * FROM tenants WHERE id=1")));
  EXPECT_FALSE(s["tenant"].contains("access_code"));

  // Data read: the first one makes the due orders, the next one finds them made.
  store_due_plans(1);
  Json d = body(get("/api/client/data", one));
  EXPECT_EQ(keys(d),
            (std::vector<std::string>{"data", "revision", "updatedAt", "storage", "preventiveCreated"}));
  EXPECT_EQ(d["preventiveCreated"], 2);
  EXPECT_EQ(d["revision"], 2);
  EXPECT_EQ(d["data"]["orders"].size(), 2u);
  EXPECT_EQ(d["storage"], "normalized-multitenant");
  EXPECT_FALSE(d["updatedAt"].get<std::string>().empty());
  Json again = body(get("/api/client/data", one));
  EXPECT_EQ(again["preventiveCreated"], 0);
  EXPECT_EQ(again["revision"], 2);
  EXPECT_EQ(again["updatedAt"], d["updatedAt"]);

  // Session read: it makes them too, and its revision already counts them.
  store_due_plans(2);
  EXPECT_EQ(body(get("/api/client/session", two))["revision"], 2);
  Json after = body(get("/api/client/data", two));
  EXPECT_EQ(after["preventiveCreated"], 0);
  EXPECT_EQ(after["data"]["orders"].size(), 2u);
}

TEST_F(ReadRoutes, SessionOfARemovedTenantIsOver) {
  make_database(1);
  const std::string token = client_token(1);
  {
    store::Connection c = store::conn();
    c.execute("DELETE FROM tenants WHERE id=1");
    c.commit();
  }
  Reply r = get("/api/client/session", token);
  EXPECT_EQ(r.status(), 401);
  EXPECT_EQ(r.body(), "{\"error\": \"انتهت جلسة الدخول\"}");
  EXPECT_TRUE(lock_free_elsewhere());
}

TEST_F(ReadRoutes, ABrokenStoredOrderFailsTheReadAndReleasesTheLock) {
  make_database(2);
  store_due_plans(1);
  {
    store::Connection c = store::conn();
    c.execute("INSERT INTO orders(tenant_id,item_id,sort_index,payload_json) VALUES(1,'bad',9,'{broken')");
    c.commit();
  }
  Reply r = get("/api/client/data", client_token(1));
  EXPECT_EQ(r.status(), 500);
  const std::string message = body(r)["error"];
  const std::string prefix = "حدث خطأ داخلي. رقم التتبع: ";
  ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
  std::ifstream log(cfg().ERROR_LOG);
  std::stringstream logged;
  logged << log.rdbuf();
  EXPECT_NE(logged.str().find(message.substr(prefix.size())), std::string::npos);

  // Nothing was stored, and the lock is free for the next locked read.
  store::Connection c = store::conn();
  EXPECT_EQ(c.query_one("SELECT revision FROM tenant_meta WHERE tenant_id=1")->at("revision"), 1);
  EXPECT_EQ(c.query_one("SELECT count(*) AS n FROM orders WHERE tenant_id=1")->at("n"), 1);
  EXPECT_TRUE(lock_free_elsewhere());
  EXPECT_EQ(get("/api/client/session", client_token(2)).status(), 200);
}

TEST_F(ReadRoutes, OtherDevicesReadOnlyInstitutionsWithMobileAccessOn) {
  make_database(2);
  store_due_plans(2);
  network::set_mobile_access(1, true);
  const std::string a = client_token(1);
  const std::string b = client_token(2);
  EXPECT_EQ(get("/api/client/session", a, kRemotePeer, kLanHost).status(), 200);
  EXPECT_EQ(get("/api/client/data", a, kRemotePeer, kLanHost).status(), 200);
  for (const char* path : {"/api/client/session", "/api/client/data"}) {
    Reply r = get(path, b, kRemotePeer, kLanHost);
    EXPECT_EQ(r.status(), 403) << path;
    EXPECT_EQ(r.body(), "{\"error\": \"هذا المسار متاح فقط على كمبيوتر المؤسسة\"}");
  }
  // B's due plan was not turned into an order.
  EXPECT_EQ(store::conn().query_one("SELECT count(*) AS n FROM orders WHERE tenant_id=2")->at("n"), 0);
  Reply local = get("/api/client/data", b);
  EXPECT_EQ(local.status(), 200);
  EXPECT_EQ(body(local)["preventiveCreated"], 2);
}

TEST_F(ReadRoutes, BackupListJudgesEachCopyAndHidesIt) {
  make_database(2);
  {
    store::Connection c = store::conn();
    for (int i = 1; i <= 31; ++i) store::create_server_backup(c, 1, Json{{"n", i}}, i, "manual", "tenant");
    const Json other_key = security::backup_signature_under(std::string(32, 'k'), 1, 29, "x", "{}");
    c.execute("UPDATE server_backups SET data_json='{\"n\":0}' WHERE id=31");
    c.execute("UPDATE server_backups SET sha256='', signature='' WHERE id=30");
    c.execute("UPDATE server_backups SET created_at='x', data_json='{}', sha256=?, signature=? WHERE id=29",
              Json::array({security::backup_sha256("{}"), other_key}));
    c.commit();
  }
  Json list = body(get("/api/client/backups", client_token(1)))["backups"];
  ASSERT_EQ(list.size(), 30u);
  EXPECT_EQ(list.front()["id"], 31);
  EXPECT_EQ(list.back()["id"], 2);
  EXPECT_EQ(keys(list[0]), (std::vector<std::string>{"id", "tenant_id", "created_at", "revision", "reason",
                                                     "actor", "integrity", "integrityStatus", "restorable"}));
  struct Case {
    std::size_t index;
    const char* integrity;
    const char* status;
    bool restorable;
  } cases[] = {{0, "corrupted", "corrupted", false},
               {1, "legacy", "legacy_unsigned", false},
               {2, "legacy", "legacy_key", false},
               {3, "verified", "verified", true}};
  for (const Case& c : cases) {
    EXPECT_EQ(list[c.index]["integrity"], c.integrity) << c.index;
    EXPECT_EQ(list[c.index]["integrityStatus"], c.status) << c.index;
    EXPECT_EQ(list[c.index]["restorable"], c.restorable) << c.index;
  }
  EXPECT_EQ(body(get("/api/client/backups", client_token(2))), json::parse(R"({"backups": []})"));
}

TEST_F(ReadRoutes, ActivityListsTheTenantsOwnNewestRows) {
  make_database(2);
  {
    store::Connection c = store::conn();
    for (int i = 1; i <= 81; ++i) {
      store::audit(c, 1, "tenant", "a" + std::to_string(i), "");
      store::audit(c, 2, "tenant", "other", "");
    }
    c.commit();
  }
  Json list = body(get("/api/client/activity", client_token(1)))["activity"];
  ASSERT_EQ(list.size(), 80u);
  EXPECT_EQ(keys(list[0]), (std::vector<std::string>{"id", "at", "actor", "action", "detail"}));
  EXPECT_EQ(list.front()["action"], "a81");
  EXPECT_EQ(list.back()["action"], "a2");
  for (const Json& row : list) EXPECT_NE(row["action"], "other");
}

TEST_F(ReadRoutes, LegalStateFollowsTheStoredAcceptance) {
  make_database(1);
  const std::string& hash = server::legal_policy_hash();
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, std::string>> row;  // version, hash
    bool accepted;
  } cases[] = {
      {"no row", std::nullopt, false},
      {"older version", std::pair<std::string, std::string>{"2025.01-L1", hash}, false},
      {"current version, empty hash", std::pair<std::string, std::string>{server::LEGAL_VERSION, ""}, false},
      {"current version, other hash",
       std::pair<std::string, std::string>{server::LEGAL_VERSION, std::string(64, 'a')}, false},
      {"current version and hash", std::pair<std::string, std::string>{server::LEGAL_VERSION, hash}, true},
  };
  const std::string token = client_token(1);
  for (const Case& c : cases) {
    {
      store::Connection db = store::conn();
      db.execute("DELETE FROM legal_acceptances");
      if (c.row)
        db.execute(
            "INSERT INTO legal_acceptances(tenant_id,legal_version,accepted_at,actor,policy_hash) "
            "VALUES(1,?,'2026-02-01T09:00:00','manager',?)",
            Json::array({c.row->first, c.row->second}));
      db.commit();
    }
    Json s = body(get("/api/client/legal", token));
    EXPECT_EQ(keys(s),
              (std::vector<std::string>{"version", "policyHash", "accepted", "acceptedAt", "actor"}));
    EXPECT_EQ(s["version"], "2026.09-L2");
    EXPECT_EQ(s["policyHash"], hash);
    EXPECT_EQ(s["accepted"], c.accepted) << c.name;
    EXPECT_EQ(s["acceptedAt"], c.row ? "2026-02-01T09:00:00" : "") << c.name;
    EXPECT_EQ(s["actor"], c.row ? "manager" : "") << c.name;
  }
  EXPECT_EQ(body(get("/api/client/mobile-access", token)), technicians::mobile_access_info(1));
}

TEST_F(ReadRoutes, OwnerTenantReadsNameTheTenantByThePathId) {
  make_database(7);
  const clock::FixedClock fixed(1767250800);
  const std::string owner = owner_token();
  struct Case {
    const char* id;
    int status;
    const char* error;
  } cases[] = {
      {"", 400, "معرف المؤسسة غير صحيح"},
      {"abc", 400, "معرف المؤسسة غير صحيح"},
      {"99999999999999999999", 400, "معرف المؤسسة غير صحيح"},
      {"1.5", 400, "معرف المؤسسة غير صحيح"},
      {"007", 200, ""},
      {"7/extra", 200, ""},
      {"+7", 200, ""},
      {"-3", 404, "المؤسسة غير موجودة"},
      {"8", 404, "المؤسسة غير موجودة"},
  };
  for (const char* suffix : {"/diagnostics", "/zatca-status"}) {
    for (const Case& c : cases) {
      Reply r = get(std::string("/api/admin/tenants/") + c.id + suffix, owner);
      EXPECT_EQ(r.status(), c.status) << c.id << suffix;
      if (c.status != 200) {
        EXPECT_EQ(body(r), (Json{{"error", c.error}})) << c.id << suffix;
        continue;
      }
      const bool diagnostics = std::string(suffix) == "/diagnostics";
      Json reply = body(r);
      EXPECT_EQ(keys(reply), (std::vector<std::string>{"tenant", diagnostics ? "diagnostics" : "zatca",
                                                       "build", "version"}));
      EXPECT_EQ(reply["tenant"], json::parse(R"({"id": 7, "tenantCode": "T7", "name": "Tenant 7"})"));
      EXPECT_EQ(reply["build"], "RC2.11.16");
      EXPECT_EQ(reply["version"], "1.1.0");
      store::Connection db = store::conn();
      EXPECT_EQ(
          reply[diagnostics ? "diagnostics" : "zatca"],
          diagnostics ? recovery::tenant_diagnostics(db, 7) : einvoice::owner_zatca_tenant_status(db, 7))
          << c.id << suffix;
    }
  }
  EXPECT_EQ(body(get("/api/admin/tenants/diagnostics", owner))["error"], "معرف المؤسسة غير صحيح");

  // The e-invoicing view of a tenant without such data.
  Json zatca = body(get("/api/admin/tenants/7/zatca-status", owner))["zatca"];
  const Json untouched = json::parse(R"({"statusKey": "not_linked", "statusLabel": "غير مربوط",
      "detail": "لم يبدأ ربط ZATCA Production", "sandboxBaseline": false, "complianceSteps": 0,
      "testProductionSteps": 0, "productionIdentityStarted": false, "productionIdentityComplete": false,
      "productionMissingCount": 0, "backupReady": false, "csrReady": false, "productionCsidReady": false,
      "networkEnabled": false, "networkLocked": true, "activationState": "hard_locked",
      "activationDryRunReady": false, "activationDryRunAt": "", "lastUpdatedAt": "", "lastOperation": "",
      "lastOperationAt": "", "currentIssue": "", "currentIssueAt": "", "build": "RC2.11.16",
      "version": "1.1.0"})");
  EXPECT_EQ(zatca, untouched);
  EXPECT_EQ(keys(zatca), keys(untouched));
}

class Overview : public ReadRoutes {
 protected:
  static void add_audit(store::Connection& c, const Json& tenant_id, const std::string& action,
                        const std::string& at = "2026-03-01T10:00:00") {
    c.execute("INSERT INTO audit(at,tenant_id,actor,action,detail) VALUES(?,?,'tenant',?,'')",
              Json::array({at, tenant_id, action}));
  }
  Json overview() { return body(get("/api/admin/overview", owner_token())); }
};

TEST_F(Overview, LeavesOutRoutineActions) {
  make_database(1);
  struct Case {
    const char* action;
    bool shown;
  } cases[] = {{"client_login", false},          {"client_logout", false}, {"data_change", false},
               {"preventive_auto_order", false}, {"tech_login", false},    {"TECH_X", false},
               {"technician_note", false},       {"tech", true},           {"tenant_create", true}};
  {
    store::Connection c = store::conn();
    for (const Case& k : cases) add_audit(c, 1, k.action);
    c.commit();
  }
  std::vector<std::string> shown;
  const Json audit = overview()["audit"];
  for (const Json& e : audit) shown.push_back(e["action"]);
  EXPECT_EQ(shown, (std::vector<std::string>{"tenant_create", "tech"}));
}

TEST_F(Overview, KeepsTheNewestRowsOrderedByTime) {
  make_database(1);
  {
    store::Connection c = store::conn();
    // Times that run against the ids: every third row shares one time.
    for (int i = 1; i <= 130; ++i) add_audit(c, 1, "x", "2026-03-01T10:00:0" + std::to_string(i % 3));
    add_audit(c, 99, "unknown tenant", "2026-03-01T09:00:00");
    add_audit(c, nullptr, "no tenant", "2026-03-01T10:00:09");
    c.commit();
  }
  Json audit = overview()["audit"];
  ASSERT_EQ(audit.size(), 120u);
  EXPECT_EQ(keys(audit[0]), (std::vector<std::string>{"id", "at", "tenant_id", "actor", "action", "detail",
                                                      "tenant_code", "tenant_name"}));
  for (std::size_t i = 1; i < audit.size(); ++i) {
    const Json& a = audit[i - 1];
    const Json& b = audit[i];
    EXPECT_TRUE(a["at"] > b["at"] || (a["at"] == b["at"] && a["id"] > b["id"])) << i;
  }
  for (const Json& e : audit) {
    EXPECT_GT(e["id"].get<int>(), 12);  // the two newest rows and the 118 ids below them
    if (e["action"] == "x") {
      EXPECT_EQ(e["tenant_code"], "T1");
      EXPECT_EQ(e["tenant_name"], "Tenant 1");
    } else {
      EXPECT_TRUE(e["tenant_code"].is_null()) << e["action"];
      EXPECT_TRUE(e["tenant_name"].is_null()) << e["action"];
    }
  }
  // The order is by time, not by id.
  EXPECT_EQ(audit.front()["action"], "no tenant");
  EXPECT_EQ(audit.back()["action"], "unknown tenant");
}

TEST_F(Overview, ListsEveryTenantWithItsStatistics) {
  make_database(0);
  {
    store::Connection c = store::conn();
    add_audit(c, 5, "tenant_create");
    c.commit();
  }
  Json empty = overview();
  EXPECT_EQ(keys(empty), (std::vector<std::string>{"tenants", "audit", "storage", "version", "build"}));
  EXPECT_EQ(empty["tenants"], Json::array());
  ASSERT_EQ(empty["audit"].size(), 1u);
  EXPECT_TRUE(empty["audit"][0]["tenant_code"].is_null());
  EXPECT_EQ(empty["storage"], "normalized-multitenant");

  make_database(2);
  Json tenants = overview()["tenants"];
  ASSERT_EQ(tenants.size(), 2u);
  store::Connection c = store::conn();
  for (std::int64_t id = 1; id <= 2; ++id) {
    Json expected = store::tenant_public(c.query_one("SELECT * FROM tenants WHERE id=?", Json::array({id})));
    expected["dataStats"] = store::central_stats(c, id);
    expected["zatcaStatus"] = einvoice::owner_zatca_tenant_status(c, id);
    const Json& item = tenants.at(static_cast<std::size_t>(id - 1));
    EXPECT_EQ(item, expected);
    EXPECT_EQ(keys(item).back(), "zatcaStatus");
  }
  EXPECT_EQ(tenants[0]["dataStats"]["revision"], 0);
  EXPECT_EQ(tenants[0]["dataStats"]["updatedAt"], "");
}

}  // namespace
}  // namespace tavek::http
