/*
 * Runs the tenant repair against a real temporary SQLite database and checks its result, its
 * stored rows and what it leaves alone. The tests plant rows through the fixture's connection and
 * commit them, run the repair inside store::locked_section, and then read the tables back through
 * the fixture. Temporary triggers and the repair's hooks make it fail, or let another writer in,
 * at chosen points. Snapshots taken before and after show whether a failed or refused run wrote
 * anything.
 */
#include "server/recovery/safe_repair.h"

#include <sys/stat.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/errors.h"
#include "base/text.h"
#include "repair_world.h"
#include "server/config.h"
#include "server/dates.h"
#include "server/recovery/diagnostics.h"

namespace tavek::recovery::testing {
namespace {

// Lies before the fixture's fixed clock, so a row still carrying it was not restamped by the
// repair.
constexpr const char* kOld = "2025-01-01T00:00:00";

// Plain values planted where the repair must protect them; none may show in a result or audit row.
const std::vector<std::string> kPlantedSecrets = {
    "123456", "1111", "4444", "sandbox-secret-in-clear", "dev-token-secret", "production-secret-in-clear"};

// Adds to the fixture a tenant that needs each kind of upgrade, and short readers for rows
// selected by one id.
class SafeRepair : public RepairWorld {
 public:
  void TearDown() override {
    // A hook set by one test would otherwise still act in the next; some tests set one and rely on
    // this line to remove it.
    detail::safe_repair_hooks() = {};
    RepairWorld::TearDown();
  }

  // A tenant with everything the repair upgrades: a plain institution code; technicians with plain,
  // hashed and empty codes; credentials protected, plain and in the Base64-only form with and
  // without a secret; a production profile switched on and half-prepared.
  std::int64_t planted_tenant() {
    // An access code passed explicitly is stored as given, so the tenant starts with a plain code
    // instead of a hashed one.
    const std::int64_t id = add_tenant("TV-000001", "123456");
    // Only t1 and t4 need an upgrade: t2 is already hashed and t3 has no code to hash.
    for (const auto& [tech, code] : std::vector<std::pair<std::string, std::string>>{
             {"t1", "1111"}, {"t2", security::hash_secret("2222")}, {"t3", ""}, {"t4", "4444"}})
      db().execute(
          "INSERT INTO technician_accounts(tenant_id,tech_id,access_code,enabled,updated_at) "
          "VALUES(?,?,?,1,?)",
          Json::array({id, tech, code, kOld}));
    // Kept so that a test can compare the stored value exactly and notice if an already protected
    // token was protected a second time.
    sealed_token_ = platform::protect_local_secret("sealed-token");
    // Two of these values are to be upgraded, the plain secret and the DEV64 token with a payload.
    // The sealed token and the bare "DEV64:" prefix must stay as they are.
    db().execute(
        "INSERT INTO zatca_security_profiles(tenant_id,compliance_token,compliance_secret,production_token,"
        "production_secret,private_key_protected,updated_at) VALUES(?,?,?,?,?,'',?)",
        Json::array({id, sealed_token_, "sandbox-secret-in-clear",
                     "DEV64:" + encoding::base64_encode("dev-token-secret"), "DEV64:", kOld}));
    // Gives the repair one plain secret to protect and an unlocked connection to lock again, while
    // CSR and FP are values it must carry over unchanged.
    db().execute(
        "INSERT INTO zatca_production_profiles(tenant_id,compliance_secret,network_enabled,activation_state,"
        "csr_base64,activation_dry_run_fingerprint,updated_at) VALUES(?,?,1,'prepared_local','CSR','FP',?)",
        Json::array({id, "production-secret-in-clear", kOld}));
    db().commit();
    return id;
  }

  // The statement needs exactly one placeholder, which receives the id; other conditions go into
  // the text. A missing row comes back as null.
  Json row(const std::string& sql, std::int64_t id) {
    return db().query_one(sql, Json::array({id})).value_or(nullptr);
  }
  std::vector<store::Row> rows(const std::string& sql, std::int64_t id) {
    return db().query(sql, Json::array({id}));
  }
  std::int64_t count(const std::string& sql, std::int64_t id) {
    return row(sql, id).at("n").get<std::int64_t>();
  }

