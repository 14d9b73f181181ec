// The institution's backup routes through the whole handler: the list, the manual backup, the restore with
// its safety backup, its refusals (none of which loses anything) and its failures midway, and the safe
// repair.
#include "server/security/backups.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/text.h"
#include "platform/local_secret.h"
#include "server/recovery/safe_repair.h"
#include "server/security/process_lock.h"
#include "server/security/sessions.h"
#include "server/store/audit.h"
#include "server/store/open_connection.h"
#include "server/store/server_backups.h"
#include "server/store/tenant_data.h"
#include "tests/http/account_world.h"
#include "tests/support/json_reads.h"
#include "tests/support/lock_probe.h"

namespace tavek::http {
namespace {

using tavek::testing::keys;
using testing::AccountWorld;

// Posts to the handler, mostly as tenant 1, and judges the answers against the rows left in the
// database. Tests plant rows with store_document(), backup(), add_account() and sql(), which
// commit before the request runs, and many compare state() snapshots taken around the call.
// RepairRoute adds a hook that counts repairs and probes the process lock from inside one. This
// constant is the fixed start of a 500 answer's message; a trace number follows it, so tests match
// the prefix alone.
constexpr const char* kInternal = "حدث خطأ داخلي. رقم التتبع: ";

class BackupRoutes : public AccountWorld {
 protected:
  // Two tenants are planted so that tests can also show what stays untouched at the other one;
  // token belongs to tenant 1.
  void SetUp() override {
    AccountWorld::SetUp();
    plant_tenant(1, "TV-000001", "code-1111");
    plant_tenant(2, "TV-000002", "code-2222");
    token = client_session(1);
  }

  // A small valid document whose company name tells it apart, with the given technicians.
  static Json document(const std::string& label, const std::vector<std::string>& techs = {}) {
    // Each id becomes a technician with just an id and a name. The list matters to restores, which
    // compare it with the technician accounts.
    Json data = store::empty_data(label, "0551234567");
    for (const std::string& id : techs) data["techs"].push_back(Json{{"id", id}, {"name", "فني " + id}});
    return data;
  }
  // Writes at a revision the test chooses, so that the revision a restore assigns can be
  // predicted.
  static void store_document(std::int64_t tenant, Json data, std::int64_t revision) {
    store::Connection c = store::conn();
    store::persist_normalized_data(c, tenant, data, revision);
    c.commit();
  }
  // The production code writes and signs the row, so it passes the integrity test until a test
  // alters it. Returns the new row's id.
  static std::int64_t backup(std::int64_t tenant, const Json& data, std::int64_t revision,
                             const std::string& reason = "manual") {
    store::Connection c = store::conn();
    const std::int64_t id = store::create_server_backup(c, tenant, data, revision, reason, "tenant").first;
    c.commit();
    return id;
  }
  static void sql(const std::string& statement, const Json& params = Json::array()) {
    store::Connection c = store::conn();
    c.execute(statement, params);
    c.commit();
  }
  // The access code is a fixed text, since no test here signs a technician in with it; sessions
  // are planted directly instead.
  static void add_account(std::int64_t tenant, const std::string& tech_id) {
    sql("INSERT INTO technician_accounts(tenant_id,tech_id,access_code,enabled,updated_at) VALUES(?,?,?,1,?)",
        Json::array({tenant, tech_id, "pbkdf2_sha256$1000$aa$bb", "2026-01-01T08:00:00"}));
  }
  // Ascending ids stand for age, oldest first, so begin() is the row that pruning takes next.
  static std::vector<std::int64_t> backup_ids(std::int64_t tenant) {
    std::vector<std::int64_t> ids;
    for (const auto& r : store::conn().query("SELECT id FROM server_backups WHERE tenant_id=? ORDER BY id",
                                             Json::array({tenant})))
      ids.push_back(r["id"].get<std::int64_t>());
    return ids;
  }
  // Counts over both tenants, so zero means that no safety copy was left anywhere.
  static std::int64_t pre_restore_rows() {
    return store::conn()
        .query_one("SELECT count(*) AS n FROM server_backups WHERE reason='pre_restore'")
        ->at("n")
        .get<std::int64_t>();
  }
  // Everything a restore may touch, to compare before and after.
  static Json state() {
    // Rowid order makes two snapshots comparable with ==, and puts the newest audit row last.
    // Receipts are not in the list; the ledger test reads customer_receipts separately.
    store::Connection c = store::conn();
    Json s = Json::object();
    for (const char* table :
         {"tenant_data", "tenant_meta", "techs", "server_backups", "technician_accounts", "audit"})
      s[table] = c.query(std::string("SELECT * FROM ") + table + " ORDER BY rowid");
    return s;
  }
  // Uses tenant 1's session. Tests that need another session or a malformed path post by hand.
  Reply restore(const std::string& id_part) {
    return post({"/api/client/backups/" + id_part + "/restore", Json::object(), token});
  }

