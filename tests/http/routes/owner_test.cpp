// The owner's routes on requests built in memory over a temporary program folder: one tenant's
// diagnostics and e-invoicing status named by the path id, the overview, and the tenant accounts
// (creation, the edit, the safe repair and the action path).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/json_text.h"
#include "base/text.h"
#include "platform/local_secret.h"
#include "server/einvoice/production/owner_status.h"
#include "server/recovery/diagnostics.h"
#include "server/recovery/safe_repair.h"
#include "server/security/install_key.h"
#include "server/security/process_lock.h"
#include "server/security/secrets.h"
#include "server/security/sessions.h"
#include "server/store/audit.h"
#include "server/store/db.h"
#include "server/store/open_connection.h"
#include "server/store/tenant_data.h"
#include "tests/http/account_world.h"
#include "tests/http/http_world.h"
#include "tests/support/json_reads.h"

namespace tavek::http {
namespace {

using tavek::testing::keys;
using testing::AccountWorld;
using testing::FreshHttpWorld;

class OwnerReads : public FreshHttpWorld {};

TEST_F(OwnerReads, OwnerTenantReadsNameTheTenantByThePathId) {
  make_database(7);
  // Pins the time before the session is opened and for the whole test, so the replies and the
  // expected values computed further down are made at the same moment.
  const clock::FixedClock fixed(1767250800);
  const std::string owner = owner_session();
  // The id is read as a whole number: "007" and "+7" both mean 7, and "-3" is a valid number that
  // names nobody, hence 404 and not 400. Twenty nines do not fit 64 bits and count as malformed.
  // "7/extra" works because these routes take the id from its fixed place in the path and ignore
  // the piece after it.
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
      // The list is compared in order, so the sequence of the members in the reply is part of what
      // is fixed.
      EXPECT_EQ(keys(reply), (std::vector<std::string>{"tenant", diagnostics ? "diagnostics" : "zatca",
                                                       "build", "version"}));
      EXPECT_EQ(reply["tenant"], json::parse(R"({"id": 7, "tenantCode": "T7", "name": "Tenant 7"})"));
      EXPECT_EQ(reply["build"], "RC2.11.16");
      EXPECT_EQ(reply["version"], "1.1.0");
      // The expected view is computed by the same functions the route should use, so this checks
      // the wiring and the tenant chosen, not the content. The diagnostics function wants a locked
      // connection and therefore has to go through locked_section.
      store::Connection db = store::conn();
      const auto diagnose = [](store::LockedConnection& locked) {
        return recovery::tenant_diagnostics(locked, 7);
      };
      EXPECT_EQ(reply[diagnostics ? "diagnostics" : "zatca"],
                diagnostics ? store::locked_section(diagnose) : einvoice::owner_zatca_tenant_status(db, 7))
          << c.id << suffix;
    }
  }
  // With the id left out, the word "diagnostics" lands in the id's place and is refused as a
  // malformed id.
  EXPECT_EQ(body(get("/api/admin/tenants/diagnostics", owner))["error"], "معرف المؤسسة غير صحيح");

  // The e-invoicing view of a tenant without such data.
  Json zatca = body(get("/api/admin/tenants/7/zatca-status", owner))["zatca"];
  // Written out in full, unlike the comparison above, so that a changed default in the status
  // function is noticed here.
  const Json untouched = json::parse(R"({"statusKey": "not_linked", "statusLabel": "غير مربوط",
      "detail": "لم يبدأ ربط ZATCA Production", "sandboxBaseline": false, "complianceSteps": 0,
      "testProductionSteps": 0, "productionIdentityStarted": false, "productionIdentityComplete": false,
      "productionMissingCount": 0, "backupReady": false, "csrReady": false, "productionCsidReady": false,
      "networkEnabled": false, "networkLocked": true, "activationState": "hard_locked",
      "activationDryRunReady": false, "activationDryRunAt": "", "lastUpdatedAt": "", "lastOperation": "",
      "lastOperationAt": "", "currentIssue": "", "currentIssueAt": "", "build": "RC2.11.16",
      "version": "1.1.0"})");
  EXPECT_EQ(zatca, untouched);
  // A separate check that the members also come in this order.
  EXPECT_EQ(keys(zatca), keys(untouched));
}