  std::string sealed_token_;
};

// The repair as its routes run it: in a locked section of its own, committed when it returns.
Json repair(std::int64_t tenant_id, std::string_view actor) {
  return store::locked_section(
      [&](store::LockedConnection& c) { return tenant_safe_repair(c, tenant_id, actor); });
}

std::vector<std::string> keys_of(const Json& list) {
  std::vector<std::string> out;
  for (const Json& e : list) out.push_back(e.at("key"));
  return out;
}

// Rebuilds the expected manual items from the report itself, in report order. The backup check is
// left out because manualItems omits it even when it does not pass.
Json warnings_but_backup(const Json& report) {
  Json out = Json::array();
  for (const Json& e : report.at("checks"))
    if (e.at("status") != "pass" && e.at("key") != "backup") out.push_back(e);
  return out;
}

TEST_F(SafeRepair, CleanTenantChangesNothingBetweenTwoVerifiedBackups) {
  const std::int64_t id = add_tenant();
  const Json data = document(id);
  Json result;
  store::locked_section([&](store::LockedConnection& c) {
    // Called directly rather than through repair(), because the open transaction can only be seen
    // before the section ends.
    result = tenant_safe_repair(c, id, "owner");
    EXPECT_TRUE(c.in_transaction());  // the section commits
  });

  std::vector<std::string> members;
  for (const auto& [name, value] : result.items()) members.push_back(name);
  // Comparing vectors fixes the order of the members as well as their names.
  EXPECT_EQ(members, (std::vector<std::string>{"ok", "checkedAt", "backupId", "postBackupId", "backupAt",
                                               "postBackupAt", "changes", "actions", "before", "after",
                                               "manualItems", "safeOnly"}));
  EXPECT_EQ(result.at("ok"), true);
  EXPECT_EQ(result.at("safeOnly"), true);
  // The fixed clock makes this equality exact, however long the repair takes.
  EXPECT_EQ(result.at("checkedAt"), server::now_iso());
  EXPECT_EQ(result.at("changes"), 0);
  // With nothing to upgrade, three actions remain: the two backups and the optimisation. The
  // numbers 1 and 2 are the first backup ids of a fresh database.
  EXPECT_EQ(result.at("actions"), (Json{"تم إنشاء نسخة أمان موقعة #1 قبل الإصلاح",
                                        "تم تشغيل تحسين SQLite الآمن", "تم إنشاء نسخة تحقق بعد الإصلاح #2"}));
  EXPECT_EQ(result.at("backupId"), 1);
  EXPECT_EQ(result.at("postBackupId"), 2);
  EXPECT_EQ(result.at("backupAt"), server::now_iso());
  EXPECT_EQ(result.at("postBackupAt"), server::now_iso());

  const auto backups = rows("SELECT * FROM server_backups WHERE tenant_id=? ORDER BY id", id);
  ASSERT_EQ(backups.size(), 2u);
  const char* reasons[] = {"pre_safe_repair", "post_safe_repair"};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(backups[i].at("reason"), reasons[i]);
    EXPECT_EQ(backups[i].at("actor"), "owner");
    EXPECT_EQ(backups[i].at("revision"), 1);
    // Both backups hold the same document at revision 1, so the repair neither edits the document
    // nor raises its revision.
    EXPECT_EQ(backups[i].at("data_json"), json::compact(data));
    EXPECT_TRUE(security::verify_backup_integrity(backups[i]));
  }
  const auto audit = rows("SELECT * FROM audit WHERE tenant_id=? AND action='safe_repair'", id);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].at("actor"), "owner");
  EXPECT_EQ(audit[0].at("detail"), "فحص وإصلاح آمن للمؤسسة؛ 0 ترقية حماية؛ نسخ الأمان #1 و#2");

  // The first report predates the repair's own backups, so it warns that there is none; the second
  // report already counts both.
  EXPECT_EQ(entry(result.at("before"), "backup").at("status"), "warning");
  EXPECT_EQ(entry(result.at("after"), "backup").at("detail"), "آخر 2 نسخة موقعة وسليمة");
  EXPECT_EQ(result.at("manualItems"), warnings_but_backup(result.at("after")));
  // These three depend on the installation and the owner, not on the tenant rows the repair
  // upgrades, so they remain even for a tenant in order.
  EXPECT_EQ(keys_of(result.at("manualItems")),
            (std::vector<std::string>{"owner_key", "network", "legal_acceptance"}));
}