  clock::FixedClock fixed{1767250800.0};  // 2026-01-01 07:00 UTC
  std::string token;
};

// Runs the route twice: first for what it answers and stores, then with the store full to see what
// it prunes. The first request leaves 1 row, 29 more make 30, and the second request adds a 31st,
// so one must go.
TEST_F(BackupRoutes, ManualBackupSignsTheDocumentAndKeepsTheNewestThirty) {
  store_document(1, document("مؤسسة أ", {"t1"}), 7);
  Reply r = post({"/api/client/backup", Json::object(), token});
  ASSERT_EQ(r.status(), 200) << r.body();
  const Json out = reply_json(r);
  store::Connection c = store::conn();
  const store::TenantDocument doc = store::load_normalized_data(c, 1);
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["integrity"], "verified");
  EXPECT_EQ(out["revision"], 7);
  EXPECT_EQ(out["data"], doc.data);
  const store::Row row =
      *c.query_one("SELECT * FROM server_backups WHERE tenant_id=1 ORDER BY id DESC LIMIT 1");
  EXPECT_EQ(out["backupId"], row["id"]);
  EXPECT_EQ(out["createdAt"], row["created_at"]);
  EXPECT_EQ(row["reason"], "manual");
  EXPECT_EQ(row["actor"], "tenant");
  EXPECT_EQ(row["revision"], 7);
  // The hash and signature are checked on the row as read back, not on the values the route
  // answered.
  EXPECT_TRUE(security::verify_backup_integrity(row));
  EXPECT_EQ(audit_rows(),
            std::vector<std::string>{"tenant backup 1 تم إنشاء نسخة احتياطية مركزية موقعة عند المراجعة 7"});

  // Thirty stored, of every reason: the oldest goes whatever its reason; tenant 2 keeps all of its own.
  const char* reasons[] = {"pre_restore", "manual", "pre_safe_repair", "post_safe_repair"};
  // i % 4 cycles through the reasons: 0 gives pre_restore, 1 manual, 4 pre_restore again. Pruning
  // must therefore count all reasons together.
  for (int i = 0; i < 29; ++i) backup(1, doc.data, i, reasons[i % 4]);
  // Already one above the limit: had the pruning for tenant 1 looked beyond its own rows, the
  // count of 31 at the end would fall.
  for (int i = 0; i < 31; ++i) backup(2, doc.data, i);
  // The first request stored the oldest row as manual. Relabelling it means that the row pruned
  // next is one with a repair's reason.
  sql("UPDATE server_backups SET reason='post_safe_repair' WHERE id=?", Json::array({out["backupId"]}));
  const std::vector<std::int64_t> before = backup_ids(1);
  ASSERT_EQ(before.size(), 30u);
  Reply again = post({"/api/client/backup", Json::object(), token});
  ASSERT_EQ(again.status(), 200);
  // The thirty ids without the first, plus the new one. Comparing whole lists also shows that
  // nothing else was dropped.
  std::vector<std::int64_t> expected(before.begin() + 1, before.end());
  expected.push_back(reply_json(again)["backupId"].get<std::int64_t>());
  EXPECT_EQ(backup_ids(1), expected);
  EXPECT_EQ(backup_ids(2).size(), 31u);