class Overview : public OwnerReads {
 protected:
  // Writes the row directly so that a test can choose its time. tenant_id is Json so that null can
  // be stored, and the commit is left to the caller, which lets many rows go in together.
  static void add_audit(store::Connection& c, const Json& tenant_id, const std::string& action,
                        const std::string& at = "2026-03-01T10:00:00") {
    c.execute("INSERT INTO audit(at,tenant_id,actor,action,detail) VALUES(?,?,'tenant',?,'')",
              Json::array({at, tenant_id, action}));
  }
  Json overview() { return body(get("/api/admin/overview", owner_session())); }
};

TEST_F(Overview, LeavesOutRoutineActions) {
  make_database(1);
  // The hidden rows are a few exact names plus whatever starts with "tech" and goes on, in either
  // case: "TECH_X" and "technician_note" are left out, while "tech" by itself is too short to
  // match and is shown.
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
  // All rows share one time, so the higher id comes first: "tenant_create" was added last and
  // leads.
  EXPECT_EQ(shown, (std::vector<std::string>{"tenant_create", "tech"}));
}

TEST_F(Overview, KeepsTheNewestRowsOrderedByTime) {
  make_database(1);
  {
    store::Connection c = store::conn();
    // Times that run against the ids: every third row shares one time.
    for (int i = 1; i <= 130; ++i) add_audit(c, 1, "x", "2026-03-01T10:00:0" + std::to_string(i % 3));
    // The second newest row by id but the earliest by time. It is kept because the rows are chosen
    // by id, and listed last because they are then sorted by time.
    add_audit(c, 99, "unknown tenant", "2026-03-01T09:00:00");
    // The newest by id and by time, with no tenant at all.
    add_audit(c, nullptr, "no tenant", "2026-03-01T10:00:09");
    c.commit();
  }
  Json audit = overview()["audit"];
  // 132 rows were added, so the 12 oldest ids fall away and 13 to 132 remain. It is an ASSERT
  // because the lines below index into the list.
  ASSERT_EQ(audit.size(), 120u);
  EXPECT_EQ(keys(audit[0]), (std::vector<std::string>{"id", "at", "tenant_id", "actor", "action", "detail",
                                                      "tenant_code", "tenant_name"}));
  // Each neighbouring pair must fall strictly: a later time first and, within one time, the higher
  // id first. With only three times among the "x" rows, most pairs are settled by the id.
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
      // A tenant id that matches nothing and a null id are treated alike: the entry stays in the
      // list with null names and is not dropped.
      EXPECT_TRUE(e["tenant_code"].is_null()) << e["action"];
      EXPECT_TRUE(e["tenant_name"].is_null()) << e["action"];
    }
  }
  // The order is by time, not by id.
  EXPECT_EQ(audit.front()["action"], "no tenant");
  EXPECT_EQ(audit.back()["action"], "unknown tenant");
}

TEST_F(Overview, ListsEveryTenantWithItsStatistics) {
  // No tenants at all, but one audit row that names tenant 5: the list must be an empty array and
  // not null, and the row must still appear.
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
    // Built step by step as the route should do it: the public view first, then the statistics,
    // then the e-invoicing status.
    Json expected = store::tenant_public(c.query_one("SELECT * FROM tenants WHERE id=?", Json::array({id})));
    expected["dataStats"] = store::central_stats(c, id);
    expected["zatcaStatus"] = einvoice::owner_zatca_tenant_status(c, id);
    // Picks the entry by position, which holds only while the overview lists tenants by ascending
    // id.
    const Json& item = tenants.at(static_cast<std::size_t>(id - 1));
    EXPECT_EQ(item, expected);
    EXPECT_EQ(keys(item).back(), "zatcaStatus");
  }
  // A tenant that has never saved a document has no revision or time, and these must come out as 0
  // and an empty string, not as null.
  EXPECT_EQ(tenants[0]["dataStats"]["revision"], 0);
  EXPECT_EQ(tenants[0]["dataStats"]["updatedAt"], "");
}

