// The production key and request with the real openssl, and every failure path with the openssl
// stand-in: a refusal or a failed run writes nothing and leaves no work file behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/errors.h"
#include "base/files.h"
#include "platform/local_secret.h"
#include "platform/process.h"
#include "server/config.h"
#include "server/einvoice/production/production_csr.h"
#include "server/einvoice/production/production_profile.h"
#include "server/store/unit_of_work.h"
#include "tests/einvoice/production/production_world.h"
#include "tests/support/locked_run.h"
#include "tests/support/refusal.h"

namespace tavek::einvoice::detail {
namespace {

namespace fs = std::filesystem;
using testing::merged;
using testing::ProductionWorld;

// The names must match those the generator uses in the tenant's workspace. With a wrong name
// left_over would find nothing and its checks would prove nothing.
constexpr const char* kWorkFiles[] = {"production-csr-config.cnf", "production-private-key.pem",
                                      "production-taxpayer.csr"};

const Json kIdentity = testing::identity_columns();

// Each test decides which openssl exists by putting one into a private bin directory, the only
// entry on the PATH handed to the generator.
class ProductionCsr : public ProductionWorld {
 protected:
  void SetUp() override {
    ProductionWorld::SetUp();
    // Both ways of installing openssl write into this directory, so it must exist before a test
    // calls either.
    fs::create_directories(bin());
    id_ = add_company("TV-000012", {{"name", "مؤسسة النور"}});
    live_profile(id_);
    plant(id_, kIdentity);
  }
  fs::path bin() const { return dir_ / "bin"; }
  // Must follow the generator's own layout, one directory per tenant id, or the checks for left
  // files would look in the wrong place and pass.
  fs::path workspace() const {
    return server::config().ZATCA_PRODUCTION_DIR / ("tenant_" + std::to_string(id_));
  }
  // With bin as the whole PATH, an openssl installed on the machine is found only if the test
  // links it there.
  ToolchainSettings settings() const {
    ToolchainSettings s;
    s.env = {{"PATH", bin().string()}, {"HOME", (dir_ / "home").string()}};
    s.sdk_dir = dir_ / "ZATCA_SDK";
    s.system_jdk_dir = dir_ / "jvm";
    return s;
  }
  bool real_openssl() {
    // This search uses the test process's own PATH, unlike the generator's. False means the
    // machine has no openssl and the caller decides whether to skip.
    const auto found = platform::find_on_path("openssl");
    if (!found) return false;
    // Creating a link over an existing one throws, so a test calls this once.
    fs::create_symlink(*found, bin() / "openssl");
    return true;
  }
  void fake_openssl(const std::string& mode) {
    // Overwriting lets one test go through several modes in a loop. The mode itself lies in a file
    // beside the script.
    fs::copy_file(fs::path(TAVEK_TEST_FAKES_SRC) / "openssl.sh", bin() / "openssl",
                  fs::copy_options::overwrite_existing);
    fs::permissions(bin() / "openssl", fs::perms::owner_all);
    files::atomic_write(bin() / "fake-openssl-mode", mode);
  }
  // The request in a locked section, once the fixture's own writes are committed. The section keeps
  // whatever the step wrote however it leaves, so that a failure that wrote anything shows.
  Json generate(bool confirmed = true, const ToolchainSettings* s = nullptr) {
    return tavek::testing::run_locked_keeping(db(), [&](store::LockedConnection& c) {
      try {
        return zatca_generate_production_csr(c, id_, confirmed, s ? *s : settings());
      } catch (...) {
        // Read before the rethrow, while the section is still open. Once the section has ended,
        // the transaction is closed and the answer would be lost. The bare throw keeps the
        // exception's type, which the callers tell apart.
        failure_wrote_ = c.in_transaction();
        throw;
      }
    });
  }
  std::string refusal(bool confirmed = true, const ToolchainSettings* s = nullptr) {
    return tavek::testing::refusal_message([&] { generate(confirmed, s); });
  }
  // A workspace that was never created counts as empty, since fs::exists is false for a path whose
  // parent is missing.
  std::vector<std::string> left_over() const {
    std::vector<std::string> out;
    for (const char* f : kWorkFiles)
      if (fs::exists(workspace() / f)) out.emplace_back(f);
    return out;
  }
  // What a refusal or a failed run must leave exactly as it was.
  struct Snapshot {
    // The whole row, so a change to any column breaks the comparison, including an error text or a
    // time.
    Json profile;
    // Plain counts over the tables: a new backup or audit entry shows even if it belongs to
    // another tenant.
    std::int64_t backups, audits;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot() {
    return {*production(id_),
            db().query_one("SELECT count(*) n FROM server_backups")->at("n").get<std::int64_t>(),
            audit_count()};
  }
  // Runs in the test's own environment, not in the one from settings. A failed command is reported
  // with its output, but the text is still returned and the test goes on.
  static std::string run_text(const std::vector<std::string>& argv) {
    platform::RunOptions o;
    o.argv = argv;
    o.merge_output = true;
    o.timeout_seconds = 30;
    const platform::RunResult r = platform::run(o);
    EXPECT_TRUE(r.ok()) << r.out;
    return r.out;
  }
  std::int64_t id_ = 0;
  bool failure_wrote_ = false;  // whether the last failure left a write transaction open
};

TEST_F(ProductionCsr, RefusalsBeforeAnyWork) {
  real_openssl();  // the identity is judged before the tool is looked for
  const Snapshot before = snapshot();
  // The identity is complete at this point, so the missing confirmation is the only reason to
  // refuse.
  EXPECT_EQ(refusal(false), "يجب تأكيد أن بيانات Production حقيقية وتمت مراجعتها قبل توليد CSR");
  // Ten rules fail: the first eight are shown.
  plant(id_, {{"vat_number", ""},
              {"seller_id", ""},
              {"functionality_map", "0000"},
              {"organization_unit", ""},
              {"location", ""},
              {"street", ""},
              {"building_number", ""},
              {"district", ""},
              {"postal_code", ""},
              {"city", ""}});
  // Taken again because planting has changed the row, though the number of backups must still stay
  // the same through the refusal.
  const Snapshot planted = snapshot();
  // These errors are joined with a bullet, where the activation dry run joins its blockers with an
  // Arabic semicolon.
  EXPECT_EQ(
      refusal(),
      "VAT Production الحقيقي يجب أن يكون 15 رقمًا ويبدأ وينتهي بالرقم 3 • أدخل CRN حقيقيًا من 10 أرقام • "
      "Functionality Map يجب أن يكون 4 خانات 0/1 وليس 0000 • Organization Unit / اسم الفرع مطلوب • "
      "موقع وحدة الحل مطلوب • الشارع مطلوب • رقم المبنى يجب أن يكون 4 أرقام • الحي مطلوب");
  EXPECT_EQ(snapshot().backups, planted.backups);
  // Every blanked column must get its first value back, functionality_map included, or the
  // comparison with the first snapshot would fail.
  plant(id_, merged(kIdentity, {{"functionality_map", "1100"}}));
  // Removes the link and not the program behind it. When no link was made the call just returns
  // false, so this test also runs on a machine without openssl.
  fs::remove(bin() / "openssl");
  EXPECT_EQ(refusal(), "OpenSSL مطلوب لتجهيز CSR Production محليًا");
  // Compared with the state before the first refusal, so none of the three may have left an error
  // text, a backup or an audit entry.
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(left_over().empty());
}

TEST_F(ProductionCsr, GeneratesWithTheRealOpenssl) {
  if (!real_openssl()) GTEST_SKIP() << "needs the openssl command line";
  // In an openssl configuration $ starts a variable, # a comment and quotes are syntax, so this
  // name must be escaped to come back unchanged in the subject. The other columns imitate an
  // earlier dry run whose traces must go.
  plant(id_, {{"organization_name", "${ENV::HOME} #x \"q\""},
              {"activation_state", "activation_candidate"},
              {"activation_dry_run_at", "2026-03-02T09:00:00"},
              {"activation_dry_run_fingerprint", "AB"},
              {"network_enabled", 1}});
  const Json reply = generate();
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "csrReady", "privateKeyProtected", "csrTemplate",
                                            "csrSource", "backup", "csrSummary", "networkAllowed"}));
  EXPECT_EQ(reply["csrTemplate"], "ZATCA-Code-Signing");
  EXPECT_EQ(reply["networkAllowed"], false);
  EXPECT_EQ(reply["csrSummary"]["ready"], true);
  // The whole reply is searched as text, so key material under any field name would be found.
  EXPECT_EQ(json::spaced(reply).find("PRIVATE KEY"), std::string::npos);
  EXPECT_TRUE(left_over().empty());