  // For an institution whose row is gone the backup's foreign key fails it, and nothing is written.
  const std::size_t audits = audit_rows().size();
  // client_session(9) gives a session for a tenant that was not planted, so the request passes the
  // sign-in test and fails later, at the insert.
  Reply gone = post({"/api/client/backup", Json::object(), client_session(9)});
  EXPECT_EQ(gone.status(), 500);
  EXPECT_TRUE(text::starts_with(error_of(gone), kInternal));
  EXPECT_EQ(audit_rows().size(), audits);
}

// A restore moves the revision forward and does not bring back the old number: the stored document
// is at 9 and the copy at 5, so the restore gives 10 and undoing it gives 11. A client holding
// revision 9 can therefore tell that the document changed.
TEST_F(BackupRoutes, RestoreKeepsTheReplacedDocumentAndCanBeUndone) {
  const Json old_doc = document("مؤسسة قديمة");
  const std::int64_t id = backup(1, old_doc, 5);
  store_document(1, document("مؤسسة حالية"), 9);
  Json current;
  {
    // Read back from the store and not kept from document(), because later comparisons are with
    // the document in its stored form.
    store::Connection c = store::conn();
    current = store::load_normalized_data(c, 1).data;
  }

  Reply r = restore(std::to_string(id));
  ASSERT_EQ(r.status(), 200) << r.body();
  const Json out = reply_json(r);
  store::Connection c = store::conn();
  const store::TenantDocument now = store::load_normalized_data(c, 1);
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["backupId"], id);
  EXPECT_EQ(out["revision"], 10);
  EXPECT_EQ(now.revision, 10);
  EXPECT_EQ(out["updatedAt"], now.updated_at);
  EXPECT_EQ(out["data"], now.data);
  EXPECT_EQ(now.data["company"]["name"], "مؤسسة قديمة");

  // The safety copy keeps the replaced document's own revision, 9, and names system as its actor,
  // where a manual copy names tenant.
  const store::Row pre = *c.query_one("SELECT * FROM server_backups WHERE reason='pre_restore'");
  EXPECT_EQ(pre["revision"], 9);
  EXPECT_EQ(pre["actor"], "system");
  // Compared after parsing, so that the spacing of the stored text does not matter.
  EXPECT_EQ(json::parse(pre["data_json"].get<std::string>()), current);
  EXPECT_TRUE(security::verify_backup_integrity(pre));
  EXPECT_EQ(audit_rows(),
            std::vector<std::string>{"tenant restore 1 تمت استعادة النسخة المركزية #" + std::to_string(id) +
                                     " (مراجعة محفوظة 5)؛ أنشئت نسخة أمان تلقائية قبل الاستعادة"});

  // The undo is an ordinary restore of the safety copy, so that copy has to pass the same
  // signature test as any other.
  Reply undo = restore(std::to_string(pre["id"].get<std::int64_t>()));
  ASSERT_EQ(undo.status(), 200) << undo.body();
  const store::TenantDocument back = store::load_normalized_data(c, 1);
  EXPECT_EQ(back.revision, 11);
  EXPECT_EQ(back.data, current);
}