class OwnerTenants : public AccountWorld {
 protected:
  void SetUp() override {
    AccountWorld::SetUp();
    owner = owner_session();
    // Keeps the local secret key inside the test's temporary folder. The setting outlives the
    // fixture, so TearDown clears it again.
    platform::set_local_secret_key_dir(key_dir());
  }
  void TearDown() override {
    platform::set_local_secret_key_dir(std::nullopt);
    AccountWorld::TearDown();
  }
  // Only names the folder and does not create it; a test that needs it has to make it.
  std::filesystem::path key_dir() const { return dir_ / "user-config" / "tavekpro"; }
  // Checks the status and hands back the parsed body either way, so a caller expecting a refusal
  // can pass its status and read the error.
  Json create(const Json& body, int status = 200) {
    Reply r = post({"/api/admin/tenants", body, owner});
    EXPECT_EQ(r.status(), status) << r.body();
    return reply_json(r);
  }
  // The smallest body that is accepted: name, phone and access code. The other fields are left
  // out, so their defaults show up in the stored row.
  static Json valid_body() {
    return Json{{"name", "مؤسسة النور"}, {"phone", "0551234567"}, {"accessCode", "secret12"}};
  }
  // The table name is joined into the statement because SQL cannot bind an identifier as a
  // parameter, so pass only literals.
  static std::int64_t count(const char* table) {
    return store::conn()
        .query_one(std::string("SELECT count(*) AS n FROM ") + table)
        ->at("n")
        .get<std::int64_t>();
  }

  // Token of the owner session opened in SetUp, sent with nearly every request in these tests.
  std::string owner;
};

TEST_F(OwnerTenants, RepairValueErrorRollsItsWritesBack) {
  // A plain credential the repair must protect, with a key folder open to others: the repair has
  // written its first backup when the protection fails.
  plant_tenant(4, "TV-000004", "code44", false);
  {
    store::Connection c = store::conn();
    // An unprotected value is what makes the repair attempt the protection at all; without it the
    // failing step would never be reached.
    c.execute(
        "INSERT INTO zatca_security_profiles(tenant_id,compliance_secret,updated_at) VALUES(4,'plain','')");
    c.commit();
  }
  std::filesystem::create_directories(key_dir());
  // Mode 0755 lets group and others read the folder, and the key code refuses to work with that.
  // This makes the protection fail without touching the repair itself.
  ASSERT_EQ(::chmod(key_dir().c_str(), 0755), 0);
  const Json before = store::conn().query_one("SELECT * FROM tenants WHERE id=4").value();
  Reply r = post({"/api/admin/tenants/4/repair", Json::object(), owner});
  EXPECT_EQ(r.status(), 400);
  // Only the start is compared, since what follows the colon is the cause reported by the layer
  // below.
  EXPECT_TRUE(text::starts_with(error_of(r), "تعذر حماية بيانات اعتماد ZATCA محليًا عبر Windows DPAPI: "))
      << r.body();
  // The failure has to undo the whole repair: no audit entry, no backup row and an unchanged
  // tenant row. A backup left behind here would mean it was committed on its own.
  EXPECT_TRUE(audit_rows().empty());
  EXPECT_EQ(count("server_backups"), 0);
  EXPECT_EQ(store::conn().query_one("SELECT * FROM tenants WHERE id=4").value(), before);
  ::chmod(key_dir().c_str(), 0700);
}