TEST_F(SafeRepair, UpgradesEveryStoredFormWithoutLosingOrShowingASecret) {
  const std::int64_t id = planted_tenant();
  // Read before the repair, as the base for the column-by-column comparison further down.
  const Json production_before = row("SELECT * FROM zatca_production_profiles WHERE tenant_id=?", id);
  const std::string hashed_t2 =
      row("SELECT access_code FROM technician_accounts WHERE tech_id='t2' AND tenant_id=?", id)
          .at("access_code");
  clock::advance(60);
  const Json result = repair(id, "tenant");

  // One institution code, two technician codes, three credentials and one re-lock: 1 + 2 + 3 + 1 =
  // 7. The backups and the optimisation do not count as changes.
  EXPECT_EQ(result.at("changes"), 7);
  EXPECT_EQ(result.at("actions"),
            (Json{"تم إنشاء نسخة أمان موقعة #1 قبل الإصلاح", "تم ترقية رمز دخول المؤسسة إلى PBKDF2-SHA256",
                  "تم ترقية حماية 2 رمز فني", "تمت حماية 3 قيمة اعتماد ZATCA قديمة دون كشف محتواها",
                  "تمت إعادة قفل اتصال ZATCA Production وفق سياسة هذا الإصدار", "تم تشغيل تحسين SQLite الآمن",
                  "تم إنشاء نسخة تحقق بعد الإصلاح #2"}));
  EXPECT_EQ(row("SELECT detail FROM audit WHERE action='safe_repair' AND tenant_id=?", id).at("detail"),
            "فحص وإصلاح آمن للمؤسسة؛ 7 ترقية حماية؛ نسخ الأمان #1 و#2");

  // Verifying the old plain code against the new hash shows that the holder can still log in with
  // it.
  EXPECT_TRUE(security::verify_secret(
      "123456", row("SELECT access_code FROM tenants WHERE id=?", id).at("access_code")));
  const auto techs = rows(
      "SELECT tech_id,access_code,updated_at FROM technician_accounts WHERE tenant_id=? ORDER BY tech_id",
      id);
  ASSERT_EQ(techs.size(), 4u);
  EXPECT_TRUE(security::verify_secret("1111", techs[0].at("access_code")));
  EXPECT_EQ(techs[0].at("updated_at"), server::now_iso());
  // A stored hash must stay identical: hashing it again would make the technician's code 2222 stop
  // working.
  EXPECT_EQ(techs[1].at("access_code"), hashed_t2);
  EXPECT_EQ(techs[1].at("updated_at"), kOld);
  EXPECT_EQ(techs[2].at("access_code"), "");
  EXPECT_EQ(techs[2].at("updated_at"), kOld);
  EXPECT_TRUE(security::verify_secret("4444", techs[3].at("access_code")));

  const Json sandbox = row("SELECT * FROM zatca_security_profiles WHERE tenant_id=?", id);
  EXPECT_EQ(sandbox.at("compliance_token"), sealed_token_);
  EXPECT_EQ(platform::unprotect_local_secret(sandbox.at("compliance_secret")), "sandbox-secret-in-clear");
  // The Base64 payload is decoded before it is protected, so unprotecting gives the token itself
  // and not its encoded text.
  EXPECT_EQ(platform::unprotect_local_secret(sandbox.at("production_token")), "dev-token-secret");
  for (const char* column : {"compliance_secret", "production_token"})
    EXPECT_TRUE(text::starts_with(sandbox.at(column).get<std::string>(), "DPAPI:")) << column;
  EXPECT_EQ(sandbox.at("production_secret"), "DEV64:");
  // Protecting the sandbox credentials leaves this row's time alone, unlike the production row
  // below, which takes the time of the repair.
  EXPECT_EQ(sandbox.at("updated_at"), kOld);

  Json production = row("SELECT * FROM zatca_production_profiles WHERE tenant_id=?", id);
  EXPECT_EQ(platform::unprotect_local_secret(production.at("compliance_secret")),
            "production-secret-in-clear");
  EXPECT_EQ(production.at("network_enabled"), 0);
  EXPECT_EQ(production.at("activation_state"), "hard_locked");
  EXPECT_EQ(production.at("updated_at"), server::now_iso());
  // Starts from the old row and takes over only the four columns that may change, so a difference
  // in another one, such as CSR or FP, fails the comparison.
  Json kept = production_before;
  for (const char* changed : {"compliance_secret", "network_enabled", "activation_state", "updated_at"})
    kept[changed] = production.at(changed);
  EXPECT_EQ(production, kept);

  // What the repair must leave alone stays flagged: the empty technician code and the Base64-only
  // value without a secret.
  EXPECT_EQ(entry(result.at("after"), "credentials").at("status"), "error");
  EXPECT_EQ(entry(result.at("after"), "zatca_secrets").at("detail"),
            "يوجد 1 حقل اعتماد قديم غير محمي يحتاج ترقية DPAPI");
  EXPECT_EQ(entry(result.at("after"), "production_lock").at("status"), "pass");
  EXPECT_EQ(
      keys_of(result.at("manualItems")),
      (std::vector<std::string>{"credentials", "zatca_secrets", "owner_key", "network", "legal_acceptance"}));
  // The result includes the report made while the secrets were still stored in plain form, so this
  // search covers that report too.
  const std::string serialized =
      json::compact(result) +
      row("SELECT detail FROM audit WHERE action='safe_repair' AND tenant_id=?", id).dump();
  for (const std::string& secret : kPlantedSecrets)
    EXPECT_EQ(serialized.find(secret), std::string::npos) << secret;
}