// The ledger only grows: what was stored since the backup, or stored differently, stays through a
// restore with the records it points at, while the rest of the document comes back.
TEST_F(BackupRoutes, RestoreKeepsTheStoredLedgerAndItsRecords) {
  // The copy holds client c1, contract k1 still active and receipt r1 at 90. The stored document
  // holds r1 at 100, k1 ended, and the newer c2, k2 and r2. A restore that simply replaced the
  // document would bring back 90, reopen k1 and lose r2.
  const Json salem = {{"id", "c1"}, {"name", "سالم"}};
  const Json open_contract = {{"id", "k1"}, {"clientId", "c1"}, {"value", 1000}, {"status", "active"}};
  const Json paid = {
      {"id", "r1"}, {"contractId", "k1"}, {"clientId", "c1"}, {"amount", 100}, {"receiptNumber", "R-1"}};
  Json old_doc = document("مؤسسة قديمة");
  old_doc["clients"] = Json::array({salem});
  old_doc["contracts"] = Json::array({open_contract});
  old_doc["customerReceipts"] = Json::array({paid});
  old_doc["customerReceipts"][0]["amount"] = 90;  // the same receipt, held differently

  Json now_doc = document("مؤسسة حالية");
  // Ending the contract is what makes it part of the kept ledger; the copy still has the same k1
  // as active.
  Json ended = open_contract;
  ended["status"] = "ended";
  ended["termination"] = {
      {"effectiveDate", "2026-01-01"}, {"reason", "انتهاء الأعمال"}, {"earnedAmount", 500}};
  const Json fahd = {{"id", "c2"}, {"name", "فهد"}};
  const Json second = {{"id", "k2"}, {"clientId", "c2"}, {"value", 300}};
  const Json later = {
      {"id", "r2"}, {"contractId", "k2"}, {"clientId", "c2"}, {"amount", 50}, {"receiptNumber", "R-2"}};
  // c1 has another name here than in the copy. It stays in its stored form because kept records
  // point at it.
  now_doc["clients"] = Json::array({{{"id", "c1"}, {"name", "سالم العتيبي"}}, fahd});
  now_doc["contracts"] = Json::array({ended, second});
  now_doc["customerReceipts"] = Json::array({paid, later});
  // No receipt or contract points at this order, so it is the part of the current document that
  // the restore must take away.
  now_doc["orders"] = Json::array({{{"id", "o1"}, {"clientId", "c2"}}});
  store_document(1, now_doc, 9);
  Json current;
  {
    store::Connection c = store::conn();
    current = store::load_normalized_data(c, 1).data;
  }
  const std::int64_t id = backup(1, old_doc, 5);

  // A copy whose own receipts clash with the kept ones is refused like a save, and nothing is written.
  Json clashing = old_doc;
  // The copy gets r2 again under the id r9 with the same receipt number, R-2. Once the stored r2
  // is kept beside it, two different receipts share one number, and that is the clash.
  clashing["customerReceipts"].push_back(later);
  clashing["customerReceipts"].back()["id"] = "r9";
  const std::int64_t clash = backup(1, clashing, 6);
  // customer_receipts is not among the tables of state(), so the ledger needs a snapshot of its
  // own, with each receipt's payload.
  const auto ledger = [] {
    return store::conn().query("SELECT item_id, payload_json FROM customer_receipts ORDER BY item_id");
  };
  const Json before = state();
  const Json receipts_before = ledger();
  Reply refused = restore(std::to_string(clash));
  EXPECT_EQ(refused.status(), 409);
  EXPECT_EQ(error_of(refused), "تم إيقاف الاستعادة: يوجد رقم إيصال عميل مكرر");
  EXPECT_EQ(state(), before);
  EXPECT_EQ(ledger(), receipts_before);

  Reply r = restore(std::to_string(id));
  ASSERT_EQ(r.status(), 200) << r.body();
  const Json data = reply_json(r)["data"];
  EXPECT_EQ(data["company"]["name"], "مؤسسة قديمة");
  // The copy had no orders, so o1 goes, while the three lists below stay exactly as they were
  // stored.
  EXPECT_EQ(data["orders"], Json::array());
  EXPECT_EQ(data["clients"], current["clients"]);
  EXPECT_EQ(data["contracts"], current["contracts"]);
  EXPECT_EQ(data["customerReceipts"], current["customerReceipts"]);
  EXPECT_EQ(ledger(), receipts_before);
  // The counts follow from the documents above: two receipts (r1 and r2), one ended contract (k1),
  // and three linked records (clients c1 and c2 and contract k2).
  EXPECT_EQ(audit_rows().back(),
            "tenant restore 1 تمت استعادة النسخة المركزية #" + std::to_string(id) +
                " (مراجعة محفوظة 5)؛ أنشئت نسخة أمان تلقائية قبل الاستعادة؛ بقيت السجلات "
                "المالية المحفوظة كما هي: إيصالات وسندات تصحيح 2، عقود منتهية 1، سجلات "
                "مرتبطة بها 3");
}