TEST_F(OwnerTenants, FirstTenantAndTheNextId) {
  Json out = create(valid_body());
  const Json& t = out["tenant"];
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(t["id"], 1);
  EXPECT_EQ(t["tenantCode"], "TV-000001");
  EXPECT_EQ(t["hasAccessCode"], true);
  EXPECT_EQ(t["phone"], "0551234567");
  EXPECT_EQ(t["entityType"], "مؤسسة");
  EXPECT_EQ(t["crNumber"], "");
  // The code must not leave the server in any form, so the raw column, the hash's marker and the
  // plain text are each looked for in the whole reply.
  EXPECT_FALSE(t.contains("access_code"));
  EXPECT_EQ(out.dump().find("pbkdf2"), std::string::npos);
  EXPECT_EQ(out.dump().find("secret12"), std::string::npos);
  store::Connection c = store::conn();
  const store::TenantDocument doc = store::load_normalized_data(c, 1);
  // Creation also saves the tenant's first document, so its revision is already 1, with the name
  // and phone copied into the company section and one event recorded.
  EXPECT_EQ(doc.revision, 1);
  EXPECT_EQ(doc.data["company"]["name"], "مؤسسة النور");
  EXPECT_EQ(doc.data["company"]["phone"], "0551234567");
  EXPECT_EQ(doc.data["events"].size(), 1u);
  EXPECT_EQ(audit_rows(), std::vector<std::string>{
                              "owner tenant_create 1 تمت إضافة المؤسسة مؤسسة النور بالمعرف TV-000001"});
  const std::string stored =
      c.query_one("SELECT access_code FROM tenants WHERE id=1")->at("access_code").get<std::string>();
  // Only the hash is kept, so the stored text is verified against the code and not compared with
  // it.
  EXPECT_TRUE(security::verify_secret("secret12", stored));

  // With ids 1, 2 and 5 taken, the next code is TV-000006: numbering follows the highest id and
  // neither fills the gap at 3 nor counts the three tenants.
  plant_tenant(2, "TV-000002", "x");
  plant_tenant(5, "TV-000005", "x");
  EXPECT_EQ(create(valid_body())["tenant"]["tenantCode"], "TV-000006");
}