TEST_F(SafeRepair, RelocksEveryStateButAnAlreadyLockedOne) {
  struct Relock {
    const char* state;  // nullptr: no production row
    bool relocked;
  };
  for (const Relock& r : {Relock{"prepared_local", true}, Relock{"activation_candidate", true},
                          Relock{"hard_locked", false}, Relock{nullptr, false}}) {
    SCOPED_TRACE(r.state ? r.state : "no row");
    // The state is part of the tenant code, which keeps the four tenants apart in the one database
    // they share.
    const std::int64_t id = add_tenant("TV-" + std::string(r.state ? r.state : "none"));
    // network_enabled is 0 here, so the activation state alone has to trigger the re-lock.
    if (r.state)
      sql("INSERT INTO zatca_production_profiles(tenant_id,network_enabled,activation_state,updated_at) "
          "VALUES(?,0,?,?)",
          Json::array({id, r.state, kOld}));
    const Json result = repair(id, "owner");
    EXPECT_EQ(result.at("changes"), r.relocked ? 1 : 0);
    // The fourth action is the re-lock; the other three are the two backups and the optimisation.
    EXPECT_EQ(result.at("actions").size(), r.relocked ? 4u : 3u);
    if (r.state) {
      const Json p =
          row("SELECT activation_state,updated_at FROM zatca_production_profiles WHERE tenant_id=?", id);
      EXPECT_EQ(p.at("activation_state"), "hard_locked");
      // A row that is already locked keeps its old time, which shows that it was not rewritten
      // with the same state.
      EXPECT_EQ(p.at("updated_at"), r.relocked ? server::now_iso() : kOld);
    }
  }
}

TEST_F(SafeRepair, BacksUpBeforeItsFirstChange) {
  const std::int64_t id = planted_tenant();
  // Temporary triggers belong to one connection, so they are created on the section's own and the
  // repair must run on that same one.
  store::locked_section([&](store::LockedConnection& c) {
    // Pairs each table with the column holding the tenant id: tenants uses its own id, the others
    // tenant_id. Each trigger aborts an update while that tenant has no pre_safe_repair backup.
    for (const auto& [table, key] :
         std::vector<std::pair<std::string, std::string>>{{"tenants", "id"},
                                                          {"technician_accounts", "tenant_id"},
                                                          {"zatca_security_profiles", "tenant_id"},
                                                          {"zatca_production_profiles", "tenant_id"}})
      c.executescript(
          "CREATE TEMP TRIGGER backup_first_" + table + " BEFORE UPDATE ON " + table +
          " WHEN NOT EXISTS (SELECT 1 FROM server_backups WHERE tenant_id=NEW." + key +
          " AND reason='pre_safe_repair') BEGIN SELECT RAISE(ABORT,'changed before the backup'); END");
    // A count of 7 shows that the upgrades really ran under the triggers and were not skipped.
    EXPECT_EQ(tenant_safe_repair(c, id, "tenant").at("changes"), 7);
  });
}