TEST_F(BackupRoutes, BackupsThatFailTheirIntegrityTestAreRefusedWithOneSecurityRow) {
  // An empty change marks the last case, which cannot be a fixed UPDATE: its signature depends on
  // the creation time and content of the row just made.
  struct Case {
    const char* name;
    std::string change;  // an UPDATE of the row named by ?
  } cases[] = {
      {"copy changed", "UPDATE server_backups SET data_json=replace(data_json,'قديمة','مزورة') WHERE id=?"},
      {"no hash", "UPDATE server_backups SET sha256='' WHERE id=?"},
      {"no signature", "UPDATE server_backups SET signature='' WHERE id=?"},
      {"revision changed", "UPDATE server_backups SET revision=revision+1 WHERE id=?"},
      {"time changed", "UPDATE server_backups SET created_at='2025-01-01T00:00:00' WHERE id=?"},
      {"another installation's key", ""},
  };
  store_document(1, document("مؤسسة حالية"), 9);
  for (const Case& k : cases) {
    const std::int64_t id = backup(1, document("مؤسسة قديمة"), 5);
    if (k.change.empty()) {
      const store::Row row =
          *store::conn().query_one("SELECT * FROM server_backups WHERE id=?", Json::array({id}));
      // The signature covers the row's true tenant, revision 5, time and content, but under
      // another key. The hash still matches, so the signature alone has to stop this copy.
      sql("UPDATE server_backups SET signature=? WHERE id=?",
          Json::array({security::backup_signature_under("another-installation-key", 1, 5,
                                                        row["created_at"].get<std::string>(),
                                                        row["data_json"].get<std::string>()),
                       id}));
    } else {
      sql(k.change, Json::array({id}));
    }
    // Taken after the copy is spoiled, so the spoiled row itself counts as unchanged.
    const Json before = state();
    Reply r = restore(std::to_string(id));
    EXPECT_EQ(r.status(), 409) << k.name;
    EXPECT_EQ(error_of(r),
              "تم إيقاف الاستعادة لأن توقيع النسخة الاحتياطية غير صالح أو البيانات تعرضت للتغيير")
        << k.name;
    Json after = state();
    ASSERT_EQ(after["audit"].size(), before["audit"].size() + 1) << k.name;
    const Json written = after["audit"].back();
    EXPECT_EQ(written["actor"], "security") << k.name;
    EXPECT_EQ(written["action"], "backup_integrity_failed") << k.name;
    EXPECT_EQ(written["detail"], "تم منع استعادة النسخة #" + std::to_string(id) + " لفشل التحقق من سلامتها")
        << k.name;
    // With the one new audit row removed, the snapshots must be equal: the refusal left no safety
    // copy and touched neither document nor accounts.
    after["audit"].erase(after["audit"].size() - 1);
    EXPECT_EQ(after, before) << k.name;
  }
}