TEST_F(OwnerTenants, CreationFields) {
  const std::string long_name(200, 'n');
  // 121 characters. Cutting at 120 keeps the 119 letters and the space, and that space must go as
  // well, so 119 are stored: trimming has to come after the cut.
  const std::string long_activity = std::string(119, 'a') + " b";
  // A row with an error expects a 400, and a row with a column looks at what was stored; accepted
  // rows without a column are checked by status alone. For the entity type, leaving it out gives
  // the default, while a blank or unlisted one is stored as the "other" kind.
  struct Case {
    const char* name;
    Json changes;             // members replacing those of the valid body (null removes one)
    std::string error;        // "" when accepted
    const char* column = "";  // the stored column to look at
    Json stored = nullptr;
  } cases[] = {
      {"spaces-only name", {{"name", "   "}}, "اسم المؤسسة مطلوب"},
      {"name null", {{"name", nullptr}}, "اسم المؤسسة مطلوب"},
      {"long name cut", {{"name", long_name}}, "", "name", std::string(180, 'n')},
      {"numeric name", {{"name", 42}}, "", "name", "42"},
      {"long CR cut", {{"crNumber", std::string(100, '7')}}, "", "cr_number", std::string(80, '7')},
      {"Arabic-Indic phone", {{"phone", "٠٥٥١٢٣٤٥٦٧"}}, "", "phone", "0551234567"},
      {"phone with a country prefix",
       {{"phone", "+966551234567"}},
       "رقم جوال الجهة يجب أن يكون 10 أرقام بالصيغة 05xxxxxxxx"},
      {"phone with inner spaces",
       {{"phone", "055 123 4567"}},
       "رقم جوال الجهة يجب أن يكون 10 أرقام بالصيغة 05xxxxxxxx"},
      {"nine digits", {{"phone", "055123456"}}, "رقم جوال الجهة يجب أن يكون 10 أرقام بالصيغة 05xxxxxxxx"},
      {"no phone", {{"phone", nullptr}}, "رقم جوال الجهة يجب أن يكون 10 أرقام بالصيغة 05xxxxxxxx"},
      {"phone as zero", {{"phone", 0}}, "رقم جوال الجهة يجب أن يكون 10 أرقام بالصيغة 05xxxxxxxx"},
      {"no entity type", {{"entityType", nullptr}}, "", "entity_type", "مؤسسة"},
      {"entity type with spaces", {{"entityType", " شركة "}}, "", "entity_type", "شركة"},
      {"other entity type", {{"entityType", "نادي"}}, "", "entity_type", "أخرى"},
      {"spaces-only entity type", {{"entityType", "   "}}, "", "entity_type", "أخرى"},
      {"activity runs", {{"activity", " صيانة\t\nتكييف  "}}, "", "activity", "صيانة تكييف"},
      {"long activity, no trailing space",
       {{"activity", long_activity}},
       "",
       "activity",
       std::string(119, 'a')},
      {"spaces-only code", {{"accessCode", "   "}}, "أنشئ رمز دخول خاص بالمؤسسة قبل حفظها"},
      {"no code", {{"accessCode", nullptr}}, "أنشئ رمز دخول خاص بالمؤسسة قبل حفظها"},
      {"five characters", {{"accessCode", "12345"}}, "رمز دخول المؤسسة يجب أن يكون من 6 إلى 64 خانة"},
      {"six characters", {{"accessCode", "123456"}}, ""},
      {"64 characters", {{"accessCode", std::string(64, 'k')}}, ""},
      {"65 characters",
       {{"accessCode", std::string(65, 'k')}},
       "رمز دخول المؤسسة يجب أن يكون من 6 إلى 64 خانة"},
      {"name checked first", {{"name", ""}, {"phone", "1"}, {"accessCode", ""}}, "اسم المؤسسة مطلوب"},
  };
  // The id the next accepted row should receive. Refused rows leave it alone, so the check against
  // next - 1 also shows that a refusal stored nothing.
  std::int64_t next = 1;
  for (const Case& c : cases) {
    Json body = valid_body();
    for (const auto& [k, v] : c.changes.items()) {
      // The null is never sent: the member is removed, so these rows test its absence and not an
      // explicit null.
      if (v.is_null()) {
        body.erase(k);
      } else {
        body[k] = v;
      }
    }
    Reply r = post({"/api/admin/tenants", body, owner});
    if (!c.error.empty()) {
      EXPECT_EQ(r.status(), 400) << c.name;
      EXPECT_EQ(error_of(r), c.error) << c.name;
      EXPECT_EQ(count("tenants"), next - 1) << c.name;
      continue;
    }
    ASSERT_EQ(r.status(), 200) << c.name << r.body();
    if (*c.column) {
      // Looks the row up by the predicted id, so it also fails if a refused creation had used up
      // an id.
      Json row = *store::conn().query_one("SELECT * FROM tenants WHERE id=?", Json::array({next}));
      EXPECT_EQ(row[c.column], c.stored) << c.name;
    }
    ++next;
  }
  // Arabic-Indic digits in the code are hashed as ASCII digits.
  Json body = valid_body();
  body["accessCode"] = "٩٨٧٦٥٤";
  const std::int64_t id = create(body)["tenant"]["id"].get<std::int64_t>();
  const std::string stored = store::conn()
                                 .query_one("SELECT access_code FROM tenants WHERE id=?", Json::array({id}))
                                 ->at("access_code")
                                 .get<std::string>();
  EXPECT_TRUE(security::verify_secret("987654", stored));
}