TEST_F(SafeRepair, FailureMidwayLeavesEverythingAsItWas) {
  // arm runs on the section's connection before the repair (a temporary trigger ends with it);
  // disarm, when there is one, after the section.
  struct Failure {
    const char* name;
    std::function<void(store::Connection&)> arm;
    std::function<void()> disarm;
    // True where the failure must surface as a ValueError with the credential protection message;
    // the other cases must raise a different exception.
    bool protection_error;
  };
  // The body gives the timing, table and condition, and the rest is shared. The name midway can be
  // reused because each section's trigger ends with its connection.
  const auto trigger = [](std::string body) {
    return [body](store::Connection& c) {
      c.executescript("CREATE TEMP TRIGGER midway " + body + " BEGIN SELECT RAISE(ABORT,'midway'); END");
    };
  };
  // The cases fail at different stages. With t4, for example, the institution code and t1 have
  // already been upgraded, so the rollback has real writes to undo.
  const Failure failures[] = {
      {"post backup", trigger("BEFORE INSERT ON server_backups WHEN NEW.reason='post_safe_repair'"), nullptr,
       false},
      {"audit row", trigger("BEFORE INSERT ON audit WHEN NEW.action='safe_repair'"), nullptr, false},
      {"re-lock", trigger("BEFORE UPDATE OF activation_state ON zatca_production_profiles"), nullptr, false},
      {"second technician", trigger("BEFORE UPDATE ON technician_accounts WHEN OLD.tech_id='t4'"), nullptr,
       false},
      {"key folder open to others",
       [](store::Connection&) { ::chmod(platform::local_secret_key_dir().c_str(), 0755); },
       [] { ::chmod(platform::local_secret_key_dir().c_str(), 0700); }, true},
      {"optimisation that loses the transaction",
       [](store::Connection&) {
         // Ends the transaction behind the repair's back before throwing. The earlier upgrades are
         // then gone, so the repair must give up instead of absorbing the error as it does when
         // the transaction still stands.
         detail::safe_repair_hooks().optimize = [](store::Connection& c) {
           c.raw().exec("ROLLBACK");
           throw std::runtime_error("disk I/O error");
         };
       },
       [] { detail::safe_repair_hooks().optimize = nullptr; }, false},
  };
  // Planted once for the whole loop: each failure has to leave the rows ready for the next case.
  const std::int64_t id = planted_tenant();
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    const Json before = snapshot();
    try {
      store::locked_section([&](store::LockedConnection& c) {
        f.arm(c);
        tenant_safe_repair(c, id, "tenant");
      });
      ADD_FAILURE() << "the repair went through";
    } catch (const ValueError& e) {
      EXPECT_TRUE(f.protection_error) << e.what();
      EXPECT_TRUE(text::starts_with(e.what(), "تعذر حماية بيانات اعتماد ZATCA محليًا عبر Windows DPAPI: "))
          << e.what();
    } catch (const std::exception& e) {
      EXPECT_FALSE(f.protection_error) << e.what();
    }
    // Compares whole tables, so a leftover safety backup or audit row would fail just as a changed
    // code would.
    EXPECT_EQ(snapshot(), before);
    // Restores the key folder's mode or removes the hook, since otherwise the next case would fail
    // for this one's reason. The checks above do not return early, so this line is reached even
    // when one of them fails.
    if (f.disarm) f.disarm();
  }
  // With the obstacles gone the full 7 changes are still there to make, so no earlier case left
  // part of the work behind.
  EXPECT_EQ(repair(id, "tenant").at("changes"), 7);
}