  const store::Row row = *production(id_);
  // The state falls back from activation_candidate and the dry run is cleared, because the old
  // fingerprint covered the hash of a request that has now been replaced.
  EXPECT_EQ(row.at("activation_state"), "prepared_local");
  EXPECT_EQ(row.at("activation_dry_run_at"), "");
  EXPECT_EQ(row.at("activation_dry_run_fingerprint"), "");
  EXPECT_EQ(row.at("network_enabled"), 0);
  EXPECT_EQ(row.at("csr_source"), "openssl_zatca_production");
  EXPECT_EQ(row.at("csr_template"), "ZATCA-Code-Signing");
  EXPECT_EQ(row.at("credential_vat"), "310000000000003");
  // The run takes its own backup and links it, so the caller need not make one first.
  EXPECT_EQ(row.at("prepared_backup_id"), reply["backup"]["backupId"]);
  EXPECT_EQ(row.at("last_operation"), "تم تجهيز الربط محليًا وإنشاء مفتاح Production محمي");
  const std::string pem = row.at("csr_pem");
  // Together with the next check: exactly one newline after the footer.
  EXPECT_TRUE(pem.ends_with("-----END CERTIFICATE REQUEST-----\n"));
  EXPECT_FALSE(pem.ends_with("\n\n"));
  // The base64 column encodes the whole PEM text with its header and footer lines, not the bytes
  // inside them.
  EXPECT_EQ(encoding::base64_decode(row.at("csr_base64").get<std::string>()), pem);
  EXPECT_EQ(row.at("private_key_protected").get<std::string>().rfind("DPAPI:", 0), 0u);