TEST_F(BackupRoutes, RefusalsBeforeAnyWrite) {
  // The copies below each lead to a different stage of the route, so that every refusal can be
  // compared with the same untouched state.
  store_document(1, document("مؤسسة حالية"), 9);
  const std::int64_t good = backup(1, document("مؤسسة قديمة"), 5);
  // Another tenant's copy must answer just like a missing one, with the same 404 and text, so the
  // answer does not reveal that the id exists.
  const std::int64_t foreign = backup(2, document("مؤسسة أخرى"), 3);
  // Created and then deleted, so that the id is well formed and was once real.
  const std::int64_t deleted = backup(1, document("محذوفة"), 4);
  sql("DELETE FROM server_backups WHERE id=?", Json::array({deleted}));
  // Correctly signed copies whose content cannot be restored.
  const auto signed_copy = [](const std::string& data_json) {
    // The row is made first because its creation time is part of what gets signed. Tenant 1 and
    // revision 6 must be the same in backup() and in the signature; otherwise the case would stop
    // at the integrity test with 409 and not reach the content.
    const std::int64_t id = backup(1, Json::object(), 6);
    const store::Row row =
        *store::conn().query_one("SELECT * FROM server_backups WHERE id=?", Json::array({id}));
    sql("UPDATE server_backups SET data_json=?, sha256=?, signature=? WHERE id=?",
        Json::array({data_json, security::backup_sha256(data_json),
                     security::backup_signature(1, 6, row["created_at"].get<std::string>(), data_json), id}));
    return std::to_string(id);
  };
  // This text breaks off and cannot be parsed, while the next one parses but is a list and not a
  // document. The two get different messages.
  const std::string not_json = signed_copy("{\"company\": ");
  const std::string a_list = signed_copy("[1,2]");

  // The twenty-digit id is above 9223372036854775807, the largest signed 64-bit integer, and must
  // get the same 400 as letters or a missing id, not an internal error.
  struct Case {
    std::string path;
    std::string session;  // "" for tenant 1's
    int status;
    std::string error;
  } cases[] = {
      {"/api/client/backups/abc/restore", "", 400, "رقم النسخة الاحتياطية غير صحيح"},
      {"/api/client/backups/restore", "", 400, "رقم النسخة الاحتياطية غير صحيح"},
      {"/api/client/backups/12345678901234567890/restore", "", 400, "رقم النسخة الاحتياطية غير صحيح"},
      {"/api/client/backups/" + std::to_string(foreign) + "/restore", "", 404,
       "النسخة الاحتياطية غير موجودة"},
      {"/api/client/backups/" + std::to_string(deleted) + "/restore", "", 404,
       "النسخة الاحتياطية غير موجودة"},
      {"/api/client/backups/" + std::to_string(good) + "/restore", client_session(9), 404,
       "المؤسسة غير موجودة"},
      {"/api/client/backups/" + not_json + "/restore", "", 400, "بيانات النسخة الاحتياطية تالفة"},
      {"/api/client/backups/" + a_list + "/restore", "", 400, "تم إيقاف الاستعادة: بيانات المؤسسة غير صحيحة"},
      {"/api/client/backups/" + std::to_string(good) + "/restore", "not-a-session", 401,
       "الرجاء تسجيل الدخول"},
  };
  // One snapshot serves all the cases because none may write. Unlike a failed integrity test,
  // these refusals do not even add an audit row.
  const Json before = state();
  for (const Case& k : cases) {
    Reply r = post({k.path, Json::object(), k.session.empty() ? token : k.session});
    EXPECT_EQ(r.status(), k.status) << k.path;
    EXPECT_EQ(error_of(r), k.error) << k.path;
    EXPECT_EQ(state(), before) << k.path;
  }
  EXPECT_EQ(pre_restore_rows(), 0);

  // Segments between the id and the final /restore are ignored: the fourth one is restored.
  Reply r = post({"/api/client/backups/" + std::to_string(good) + "/extra/restore", Json::object(), token});
  ASSERT_EQ(r.status(), 200) << r.body();
  // The same copy answered 404 and 401 above under other sessions, so those refusals came from the
  // session and not from the copy.
  EXPECT_EQ(reply_json(r)["backupId"], good);
  EXPECT_EQ(reply_json(r)["data"]["company"]["name"], "مؤسسة قديمة");
}

// With thirty rows stored, the safety copy becomes the 31st and pushes out the oldest, which is
// the very copy being restored. Its content must be in hand before the pruning, and the answer
// still names its id.
TEST_F(BackupRoutes, RestoringTheOldestOfThirtyAnswersAndThenPrunesIt) {
  store_document(1, document("مؤسسة حالية"), 9);
  for (int i = 0; i < 30; ++i) backup(1, document("نسخة " + std::to_string(i)), i + 1);
  const std::vector<std::int64_t> before = backup_ids(1);
  Reply r = restore(std::to_string(before.front()));
  ASSERT_EQ(r.status(), 200) << r.body();
  EXPECT_EQ(reply_json(r)["backupId"], before.front());
  EXPECT_EQ(reply_json(r)["data"]["company"]["name"], "نسخة 0");
  const std::vector<std::int64_t> after = backup_ids(1);
  EXPECT_EQ(after.size(), 30u);
  // The former second row is now the oldest, so exactly the restored copy was dropped.
  EXPECT_EQ(after.front(), before[1]);
}