TEST_F(SafeRepair, OptimisationErrorIsAbsorbedWhileTheTransactionStands) {
  const std::int64_t id = add_tenant();
  detail::safe_repair_hooks().optimize = [](store::Connection&) {
    throw std::runtime_error("database is locked");
  };
  const Json result = repair(id, "tenant");
  // Index 1 lies between the two backup messages, where the optimisation's success message would
  // otherwise stand.
  EXPECT_EQ(result.at("actions")[1], "تم تجاوز تحسين SQLite؛ لم تتغير البيانات");
  EXPECT_EQ(result.at("changes"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM server_backups WHERE tenant_id=?", id), 2);
}

TEST_F(SafeRepair, RefusesAMissingTenantAndADamagedDatabaseWithoutWriting) {
  EXPECT_THROW(
      {
        try {
          repair(404, "owner");
        } catch (const ValueError& e) {
          // The inner catch checks the text and throws again, because EXPECT_THROW only sees the
          // type of what leaves the block.
          EXPECT_STREQ(e.what(), "المؤسسة غير موجودة");
          throw;
        }
      },
      ValueError);

  const std::int64_t id = planted_tenant();
  const std::pair<const char*, std::function<void()>> damages[] = {
      {"foreign_keys",
       [&] {
         db().executescript("PRAGMA foreign_keys=OFF");
         sql("INSERT INTO tenant_settings(tenant_id,updated_at) VALUES(999,'')");
         db().executescript("PRAGMA foreign_keys=ON");
       }},
      {"database",
       [&] {
         // Stores a NULL first and then rewrites the table's definition to NOT NULL, so the stored
         // row contradicts the schema and SQLite's own check reports it.
         db().executescript(
             "CREATE TABLE notes_kept(x TEXT); INSERT INTO notes_kept VALUES(NULL); PRAGMA "
             "writable_schema=ON; "
             "UPDATE sqlite_master SET sql='CREATE TABLE notes_kept(x TEXT NOT NULL)' WHERE "
             "name='notes_kept'; "
             "PRAGMA writable_schema=OFF;");
         // A new connection reads the altered definition from the file instead of going on with
         // the one it had already parsed.
         db_.reset();
         db_.emplace(server::config().DB_PATH);
         // Removes the orphan row of the first case, so that the refusal now rests on the damaged
         // table alone.
         db().executescript("DELETE FROM tenant_settings WHERE tenant_id=999");
       }},
  };
  for (const auto& [failing, damage] : damages) {
    SCOPED_TRACE(failing);
    damage();
    const Json before = snapshot();
    store::locked_section([&](store::LockedConnection& c) {
      // Confirms first that the damage shows up under the intended check, so the refusal below has
      // the expected cause.
      EXPECT_EQ(entry(tenant_diagnostics(c, id), failing).at("status"), "error");
      try {
        tenant_safe_repair(c, id, "owner");
        ADD_FAILURE() << "the repair went through";
      } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), kSafeRepairRefusal);
      }
      // No transaction is left open, so the section has nothing to commit when it ends.
      EXPECT_FALSE(c.in_transaction());
    });
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(SafeRepair, SecondRepairFindsNothingToDo) {
  const std::int64_t id = planted_tenant();
  repair(id, "tenant");
  Json first = snapshot();
  const Json result = repair(id, "tenant");
  EXPECT_EQ(result.at("changes"), 0);
  EXPECT_EQ(result.at("actions").size(), 3u);
  Json second = snapshot();
  for (const char* table :
       {"tenants", "technician_accounts", "zatca_security_profiles", "zatca_production_profiles"})
    EXPECT_EQ(second.at(table), first.at(table)) << table;
  // A repair with nothing to upgrade still writes its two backups and one audit row.
  EXPECT_EQ(second.at("server_backups").size(), first.at("server_backups").size() + 2);
  EXPECT_EQ(second.at("audit").size(), first.at("audit").size() + 1);
}

TEST_F(SafeRepair, CodeChangedByAnotherWriterBeforeTheBackupStays) {
  const std::int64_t id = add_tenant("TV-000001", "123456");
  // Acts as another writer between the repair's start and its first backup. The repair must not
  // hold the write lock at this point, or this second connection could not commit.
  detail::safe_repair_hooks().before_first_backup = [id](store::Connection&) {
    store::Connection other(server::config().DB_PATH);
    other.execute("UPDATE tenants SET access_code='975310' WHERE id=?", Json::array({id}));
    other.commit();
  };
  const Json result = repair(id, "tenant");
  EXPECT_EQ(result.at("changes"), 0);
  EXPECT_EQ(result.at("actions").size(), 3u);
  // The new code stays exactly as the other writer stored it. Writing the hash of 123456 over it
  // would bring back the replaced code and shut out the holder of the new one.
  EXPECT_EQ(row("SELECT access_code FROM tenants WHERE id=?", id).at("access_code"), "975310");
}

TEST_F(SafeRepair, KeepsTheNewestThirtyBackupsOfTheTenantOnly) {
  const std::int64_t id = add_tenant();
  const std::int64_t other = add_tenant("TV-000002");
  // Together with the repair's two backups this would make 42, so twelve have to go for thirty to
  // remain.
  for (int i = 0; i < 40; ++i) add_backup(id);
  for (int i = 0; i < 3; ++i) add_backup(other);
  repair(id, "owner");
  const auto kept = rows("SELECT reason FROM server_backups WHERE tenant_id=? ORDER BY id DESC", id);
  ASSERT_EQ(kept.size(), 30u);
  // Newest first: the repair's own two backups must survive the trimming, with the later one on
  // top.
  EXPECT_EQ(kept[0].at("reason"), "post_safe_repair");
  EXPECT_EQ(kept[1].at("reason"), "pre_safe_repair");
  // The limit applies per tenant, so the other tenant's three backups stay although the database
  // holds more than thirty in total.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM server_backups WHERE tenant_id=?", other), 3);
}

}  // namespace
}  // namespace tavek::recovery::testing