  std::vector<std::string> actions;
  // Reads the whole audit table in order of writing: the backup entry comes first, then the
  // request, and nothing else.
  for (const auto& r : db().query("SELECT action,detail FROM audit ORDER BY id"))
    actions.push_back(r.at("action").get<std::string>() + ": " + r.at("detail").get<std::string>());
  EXPECT_EQ(actions,
            (std::vector<std::string>{
                "zatca_production_backup: تم إنشاء نسخة أمان موقعة قبل تجهيز Production رقم " +
                    std::to_string(reply["backup"]["backupId"].get<std::int64_t>()),
                "zatca_production_csr: تم توليد CSR Production مستقل محليًا بالقالب ZATCA-Code-Signing مع "
                "حماية المفتاح وبدون اتصال شبكي"}));

  // What the authority would read from the request.
  files::atomic_write(dir_ / "req.pem", pem);
  // The verify option checks the request's signature with its own public key, and the utf8 name
  // option prints Arabic names as letters, so they can be searched for.
  const std::string text = run_text({"openssl", "req", "-in", (dir_ / "req.pem").string(), "-noout",
                                     "-verify", "-text", "-nameopt", "utf8,sep_comma_plus_space"});
  // The serial is matched only up to its third part, which leaves the rest of it open.
  for (const char* want :
       {"secp256k1", "C=SA, OU=الفرع الرئيسي, O=${ENV::HOME} #x \"q\", CN=TAVEK-TV-000012-PROD",
        "ZATCA-Code-Signing", "UID=310000000000003", "title=1100", "SN=1-TavekPro|2-Windows-EGS|3-"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // The stored key opens to the request's public key.
  const std::string key = platform::unprotect_local_secret(row.at("private_key_protected"));
  ASSERT_NE(key.find("PRIVATE KEY"), std::string::npos);
  // The key is in clear text here, so the file is readable by its owner alone.
  files::atomic_write(dir_ / "key.pem", key, 0600);
  // Both commands print a public key in PEM form. Equal output means the stored key and the
  // request are one pair.
  EXPECT_EQ(run_text({"openssl", "pkey", "-in", (dir_ / "key.pem").string(), "-pubout"}),
            run_text({"openssl", "req", "-in", (dir_ / "req.pem").string(), "-noout", "-pubkey"}));
}

// The cases follow the order of the work: making the key, making the request, verifying it, then
// checking the output. Each must stop with its own message.
TEST_F(ProductionCsr, FailedRunsLeaveEverythingAsItWas) {
  // The lengths are the limits on quoted tool output: the key step's message carries exactly 900
  // characters and the request step's 1000.
  const std::string a(1100, 'a'), b900(900, 'b'), d1000(1000, 'd');
  const struct {
    const char* mode;
    std::string message;
  } cases[] = {
      {"key-fails-long", "فشل إنشاء مفتاح Production secp256k1: " + b900},
      {"key-silent", "فشل إنشاء مفتاح Production secp256k1: "},
      {"key-no-file", "فشل إنشاء مفتاح Production secp256k1: nothing written\n"},
      {"request-fails", "فشل توليد CSR Production: " + d1000},
      {"verify-fails", "تم إنشاء CSR لكن فشل التحقق المحلي من توقيعه: verify failure\n"},
      {"no-header", "مخرجات OpenSSL Production غير مكتملة"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fake_openssl(c.mode);
    const Snapshot before = snapshot();
    EXPECT_EQ(refusal(), c.message);
    // The section keeps whatever was written, even on failure, so equality here means that no
    // backup or audit entry was made at all, not that one was rolled back.
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(left_over().empty());
    // Catches a write that leaves the row and the counts equal, such as an update with the same
    // values.
    EXPECT_FALSE(failure_wrote_);
  }
  // Output that is not ASCII is refused by name of the file.
  fake_openssl("non-ascii");
  // Only the file name is looked for, which leaves the rest of the wording free.
  EXPECT_NE(refusal().find("production-taxpayer.csr"), std::string::npos);
  EXPECT_TRUE(left_over().empty());
}

// A tool that cannot start or runs out of time is a fault of the run and not of the user's data,
// so it must not arrive as a ValueError, the type used for refusals.
TEST_F(ProductionCsr, RunsThatCannotCompleteAreNoRefusals) {
  ToolchainSettings quick = settings();
  // Half a second keeps the slow mode short, since the test has to wait for the limit to pass.
  quick.openssl_timeout = 0.5;
  for (const char* mode : {"verify-cannot-start", "slow"}) {
    SCOPED_TRACE(mode);
    fake_openssl(mode);
    const Snapshot before = snapshot();
    try {
      generate(true, &quick);
      ADD_FAILURE() << "no failure";
    } catch (const ValueError& e) {
      // This handler stands before the general one, so a refusal is reported here even if its type
      // also counts as a runtime_error.
      ADD_FAILURE() << "a refusal: " << e.what();
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(left_over().empty());
  }
}

TEST_F(ProductionCsr, LeftoversGoBeforeTheConfigurationIsWritten) {
  fake_openssl("leftovers");
  fs::create_directories(workspace());
  // Imitates a run that was broken off and left all three work files behind.
  for (const char* f : kWorkFiles) files::atomic_write(workspace() / f, "stale");
  // The message is dropped. What counts is what the run left in bin: a listing of the files and
  // the configuration it was given.
  refusal();
  const std::string listing = *files::read(bin() / "listing");
  // An old key or request must be gone by then. The configuration is not looked for here, because
  // a new one rightly exists, and the check on config-seen shows that it is no longer the stale
  // text.
  EXPECT_EQ(listing.find("production-private-key.pem"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("production-taxpayer.csr"), std::string::npos) << listing;
  EXPECT_NE(files::read(bin() / "config-seen")->find("CN=TAVEK-TV-000012-PROD"), std::string::npos);
  EXPECT_TRUE(left_over().empty());
}

}  // namespace
}  // namespace tavek::einvoice::detail
