// The institution's routes on requests built in memory over a temporary program folder: the health
// report, the session and data reads, activity and legal state, the whole-document save and its
// beacon, the legal acceptance and the mobile-access switch.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/json_text.h"
#include "base/text.h"
#include "server/config.h"
#include "server/dates.h"
#include "server/network/network_settings.h"
#include "server/run_time_state.h"
#include "server/security/install_key.h"
#include "server/security/process_lock.h"
#include "server/security/session_timings.h"
#include "server/security/sessions.h"
#include "server/store/audit.h"
#include "server/store/db.h"
#include "server/store/legal.h"
#include "server/store/open_connection.h"
#include "server/store/tenant_data.h"
#include "server/technicians/mobile_access.h"
#include "tests/http/account_world.h"
#include "tests/http/http_world.h"
#include "tests/http/tech_sign_in_world.h"
#include "tests/support/json_reads.h"
#include "tests/support/lock_probe.h"

namespace tavek::http {
namespace {

namespace fs = std::filesystem;
using tavek::testing::keys;
using tavek::testing::lock_free_elsewhere;
using testing::AccountWorld;
using testing::FreshHttpWorld;
using testing::HttpWorld;

// Peer address and Host header are passed together to make a request look as if it came from
// another device on the local network.
constexpr const char* kRemotePeer = "192.168.1.50";
constexpr const char* kLanHost = "192.168.1.20:8765";
// These replies are compared as whole bodies, so the space after the colon is part of what is
// checked. kOutdated is the bare message, because it is compared after error_of has taken it out
// of the JSON.
constexpr const char* kUnknown = R"({"error": "API غير موجود"})";
constexpr const char* kLogin = R"({"error": "الرجاء تسجيل الدخول"})";
constexpr const char* kBadJson = R"({"error": "صيغة JSON غير صحيحة"})";
constexpr const char* kBadData = R"({"error": "بيانات المؤسسة غير صحيحة"})";
constexpr const char* kInvalidSession = R"({"error": "جلسة غير صالحة"})";
constexpr const char* kOutdated = "تم تحديث النسخة القانونية. افتح السياسات ووافق على النسخة الحالية.";

class InstitutionReads : public FreshHttpWorld {
 protected:
  // A stored document of the tenant with two assets whose plan is due.
  void store_due_plans(std::int64_t tid) {
    // The plans' nextDate lies years in the past, so both are due whatever day the test runs.
    // Persisting brings a tenant without earlier saves to revision 1; the orders are left for the
    // first read to create.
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

TEST_F(InstitutionReads, HealthReport) {
  make_database(2);
  Json h = body(get("/api/health"));
  // The keys are compared as an ordered list, so moving a field in the report fails here just as
  // adding or removing one does.
  EXPECT_EQ(keys(h), (std::vector<std::string>{"ok", "version", "build", "instanceId", "time", "storage",
                                               "sessions", "mobileAccess", "runProfile", "security"}));
  EXPECT_EQ(h["ok"], true);
  EXPECT_EQ(h["version"], "1.1.0");
  EXPECT_EQ(h["build"], "RC2.11.16");
  EXPECT_EQ(h["instanceId"], cfg().INSTANCE_ID);
  EXPECT_FALSE(cfg().INSTANCE_ID.empty());
  // Local time to the second: every digit shown as '#', the rest as it stands.
  std::string time_shape = h["time"].get<std::string>();
  for (char& c : time_shape)
    if (c >= '0' && c <= '9') c = '#';
  EXPECT_EQ(time_shape, "####-##-##T##:##:##");
  EXPECT_EQ(h["storage"], "normalized-multitenant");
  EXPECT_EQ(h["sessions"], "expiring");
  EXPECT_EQ(h["runProfile"], "normal");
  EXPECT_EQ(h["security"],
            json::parse(R"({"credentialHash": "PBKDF2-SHA256", "backupIntegrity": "HMAC-SHA256",
      "loginRateLimit": true, "remoteScope": "technician+institution-mobile; owner-via-owner-gateway",
      "publicGatewaySafe": true, "preventiveMaintenance": true, "customerSignature": true,
      "networkMode": "local", "finalQA": true})"));

  // mobileAccess needs both conditions: "lan" mode and a switched-on institution. Either one alone
  // gives false, as the first and last rows show. The request carries no session, so the switch of
  // tenant 2 counts for the server as a whole.
  struct Case {
    const char* mode;
    bool switch_on;
    bool expected;
  } cases[] = {{"local", true, false}, {"lan", true, true}, {"lan", false, false}};
  for (const Case& c : cases) {
    // The profile is given as "Developer" and reported as "developer", so the setting is read
    // without regard to this capital.
    install({{"TAVEK_NETWORK_MODE", c.mode}, {"TAVEK_RUN_PROFILE", "Developer"}});
    network::set_mobile_access(2, c.switch_on);
    Json r = body(get("/api/health"));
    EXPECT_EQ(r["mobileAccess"], c.expected) << c.mode << c.switch_on;
    EXPECT_EQ(r["security"]["networkMode"], c.mode);
    EXPECT_EQ(r["runProfile"], "developer");
  }

  // Polled while the server waits on other work: it never waits for the lock.
  std::promise<void> held;
  // Two promises order the threads: held tells the test that the lock is taken, done tells the
  // holder to let go.
  std::promise<void> done;
  // The lock has to be held by a second thread. The mutex is recursive, so if the test thread held
  // it, a route that locks would simply enter again and the check would prove nothing.
  std::thread holder([&] {
    std::lock_guard<std::recursive_mutex> l(security::process_lock());
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();
  // done is set after this request returns, so a health route that waited for the lock would hang
  // the test here.
  EXPECT_EQ(get("/api/health").status(), 200);
  done.set_value();
  holder.join();
}

TEST_F(InstitutionReads, SessionAndDataRunThePreventiveCheckFirst) {
  make_database(2);
  const std::string one = client_session(1);
  const std::string two = client_session(2);

  // This read comes before store_due_plans, so the preventive check has nothing to create and
  // writes nothing: the revision is still 0.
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
  // Two assets with one due plan each give two orders. Both are stored in one step: the revision
  // was 1 after store_due_plans and is 2 now, not 3.
  EXPECT_EQ(d["preventiveCreated"], 2);
  EXPECT_EQ(d["revision"], 2);
  EXPECT_EQ(d["data"]["orders"].size(), 2u);
  EXPECT_EQ(d["storage"], "normalized-multitenant");
  EXPECT_FALSE(d["updatedAt"].get<std::string>().empty());
  // A read that creates no orders must not write. If it did, revision and updatedAt would move and
  // a client holding revision 2 would meet a conflict on its next save.
  Json again = body(get("/api/client/data", one));
  EXPECT_EQ(again["preventiveCreated"], 0);
  EXPECT_EQ(again["revision"], 2);
  EXPECT_EQ(again["updatedAt"], d["updatedAt"]);

  // Session read: it makes them too, and its revision already counts them.
  store_due_plans(2);
  EXPECT_EQ(body(get("/api/client/session", two))["revision"], 2);
  // Zero created but two orders present proves that the session read above did the work; the data
  // read found it done.
  Json after = body(get("/api/client/data", two));
  EXPECT_EQ(after["preventiveCreated"], 0);
  EXPECT_EQ(after["data"]["orders"].size(), 2u);
}

TEST_F(InstitutionReads, ALargeDocumentReadsAsItsWholeText) {
  // Lists long enough to be written in runs on the workers, beside short and empty ones; contracts
  // and receipts in their public form.
  make_database(1);
  Json data = store::empty_data("مؤسسة \"كبيرة\"");
  // The values are picked for the text writer: quotes, a backslash, a line break and an emoji need
  // correct escaping or copying, i / 7.0 needs many digits, and 1e-7 * i gives very small numbers.
  // The empty tags list sits inside a long one.
  for (int i = 0; i < 150; ++i) {
    const std::string n = std::to_string(i);
    data["clients"].push_back(Json{
        {"id", "c" + n}, {"name", "عميل \\ " + n + "\n😀"}, {"balance", i / 7.0}, {"tags", Json::array()}});
    data["orders"].push_back(
        Json{{"id", i + 1}, {"clientId", "c1"}, {"status", "new"}, {"amount", 99.5 * i}, {"paid", 1e-7 * i}});
  }
  for (int i = 0; i < 70; ++i) {
    const std::string n = std::to_string(i);
    data["contracts"].push_back(Json{{"id", "k" + n}, {"clientId", "c1"}, {"value", 1200.75}});
    data["customerReceipts"].push_back(
        Json{{"id", "r" + n}, {"clientId", "c1"}, {"contractId", "k1"}, {"amount", 10.5 + i}});
  }
  store::TenantDocument stored;
  {
    store::Connection c = store::conn();
    store::persist_normalized_data(c, 1, data);
    c.commit();
    // The document is loaded again after the commit, so the expectation is built from what the
    // store returns and not from the object that was passed in.
    stored = store::load_normalized_data(c, 1);
  }
  // The members are added in the order of the reply, because the comparison below is on text. No
  // asset has a plan in this document, so preventiveCreated is 0 and the read leaves the revision
  // as loaded.
  Json expected = Json::object();
  expected["data"] = stored.data;
  expected["revision"] = stored.revision;
  expected["updatedAt"] = stored.updated_at;
  expected["storage"] = "normalized-multitenant";
  expected["preventiveCreated"] = 0;
  Reply r = get("/api/client/data", client_session(1));
  EXPECT_EQ(r.status(), 200);
  // The reply must equal, byte for byte, the text that json::spaced writes in one go; a lost
  // separator or a swapped run between two list parts would show here.
  EXPECT_EQ(r.body(), json::spaced(expected));
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body().size()));
}

TEST_F(InstitutionReads, SessionOfARemovedTenantIsOver) {
  make_database(1);
  const std::string token = client_session(1);
  {
    store::Connection c = store::conn();
    // The token stays in the session store while its tenant row goes, so the route itself has to
    // notice the missing row. The client gets an ended session, not a server error.
    c.execute("DELETE FROM tenants WHERE id=1");
    c.commit();
  }
  Reply r = get("/api/client/session", token);
  EXPECT_EQ(r.status(), 401);
  EXPECT_EQ(r.body(), "{\"error\": \"انتهت جلسة الدخول\"}");
  // The refusal leaves the route early, and the process lock must be released on that path too.
  // This thread could re-enter the recursive lock, so its own success in taking it would not be
  // evidence.
  EXPECT_TRUE(lock_free_elsewhere());
}

TEST_F(InstitutionReads, ABrokenStoredOrderFailsTheReadAndReleasesTheLock) {
  make_database(2);
  store_due_plans(1);
  {
    store::Connection c = store::conn();
    // The payload is cut off after "{broken" and cannot be parsed. It is inserted by SQL because
    // the normal persist takes a JSON document and would write valid text.
    c.execute("INSERT INTO orders(tenant_id,item_id,sort_index,payload_json) VALUES(1,'bad',9,'{broken')");
    c.commit();
  }
  Reply r = get("/api/client/data", client_session(1));
  EXPECT_EQ(r.status(), 500);
  const std::string message = body(r)["error"];
  const std::string prefix = "حدث خطأ داخلي. رقم التتبع: ";
  // rfind with start 0 can match at the very beginning and nowhere else, so it tests for the
  // prefix. It is an ASSERT because the substr below needs a message at least that long.
  ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
  std::ifstream log(cfg().ERROR_LOG);
  std::stringstream logged;
  logged << log.rdbuf();
  // What follows the prefix is the tracking number. Finding it in the error log ties the reply a
  // user sees to the entry a maintainer can look up.
  EXPECT_NE(logged.str().find(message.substr(prefix.size())), std::string::npos);

  // Nothing was stored, and the lock is free for the next locked read.
  store::Connection c = store::conn();
  // Revision 1 comes from store_due_plans. The count of 1 is the broken row alone; had the two due
  // orders been stored before the failure, it would be 3.
  EXPECT_EQ(c.query_one("SELECT revision FROM tenant_meta WHERE tenant_id=1")->at("revision"), 1);
  EXPECT_EQ(c.query_one("SELECT count(*) AS n FROM orders WHERE tenant_id=1")->at("n"), 1);
  EXPECT_TRUE(lock_free_elsewhere());
  // Tenant 2 has its own document, so one institution's broken row must not stop the other from
  // reading.
  EXPECT_EQ(get("/api/client/session", client_session(2)).status(), 200);
}

TEST_F(InstitutionReads, OtherDevicesReadOnlyInstitutionsWithMobileAccessOn) {
  make_database(2);
  store_due_plans(2);
  // Tenant 1 alone is switched on. Tenant 2 keeps a valid session and two due plans, so the
  // refusals below can come from the switch and not from a missing login.
  network::set_mobile_access(1, true);
  const std::string a = client_session(1);
  const std::string b = client_session(2);
  EXPECT_EQ(get("/api/client/session", a, kRemotePeer, kLanHost).status(), 200);
  EXPECT_EQ(get("/api/client/data", a, kRemotePeer, kLanHost).status(), 200);
  for (const char* path : {"/api/client/session", "/api/client/data"}) {
    Reply r = get(path, b, kRemotePeer, kLanHost);
    EXPECT_EQ(r.status(), 403) << path;
    EXPECT_EQ(r.body(), "{\"error\": \"هذا المسار متاح فقط على كمبيوتر المؤسسة\"}");
  }
  // B's due plan was not turned into an order.
  EXPECT_EQ(store::conn().query_one("SELECT count(*) AS n FROM orders WHERE tenant_id=2")->at("n"), 0);
  // The same token works from this computer, and now both orders are made. The zero above
  // therefore means that the access check runs ahead of the preventive check, so a refused request
  // changes nothing.
  Reply local = get("/api/client/data", b);
  EXPECT_EQ(local.status(), 200);
  EXPECT_EQ(body(local)["preventiveCreated"], 2);
}

TEST_F(InstitutionReads, ActivityListsTheTenantsOwnNewestRows) {
  make_database(2);
  {
    store::Connection c = store::conn();
    // The rows of the two tenants alternate. If the limit of 80 were applied before the tenant
    // filter, tenant 1 would get about 40 rows. With 81 own rows, the newest 80 run from a81 down
    // to a2 and a1 drops out.
    for (int i = 1; i <= 81; ++i) {
      store::audit(c, 1, "tenant", "a" + std::to_string(i), "");
      store::audit(c, 2, "tenant", "other", "");
    }
    c.commit();
  }
  Json list = body(get("/api/client/activity", client_session(1)))["activity"];
  ASSERT_EQ(list.size(), 80u);
  EXPECT_EQ(keys(list[0]), (std::vector<std::string>{"id", "at", "actor", "action", "detail"}));
  EXPECT_EQ(list.front()["action"], "a81");
  EXPECT_EQ(list.back()["action"], "a2");
  for (const Json& row : list) EXPECT_NE(row["action"], "other");
}

TEST_F(InstitutionReads, LegalStateFollowsTheStoredAcceptance) {
  make_database(1);
  const std::string& hash = store::legal_policy_hash();
  // Acceptance counts when version and hash both match the current policy. An empty hash with the
  // right version does not pass, so a row stored without a hash asks for acceptance again.
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, std::string>> row;  // version, hash
    bool accepted;
  } cases[] = {
      {"no row", std::nullopt, false},
      {"older version", std::pair<std::string, std::string>{"2025.01-L1", hash}, false},
      {"current version, empty hash", std::pair<std::string, std::string>{store::LEGAL_VERSION, ""}, false},
      {"current version, other hash",
       std::pair<std::string, std::string>{store::LEGAL_VERSION, std::string(64, 'a')}, false},
      {"current version and hash", std::pair<std::string, std::string>{store::LEGAL_VERSION, hash}, true},
  };
  const std::string token = client_session(1);
  for (const Case& c : cases) {
    {
      store::Connection db = store::conn();
      // The table is emptied for each case, so the reply depends on this case's row and not on one
      // left by the case before.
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
    // The version is written out here although the cases use store::LEGAL_VERSION, so raising the
    // constant fails this line until the test is updated as well.
    EXPECT_EQ(s["version"], "2026.09-L2");
    EXPECT_EQ(s["policyHash"], hash);
    EXPECT_EQ(s["accepted"], c.accepted) << c.name;
    // Time and actor are reported from the row even when it is out of date; accepted alone tells
    // the client whether it still counts.
    EXPECT_EQ(s["acceptedAt"], c.row ? "2026-02-01T09:00:00" : "") << c.name;
    EXPECT_EQ(s["actor"], c.row ? "manager" : "") << c.name;
  }
  EXPECT_EQ(body(get("/api/client/mobile-access", token)), technicians::mobile_access_info(1));
}

class InstitutionSave : public HttpWorld {
 protected:
  // The environment is installed before the key cache is reset, so the next use of the key works
  // from this fixture's setting. TearDown resets the cache again to keep that key out of later
  // tests.
  void SetUp() override {
    HttpWorld::SetUp();
    install({{"TAVEK_SECURITY_KEY", "put-routes-test"}});
    server::reset_run_time_state();
    security::reset_security_key_cache();
    make_database(1);
  }
  void TearDown() override {
    security::reset_security_key_cache();
    HttpWorld::TearDown();
  }

  // Reads through a new connection, so it sees what the route has committed. A tenant without a
  // save yet yields 0.
  static std::int64_t stored_revision() {
    store::Connection c = store::conn();
    return store::load_normalized_data(c, 1).revision;
  }

  // As a member, the clock is fixed before SetUp runs and before a test issues a session, so
  // session ages change through advance and not with the speed of the test.
  clock::FixedClock clock_{1749564309.0};
};

TEST_F(InstitutionSave, FrameAnswersBeforeAnyRoute) {
  const std::string token = client_session(1);
  // Issued at the same moment as the first token but left unused until the clock moves, so no
  // request can have extended it.
  const std::string expiring = client_session(1);
  struct Case {
    const char* label;
    const char* path;
    std::string body;
    bool with_session;
    int status;
    std::string reply;
  };
  const std::string save = R"({"data": {}})";
  // The rows pin the order of the checks. Broken JSON gives 400 even on an unknown path without a
  // session, so the syntax is checked first. "[1, 2]" is valid JSON: without a session it gives
  // 401, with one 400. The session is therefore checked before the body must be an object, and the
  // data member comes last.
  const std::vector<Case> cases = {
      {"trailing slash", "/api/client/data/", save, true, 404, kUnknown},
      {"longer name", "/api/client/datax", save, true, 404, kUnknown},
      {"prefix without its slash", "/api/client/tech-accounts", save, true, 404, kUnknown},
      {"unknown path, malformed body", "/api/nothing/here", "{\"data\":", false, 400, kBadJson},
      {"no session", "/api/client/data", save, false, 401, kLogin},
      {"no session, body not looked at", "/api/client/data", "[1, 2]", false, 401, kLogin},
      {"no data", "/api/client/data", R"({"baseRevision": 3})", true, 400, kBadData},
      {"data a list", "/api/client/data", R"({"data": [1]})", true, 400, kBadData},
      {"body an array", "/api/client/data", "[1, 2]", true, 400, kBadJson},
      {"body a number", "/api/client/data", "5", true, 400, kBadJson},
      {"body null", "/api/client/data", "null", true, 400, kBadJson},
  };
  for (const Case& c : cases) {
    const Reply r = put(c.path, c.body, c.with_session ? token : "");
    EXPECT_EQ(r.status(), c.status) << c.label;
    EXPECT_EQ(r.body(), c.reply) << c.label;
  }
  // Not one of the refused requests may have reached the store, so the revision is unchanged.
  EXPECT_EQ(stored_revision(), 0);

  // An expired session is no session.
  clock_.advance(security::CLIENT_IDLE_MINUTES * 60 + 1);
  const Reply late = put("/api/client/data", save, expiring);
  EXPECT_EQ(late.status(), 401);
  EXPECT_EQ(late.body(), kLogin);
}

TEST_F(InstitutionSave, DataSaveAndConflict) {
  const std::string token = client_session(1);
  // The document is kept as text so that it can be joined into bodies that differ in baseRevision
  // alone.
  const std::string data = json::compact(store::empty_data("Tenant 1"));

  // Without a baseRevision there is nothing to compare, so the save goes through and the revision
  // rises from 0 to 1.
  const Reply saved = put("/api/client/data", R"({"data": )" + data + "}", token);
  ASSERT_EQ(saved.status(), 200) << saved.body();
  const Json reply = json::parse(saved.body());
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["revision"], 1);
  EXPECT_EQ(reply["storage"], "normalized-multitenant");

  // The text "1" is accepted as the number 1 and equals the current revision, so this save brings
  // it to 2.
  const Reply again = put("/api/client/data", R"({"baseRevision": "1", "data": )" + data + "}", token);
  EXPECT_EQ(again.status(), 200) << again.body();

  // A base that is not a number must not be treated as absent, since that would overwrite without
  // a check. It is a conflict, and the reply carries revision 2 so the client knows what it has to
  // load.
  const Reply stale = put("/api/client/data", R"({"baseRevision": "abc", "data": )" + data + "}", token);
  EXPECT_EQ(stale.status(), 409);
  EXPECT_EQ(
      stale.body(),
      R"({"error": "تم تعديل بيانات المؤسسة من جلسة أخرى. تم إيقاف الحفظ لمنع الكتابة فوق التغييرات.", )"
      R"("latestRevision": 2})");
  EXPECT_EQ(stored_revision(), 2);

  // The tenant row gone: the session still passes the gate, the save finds no tenant.
  const std::string orphan = client_session(9);
  const Reply missing = put("/api/client/data", R"({"data": )" + data + "}", orphan);
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body(), R"({"error": "المؤسسة غير موجودة"})");
}

class InstitutionSettings : public AccountWorld {
 protected:
  void SetUp() override {
    AccountWorld::SetUp();
    plant_tenant(1, "TV-000001", "code-1111");
    plant_tenant(2, "TV-000002", "code-2222");
    token_ = client_session(1);
  }
  static std::optional<Json> legal_row(std::int64_t tenant) {
    return store::conn().query_one("SELECT * FROM legal_acceptances WHERE tenant_id=?",
                                   Json::array({tenant}));
  }
  // No row and a stored 0 are different results: nullopt means that the switch was not written, 0
  // that it was turned off. The table test below relies on this to tell a refusal from a
  // successful "off".
  static std::optional<std::int64_t> switch_of(std::int64_t tenant) {
    auto row = store::conn().query_one("SELECT mobile_access_enabled FROM tenant_settings WHERE tenant_id=?",
                                       Json::array({tenant}));
    if (!row) return std::nullopt;
    return row->at("mobile_access_enabled").get<std::int64_t>();
  }
  // A missing file gives nullopt, which the tests use to tell "not written" from "written with an
  // empty value".
  static std::optional<Json> file_json(const fs::path& p) {
    std::optional<std::string> text = files::read(p);
    if (!text) return std::nullopt;
    return json::parse(*text);
  }
  // Fixed before any session is issued, so sessions and stamps follow it.
  clock::FixedClock clock_{1'800'000'000};
  // Held as a member because the switch test has to replace it after each configure call.
  std::string token_;
};

TEST_F(InstitutionSettings, LegalAcceptance) {
  // The order of the rows matters: nothing is reset between them, and each refusal asserts that
  // there is no row and no audit line. The accepted case therefore has to stay last. The version
  // is compared exactly, so surrounding spaces are not trimmed and a number is refused.
  struct Case {
    const char* name;
    Json body;
    int status;
  } cases[] = {
      {"absent", Json::object(), 409},
      {"older version", {{"version", "2026.09-L1"}}, 409},
      {"spaces around", {{"version", " 2026.09-L2 "}}, 409},
      {"a number", {{"version", 2026.09}}, 409},
      {"current", {{"version", "2026.09-L2"}}, 200},
  };
  for (const Case& c : cases) {
    Reply r = post({"/api/client/legal/accept", c.body, token_});
    EXPECT_EQ(r.status(), c.status) << c.name;
    if (c.status == 409) {
      EXPECT_EQ(error_of(r), kOutdated) << c.name;
      EXPECT_FALSE(legal_row(1)) << c.name;
      EXPECT_TRUE(audit_rows().empty()) << c.name;
    }
  }
  // The clock stands still during the loop, so the time read now equals the one stored by the
  // request.
  const std::string first = server::now_iso();
  const std::optional<Json> row = legal_row(1);
  ASSERT_TRUE(row);
  // Comparing the row as text also pins the column order. The client sent a version and nothing
  // more; the policy hash is supplied by the server.
  EXPECT_EQ(json::spaced(*row), json::spaced(Json{{"tenant_id", 1},
                                                  {"legal_version", "2026.09-L2"},
                                                  {"accepted_at", first},
                                                  {"actor", "manager"},
                                                  {"policy_hash", store::legal_policy_hash()}}));
  EXPECT_EQ(audit_rows(),
            (std::vector<std::string>{"tenant legal_acceptance 1 تم قبول السياسات القانونية 2026.09-L2"}));
  // The read route sees the acceptance as current.
  Reply legal =
      run(make("GET", "/api/client/legal", {{"Host", "localhost"}, {"Authorization", "Bearer " + token_}}));
  EXPECT_EQ(reply_json(legal)["accepted"], true) << legal.body();

  clock_.advance(3600);
  const std::string later = server::now_iso();
  // Accepting again replaces the tenant's row: the count stays 1 and accepted_at moves an hour on.
  // The audit keeps both events.
  Reply again = post({"/api/client/legal/accept", {{"version", "2026.09-L2"}}, token_});
  EXPECT_EQ(again.body(), json::spaced(Json{{"ok", true}, {"version", "2026.09-L2"}, {"acceptedAt", later}}));
  EXPECT_EQ(store::conn().query_one("SELECT count(*) AS n FROM legal_acceptances")->at("n"), 1);
  EXPECT_EQ(legal_row(1)->at("accepted_at"), later);
  EXPECT_EQ(audit_rows().size(), 2u);

  // A session whose tenant row is gone meets the foreign key.
  Reply gone = post({"/api/client/legal/accept", {{"version", "2026.09-L2"}}, client_session(99)});
  EXPECT_EQ(gone.status(), 500);
  EXPECT_TRUE(text::starts_with(error_of(gone), "حدث خطأ داخلي. رقم التتبع: "));
  EXPECT_FALSE(legal_row(99));
  EXPECT_EQ(audit_rows().size(), 2u);
}

TEST_F(InstitutionSettings, MobileAccessSwitchAndPublicAddress) {
  // The wording of the audit line depends on the address in force after the save: with a public
  // address it speaks of the internet, without one of the local network.
  const std::string on_lan =
      "tenant mobile_access 1 تم تفعيل دخول المؤسسة والفنيين من الجوال عبر الشبكة المحلية";
  const std::string on_net = "tenant mobile_access 1 تم تفعيل دخول المؤسسة والفنيين من الجوال عبر الإنترنت";
  const std::string off = "tenant mobile_access 1 تم إيقاف دخول المؤسسة والفنيين من الجوال";
  const std::string env_refusal = "الرابط الخارجي مضبوط من TAVEK_PUBLIC_URL ولا يمكن تغييره من الواجهة";
  const std::string shared_refusal =
      "الرابط الخارجي إعداد مشترك لكل المؤسسات على هذا الخادم ويضبط من TAVEK_PUBLIC_URL، ولا يمكن لمؤسسة "
      "تغييره";
  // A missing publicUrl keeps the stored address; an empty text or null clears it but leaves the
  // file. With TAVEK_PUBLIC_URL set, sending the field at all is refused, even when empty. With
  // two institutions a different address gives 403, while the one in force passes once its host is
  // lower-cased and its /technician path dropped.
  struct Case {
    const char* name;
    bool env = false;              // TAVEK_PUBLIC_URL set
    const char* stored = nullptr;  // the address in the file before
    bool other_on = false;         // a second institution, its switch on
    // enabled is judged by truth value, not by type: the text "false" is not empty and turns the
    // switch on, while 0, false or a missing member turn it off.
    Json body;
    int status;
    // A refused row expects nullopt here and not 0, so a bad address must stop the request before
    // the switch is stored.
    std::optional<std::int64_t> switched;  // tenant 1's row after
    std::optional<std::string> file_url;   // the file's publicUrl after (none: no file)
    std::string audit;                     // "" none
    std::string error = "";
  } cases[] = {
      {"on, no address", false, nullptr, false, {{"enabled", true}}, 200, 1, std::nullopt, on_lan},
      {"on, address kept",
       false,
       "https://kept.example.com",
       false,
       {{"enabled", true}},
       200,
       1,
       "https://kept.example.com",
       on_net},
      {"on, portal address",
       false,
       nullptr,
       false,
       {{"enabled", true}, {"publicUrl", "https://Portal.Example.com/technician/"}},
       200,
       1,
       "https://portal.example.com",
       on_net},
      {"text false is on, address cleared",
       false,
       "https://kept.example.com",
       false,
       {{"enabled", "false"}, {"publicUrl", ""}},
       200,
       1,
       "",
       on_lan},
      {"off, null clears",
       false,
       "https://kept.example.com",
       false,
       {{"enabled", false}, {"publicUrl", nullptr}},
       200,
       0,
       "",
       off},
      {"absent is off, another tenant on", false, nullptr, true, Json::object(), 200, 0, std::nullopt, off},
      {"environment, no address", true, nullptr, false, {{"enabled", true}}, 200, 1, std::nullopt, on_net},
      {"environment, off", true, nullptr, false, {{"enabled", 0}}, 200, 0, std::nullopt, off},
      {"environment, any address",
       true,
       nullptr,
       false,
       {{"enabled", true}, {"publicUrl", ""}},
       400,
       std::nullopt,
       std::nullopt,
       "",
       env_refusal},
      {"http",
       false,
       "https://kept.example.com",
       false,
       {{"enabled", true}, {"publicUrl", "http://portal.example.com"}},
       400,
       std::nullopt,
       "https://kept.example.com",
       "",
       "الرابط الخارجي يجب أن يبدأ بـ https:// ويحتوي على اسم نطاق صالح"},
      {"another path",
       false,
       nullptr,
       false,
       {{"enabled", true}, {"publicUrl", "https://portal.example.com/admin"}},
       400,
       std::nullopt,
       std::nullopt,
       "",
       "استخدم اسم النطاق فقط أو رابط /technician"},
      {"credentials",
       false,
       nullptr,
       false,
       {{"enabled", true}, {"publicUrl", "https://user:pw@portal.example.com"}},
       400,
       std::nullopt,
       std::nullopt,
       "",
       "الرابط الخارجي لا يقبل بيانات دخول أو معاملات أو جزء #"},
      {"two institutions, another address",
       false,
       "https://kept.example.com",
       true,
       {{"enabled", true}, {"publicUrl", "https://attacker.example"}},
       403,
       std::nullopt,
       "https://kept.example.com",
       "",
       shared_refusal},
      {"two institutions, the address in force",
       false,
       "https://kept.example.com",
       true,
       {{"enabled", true}, {"publicUrl", "https://KEPT.example.com/technician"}},
       200,
       1,
       "https://kept.example.com",
       on_net},
      {"this computer",
       false,
       "https://kept.example.com",
       false,
       {{"enabled", true}, {"publicUrl", "https://localhost:8443"}},
       400,
       std::nullopt,
       "https://kept.example.com",
       "",
       "الرابط الخارجي يجب أن يكون عنوانًا على الإنترنت، لا هذا الكمبيوتر أو عنوانه في الشبكة المحلية"},
  };
  for (const Case& c : cases) {
    // A fresh installation state for each row.
    {
      // Tenant 2 is removed as well, because a second institution changes the rules for the
      // address; rows that need it plant it again below.
      store::Connection db = store::conn();
      db.execute("DELETE FROM tenant_settings");
      db.execute("DELETE FROM audit");
      db.execute("DELETE FROM tenants WHERE id=2");
      db.commit();
    }
    configure(c.env ? platform::Environment{{"TAVEK_PUBLIC_URL", "https://env.example.com"}}
                    : platform::Environment{});
    token_ = client_session(1);  // a new configuration starts without sessions
    // The files are removed after configure, so cfg() names the paths of the configuration the
    // request will use.
    fs::remove(cfg().REMOTE_ACCESS_FILE);
    fs::remove(cfg().MOBILE_ACCESS_FILE);
    if (c.stored) network::set_configured_public_url(c.stored);
    if (c.other_on) {
      plant_tenant(2, "TV-000002", "code-2222");
      network::set_mobile_access(2, true);
    }
    // Taken after the preparation above, which may itself have written this file, so the
    // comparison below isolates what the request did.
    const std::optional<Json> cache_before = file_json(cfg().MOBILE_ACCESS_FILE);

    Reply r = post({"/api/client/mobile-access", c.body, token_});
    ASSERT_EQ(r.status(), c.status) << c.name << " " << r.body();
    EXPECT_EQ(switch_of(1), c.switched) << c.name;
    const std::optional<Json> file = file_json(cfg().REMOTE_ACCESS_FILE);
    EXPECT_EQ(file ? std::optional<std::string>((*file)["publicUrl"].get<std::string>()) : std::nullopt,
              c.file_url)
        << c.name;
    // The whole list is compared, so a success leaves exactly one line and a refusal none.
    EXPECT_EQ(audit_rows(), c.audit.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.audit})
        << c.name;
    const std::optional<Json> cache = file_json(cfg().MOBILE_ACCESS_FILE);
    if (c.status == 200) {
      ASSERT_TRUE(cache) << c.name;
      // The cached flag covers the server, not one tenant: it is true while either institution is
      // on. In the row "absent is off, another tenant on", tenant 1 stores 0 and the flag is still
      // true. Reading *c.switched is valid because the rows with status 200 carry a value.
      EXPECT_EQ((*cache)["enabled"], *c.switched == 1 || c.other_on) << c.name;
      EXPECT_EQ(r.body(), json::spaced(technicians::mobile_access_info(1))) << c.name;
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.name;
      // A refusal must neither create nor remove the cache file. Its content is not compared.
      EXPECT_EQ(cache.has_value(), cache_before.has_value()) << c.name;
    }
  }
  // The shown root of a stored portal address.
  configure({});
  token_ = client_session(1);
  ASSERT_EQ(post({"/api/client/mobile-access",
                  {{"enabled", true}, {"publicUrl", "https://Portal.Example.com/technician/"}},
                  token_})
                .status(),
            200);
  // The second request leaves publicUrl out, so the root shown is the stored one: host in lower
  // case, without the /technician path.
  EXPECT_EQ(reply_json(post({"/api/client/mobile-access", {{"enabled", true}}, token_}))["publicRoot"],
            "https://portal.example.com");