TEST_F(OwnerTenants, ParallelCreationsGetDistinctIds) {
  std::vector<std::thread> threads;
  // Atomic because eight threads add to it. The status is counted there and judged only after the
  // join, on the test's own thread.
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while the threads run; the rest is by
    // reference and stays alive until they are joined.
    threads.emplace_back([&, i] {
      Json body = valid_body();
      body["name"] = "مؤسسة " + std::to_string(i);
      if (post({"/api/admin/tenants", body, owner}).status() == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  std::set<std::int64_t> ids;
  for (const auto& row : store::conn().query("SELECT id FROM tenants"))
    ids.insert(row["id"].get<std::int64_t>());
  // Exactly 1 to 8: two creations reading the same highest id would clash, and a failed one would
  // leave fewer rows.
  EXPECT_EQ(ids, (std::set<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(OwnerTenants, CodeClashStoresNothingAndFreesTheLock) {
  // The next id is 2, and the code made from it is TV-000002, which this row already holds, so the
  // insert fails on the duplicate code.
  plant_tenant(1, "TV-000002", "x");  // a code that does not follow its id
  const std::int64_t tenants = count("tenants");
  Reply r = post({"/api/admin/tenants", valid_body(), owner});
  EXPECT_EQ(r.status(), 500);
  // An unexpected database failure is answered as an internal error with a trace number. The
  // number differs each time, so only the text before it is compared.
  EXPECT_TRUE(text::starts_with(error_of(r), "حدث خطأ داخلي. رقم التتبع: "));
  EXPECT_EQ(count("tenants"), tenants);
  // The planted tenant has no meta or audit rows, so zero in both means the failed creation left
  // nothing behind.
  EXPECT_EQ(count("tenant_meta"), 0);
  EXPECT_EQ(count("audit"), 0);
  bool free = false;
  // The lock is tried from another thread because it is recursive: the thread that still held it
  // could take it again, and a leaked lock would go unnoticed. The join comes before free is read.
  std::thread([&] {
    free = security::process_lock().try_lock();
    if (free) security::process_lock().unlock();
  }).join();
  EXPECT_TRUE(free);
}

TEST_F(OwnerTenants, EditNamesTheTenantByTheLastPiece) {
  // The codes are built for single-digit ids only; from 10 on they would be one digit too long.
  for (int id = 1; id <= 7; ++id)
    plant_tenant(id, "TV-00000" + std::to_string(id), "code-" + std::to_string(id));
  // A valid session of the wrong kind: it belongs to a tenant, so the owner's route must treat it
  // as no login at all.
  const std::string client = client_session(1);
  const std::string bad_id = R"({"error": "معرف المؤسسة غير صحيح"})";
  const std::string phone = R"({"phone": "0500000007"})";
  // The body is raw text and not Json, so a row can send something that is not an object, such as
  // a bare 5.
  struct Case {
    const char* label;
    const char* path;
    std::string body;
    std::string token;
    int status;
    std::string error;  // "" for a success
  };
  // The first row pairs a wrong session with a malformed id and expects 401, which fixes the
  // order: session first, then the id. This route reads the last piece of the path, so "7/x" is
  // refused, while the diagnostics route above accepts an extra piece. "07" is still read as 7.
  const std::vector<Case> cases = {
      {"no owner session, id not read", "/api/admin/tenants/abc", phone, client, 401,
       R"({"error": "دخول المالك مطلوب"})"},
      {"letters", "/api/admin/tenants/abc", phone, owner, 400, bad_id},
      {"leading zero", "/api/admin/tenants/07", phone, owner, 200, ""},
      {"unknown", "/api/admin/tenants/99", phone, owner, 404, R"({"error": "المؤسسة غير موجودة"})"},
      {"beyond 64 bits", "/api/admin/tenants/12345678901234567890", phone, owner, 400, bad_id},
      {"no id", "/api/admin/tenants/", phone, owner, 400, bad_id},
      {"last piece not the fourth", "/api/admin/tenants/7/x", phone, owner, 400, bad_id},
      {"tenant body not an object", "/api/admin/tenants/7", "5", owner, 400,
       R"({"error": "صيغة JSON غير صحيحة"})"},
  };
  for (const Case& c : cases) {
    const Reply r = put(c.path, c.body, c.token);
    EXPECT_EQ(r.status(), c.status) << c.label << " " << r.body();
    if (!c.error.empty()) {
      // Compared as text, including the space after the colon, so the form of the error body is
      // fixed too.
      EXPECT_EQ(r.body(), c.error) << c.label;
    }
  }
  // Only the "07" row can have stored this number, as the other rows aimed at tenant 7 were
  // refused. It shows that the leading zero led to the right tenant.
  EXPECT_EQ(store::conn().query_one("SELECT phone FROM tenants WHERE id=7")->at("phone"), "0500000007");
}

}  // namespace
}  // namespace tavek::http