TEST_F(BackupRoutes, RestoreRemovesOnlyTheAccountsOfTechniciansItDoesNotHold) {
  // The stored document has t1, t2 and t3, the copy t1 and t4. Only t2 has an account and is
  // missing from the copy, so that account goes; t4 comes back without gaining one.
  store_document(1, document("مؤسسة حالية", {"t1", "t2", "t3"}), 4);
  const std::int64_t id = backup(1, document("مؤسسة قديمة", {"t1", "t4"}), 2);
  for (const char* tech : {"t1", "t2"}) add_account(1, tech);
  // The same technician id at the other tenant: a deletion by id alone would take this account
  // too.
  add_account(2, "t2");
  // Sessions are planted straight into the store under the pair of tenant and technician, so t2 of
  // tenant 1 and t2 of tenant 2 are told apart.
  auto session = [](std::int64_t tenant, const char* tech) {
    return security::new_session(security::session_stores().tech_sessions, Json::array({tenant, tech}), 24,
                                 90);
  };
  const std::string kept = session(1, "t1");
  const std::string gone = session(1, "t2");
  const std::string other = session(2, "t2");

  ASSERT_EQ(restore(std::to_string(id)).status(), 200);
  std::set<std::string> accounts;
  for (const auto& row : store::conn().query("SELECT tenant_id, tech_id FROM technician_accounts"))
    accounts.insert(std::to_string(row["tenant_id"].get<std::int64_t>()) + "/" +
                    row["tech_id"].get<std::string>());
  EXPECT_EQ(accounts, (std::set<std::string>{"1/t1", "2/t2"}));
  // The session store is shared by the whole process. The next line takes a reference and not a
  // copy, so the lock has to be held until the last check.
  std::lock_guard<std::recursive_mutex> g(security::process_lock());
  const auto& sessions = security::session_stores().tech_sessions;
  EXPECT_TRUE(sessions.contains(kept));
  EXPECT_FALSE(sessions.contains(gone));
  EXPECT_TRUE(sessions.contains(other));
}

TEST_F(BackupRoutes, ARestoreFailingMidwayLeavesEverythingAsItWas) {
  // Each trigger stops a different write of the restore: the safety copy, a technician row, an
  // account's deletion and the audit row. In SQLite, ABORT undoes the failing statement but keeps
  // the transaction's earlier ones, so an unchanged state means that the handler rolled back the
  // whole transaction.
  const char* triggers[] = {
      "CREATE TRIGGER fail BEFORE INSERT ON server_backups WHEN NEW.reason='pre_restore' "
      "BEGIN SELECT RAISE(ABORT,'stopped'); END",
      "CREATE TRIGGER fail BEFORE INSERT ON techs WHEN NEW.item_id='t9' BEGIN SELECT RAISE(ABORT,'stopped'); "
      "END",
      "CREATE TRIGGER fail BEFORE DELETE ON technician_accounts BEGIN SELECT RAISE(ABORT,'stopped'); END",
      "CREATE TRIGGER fail BEFORE INSERT ON audit WHEN NEW.action='restore' "
      "BEGIN SELECT RAISE(ABORT,'stopped'); END",
  };
  store_document(1, document("مؤسسة حالية", {"t1", "t2"}), 9);
  // t9 is in the copy and not in the stored document, so inserting it fires the second trigger. t2
  // is missing from the copy, so its account's deletion fires the third.
  const std::int64_t id = backup(1, document("مؤسسة قديمة", {"t1", "t9"}), 5);
  add_account(1, "t1");
  add_account(1, "t2");
  for (const char* trigger : triggers) {
    // The triggers share one name, so each must be dropped at the end of its round before the next
    // can be created.
    sql(trigger);
    // Taken anew in every round, because the manual backup that ends a round adds rows.
    const Json before = state();
    Reply r = restore(std::to_string(id));
    EXPECT_EQ(r.status(), 500) << trigger;
    EXPECT_TRUE(text::starts_with(error_of(r), kInternal)) << trigger;
    EXPECT_EQ(state(), before) << trigger;
    sql("DROP TRIGGER fail");
    // The next request answers.
    EXPECT_EQ(post({"/api/client/backup", Json::object(), token}).status(), 200) << trigger;
  }
}