  // A session whose tenant row is gone.
  Reply gone = post({"/api/client/mobile-access", {{"enabled", true}}, client_session(99)});
  EXPECT_EQ(gone.status(), 404);
  EXPECT_EQ(gone.body(), R"({"error": "المؤسسة غير موجودة"})");
  EXPECT_FALSE(switch_of(99));
}

class Beacon : public testing::TechSignInWorld {
 protected:
  // The token under test travels in the body. The header token is a separate argument so that a
  // test can send a valid one there and show that it is ignored.
  static Reply beacon(const Json& body, const std::string& header_token = "") {
    return post({"/api/client/beacon", body, header_token});
  }
  // The name is the part that varies, so successive saves can send different documents for the
  // same technician.
  static Json document(const std::string& name) {
    Json data = store::empty_data("شركة الاختبار");
    data["techs"] =
        Json::array({{{"id", 101}, {"techNumber", "00042"}, {"name", name}, {"status", "active"}}});
    return data;
  }
  static std::int64_t revision() {
    store::Connection c = store::conn();
    return store::load_normalized_data(c, 1).revision;
  }
};

TEST_F(Beacon, SessionComesOnlyFromTheBody) {
  clock::FixedClock fixed(1'800'000'000);
  // Both sessions start at minute 0. The first is used at minute 179 and its idle time starts
  // over; the second stays unused and is 181 minutes idle when the cases run.
  const std::string live = client_session(1);
  const std::string expiring = client_session(1);
  fixed.advance(179 * 60.0);
  EXPECT_EQ(beacon({{"token", live}, {"data", document("سالم")}}).status(), 200);
  fixed.advance(2 * 60.0);
  // Read after the successful beacon, so the comparison below covers the refused ones alone.
  const std::int64_t start = revision();
  struct {
    const char* name;
    Json body;
  } cases[] = {
      {"no token", {{"data", document("x")}}},
      {"empty token", {{"token", ""}, {"data", document("x")}}},
      {"null token", {{"token", nullptr}, {"data", document("x")}}},
      {"unknown token", {{"token", "unknown"}, {"data", document("x")}}},
      {"expired token", {{"token", expiring}, {"data", document("x")}}},
  };
  for (const auto& c : cases) {
    Reply r = beacon(c.body, live);  // a live session in the header does not stand in
    EXPECT_EQ(r.status(), 401) << c.name;
    EXPECT_EQ(r.body(), kInvalidSession) << c.name;
  }
  EXPECT_EQ(revision(), start);
  // The successful beacon 181 minutes after the session began slid its idle end.
  EXPECT_EQ(beacon({{"token", live}, {"data", document("x")}}).status(), 200);
}

TEST_F(Beacon, ConflictsAreOrdinaryReplies) {
  const std::string token = client_session(1);
  // An absent base leaves the member out of the body, whereas a JSON null is sent as null. The two
  // are separate inputs and both have to save.
  auto save = [&](const char* name, const std::optional<Json>& base) {
    Json body = {{"token", token}, {"data", document(name)}};
    if (base) body["baseRevision"] = *base;
    return beacon(body);
  };
  // The starting revision is read and not assumed, because the fixture may already have saved a
  // document.
  const std::int64_t first = revision();
  Reply saved = save("a", std::nullopt);
  ASSERT_EQ(saved.status(), 200) << saved.body();
  const Json ok = reply_json(saved);
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["revision"], first + 1);
  EXPECT_EQ(ok["storage"], "normalized-multitenant");
  EXPECT_TRUE(ok.contains("updatedAt"));
  EXPECT_TRUE(ok.contains("documentSync"));

  // "CURRENT" and "CURRENT-TEXT" are markers that the loop replaces, since successful rows raise
  // the revision and a fixed number would go stale. Null and empty text mean no base. The number 0
  // does not: it is compared, and is behind by then, so it conflicts.
  struct {
    const char* name;
    Json base;
    bool saves;
  } cases[] = {
      {"null", nullptr, true},
      {"empty text", "", true},
      {"current as a number", "CURRENT", true},
      {"current as text", "CURRENT-TEXT", true},
      {"stale", 0, false},
      {"abc", "abc", false},
  };
  for (const auto& c : cases) {
    const std::int64_t now = revision();
    Json base = c.base;
    if (base == "CURRENT") base = now;
    if (base == "CURRENT-TEXT") base = std::to_string(now);
    Reply r = save(c.name, base);
    // A conflict is answered with 200 as well, so the body is what tells the outcomes apart: ok is
    // false and the current revision is given.
    EXPECT_EQ(r.status(), 200) << c.name;
    if (c.saves) {
      EXPECT_EQ(reply_json(r)["revision"], now + 1) << c.name;
      EXPECT_EQ(revision(), now + 1) << c.name;
    } else {
      EXPECT_EQ(r.body(), R"({"ok": false, "conflict": true, "revision": )" + std::to_string(now) + "}")
          << c.name;
      EXPECT_EQ(revision(), now) << c.name;
    }
  }
  // The same stale copy through the ordinary save is an error.
  std::string raw = json::spaced(Json{{"baseRevision", 0}, {"data", document("z")}});
  // The request is put together by hand, and the local name put hides the helper of that name for
  // the rest of this test.
  Reply put = run(make("PUT", "/api/client/data",
                       {{"Host", "localhost"},
                        {"Authorization", "Bearer " + token},
                        {"Content-Length", std::to_string(raw.size())}},
                       "127.0.0.1", raw));
  EXPECT_EQ(put.status(), 409);

  // The session is valid, so the missing document is what gets refused. Unlike a conflict, this is
  // a real error status.
  Reply no_data = beacon({{"token", token}});
  EXPECT_EQ(no_data.status(), 400);
  EXPECT_EQ(no_data.body(), R"({"error": "بيانات المؤسسة غير صحيحة"})");
}

}  // namespace
}  // namespace tavek::http