TEST_F(BackupRoutes, BackupListJudgesEachCopyAndHidesIt) {
  {
    store::Connection c = store::conn();
    // Ids start at 1 in the empty table, so row i has id i and revision i. The updates below rely
    // on this.
    for (int i = 1; i <= 31; ++i) store::create_server_backup(c, 1, Json{{"n", i}}, i, "manual", "tenant");
    // Signed for tenant 1, revision 29, time x and content {}, the very values row 29 gets below.
    // Everything matches except the key.
    const Json other_key = security::backup_signature_under(std::string(32, 'k'), 1, 29, "x", "{}");
    // The content changes while hash and signature stay, which makes the copy corrupted.
    c.execute("UPDATE server_backups SET data_json='{\"n\":0}' WHERE id=31");
    // Without hash and signature there is nothing to compare, so the copy counts as legacy and not
    // as corrupted.
    c.execute("UPDATE server_backups SET sha256='', signature='' WHERE id=30");
    c.execute("UPDATE server_backups SET created_at='x', data_json='{}', sha256=?, signature=? WHERE id=29",
              Json::array({security::backup_sha256("{}"), other_key}));
    c.commit();
  }
  // Newest first and at most thirty: ids 31 down to 2 are listed, and the 31st row, id 1, falls
  // off.
  Json list = body(get("/api/client/backups", client_session(1)))["backups"];
  ASSERT_EQ(list.size(), 30u);
  EXPECT_EQ(list.front()["id"], 31);
  EXPECT_EQ(list.back()["id"], 2);
  // The exact list of keys shows that the content, hash and signature do not leave the server.
  EXPECT_EQ(keys(list[0]), (std::vector<std::string>{"id", "tenant_id", "created_at", "revision", "reason",
                                                     "actor", "integrity", "integrityStatus", "restorable"}));
  // Index 0 is id 31, index 1 is id 30, index 2 is id 29, and index 3 is id 28, which was left as
  // signed.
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
  // Tenant 2 has no copies and gets an empty list and not an error, though tenant 1 has 31.
  EXPECT_EQ(body(get("/api/client/backups", client_session(2))), json::parse(R"({"backups": []})"));
}

class RepairRoute : public BackupRoutes {
 protected:
  void SetUp() override {
    BackupRoutes::SetUp();
    // Keeps the local secret key in a folder under dir_ during the test; TearDown puts the default
    // back.
    platform::set_local_secret_key_dir(dir_ / "user-config" / "tavekpro");
    recovery::detail::safe_repair_hooks().before_first_backup = [this](store::Connection&) {
      ++calls;
      // Probed while the repair is running, just before its first backup; false means that the
      // lock was held.
      lock_was_free = tavek::testing::lock_free_elsewhere();
    };
  }
  void TearDown() override {
    // The hook captures this, so it has to be cleared before the fixture is destroyed.
    recovery::detail::safe_repair_hooks() = {};
    platform::set_local_secret_key_dir(std::nullopt);
    BackupRoutes::TearDown();
  }
  int calls = 0;
  // Starts as true so that a hook that never ran fails the test instead of passing it.
  bool lock_was_free = true;
};

TEST_F(RepairRoute, AnswersTheRepairsResultUnderTheLock) {
  Reply r = post({"/api/client/repair", Json::object(), token});
  ASSERT_EQ(r.status(), 200) << r.body();
  const Json result = reply_json(r);
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["safeOnly"], true);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(lock_was_free);
  const std::vector<std::string> audit = audit_rows();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_TRUE(text::starts_with(audit[0], "tenant safe_repair 1 ")) << audit[0];
  // A repair leaves two copies, one from before and one from after, and both must name the tenant
  // as actor.
  const Json backups = Json::array({result["backupId"], result["postBackupId"]});
  for (const Json& id : backups)
    EXPECT_EQ(store::conn()
                  .query_one("SELECT actor FROM server_backups WHERE id=?", Json::array({id}))
                  ->at("actor"),
              "tenant");

  // A relation the diagnostics find broken: the repair refuses before it writes anything.
  {
    store::Connection c = store::conn();
    // With foreign keys enforced, SQLite would reject a row for the missing tenant 999. The
    // setting must come before the insert because it has no effect inside an open transaction.
    c.executescript("PRAGMA foreign_keys=OFF");
    c.execute("INSERT INTO tenant_settings(tenant_id,updated_at) VALUES(999,'')");
    c.commit();
  }
  Reply refused = post({"/api/client/repair", Json::object(), token});
  EXPECT_EQ(refused.status(), 400);
  EXPECT_EQ(error_of(refused), recovery::kSafeRepairRefusal);
  EXPECT_EQ(audit_rows().size(), 1u);

  // The broken relation is still there, yet a missing institution gets its own 404 and not the
  // diagnostics' refusal.
  Reply missing = post({"/api/client/repair", Json::object(), client_session(9)});
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(error_of(missing), "المؤسسة غير موجودة");
  // Still one call, from the first repair: neither refusal got as far as the first backup.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tavek::http
