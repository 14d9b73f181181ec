// The production profile row: creation from the tenant and its company, the filling of blank
// descriptive fields, the unit uid and the stable serial, and the owner-only work folder.
#include "server/einvoice/production/production_profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/clock.h"
#include "server/config.h"
#include "tests/einvoice/production/production_world.h"

namespace tavek::einvoice::detail {
namespace {

using testing::merged;
using testing::ProductionWorld;

// These 27 characters are followed by the unit's uid, so a ten-character uid gives a serial of 37.
// The middle part names no version, which keeps the serial the same across updates.
constexpr const char* kPrefix = "1-TavekPro|2-Windows-EGS|3-";
// The audit action written when a version-bound serial is replaced. The other ways a serial is
// settled on read leave no such entry.
constexpr const char* kStabilized = "zatca_production_egs_stabilized";

// Lower-case letters fail. An empty string passes, because the loop then finds nothing to reject,
// so length has to be checked apart from this.
bool upper_hex(const std::string& s) {
  for (char ch : s) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'))) return false;
  }
  return true;
}

class ProductionProfile : public ProductionWorld {};

TEST_F(ProductionProfile, FirstReadCreatesTheLockedRowAndASecondWritesNothing) {
  // The clock stands still until it is advanced, so time moves between the two reads by a known
  // amount.
  clock::FixedClock at(1767000000);
  // The padding around the name and city shows that company values are trimmed on their way into
  // the profile.
  const std::int64_t id = add_company("TV-000012", {{"name", "  شركة النور  "}, {"city", " جدة "}});
  const store::Row row = live_profile(id);
  const std::string uid = row.at("egs_serial_uid");
  EXPECT_EQ(uid.size(), 10u);
  EXPECT_TRUE(upper_hex(uid)) << uid;
  // These are the defaults of a new row. The organization name and location come from the company,
  // but the organization unit stays blank because nothing is filled in for it.
  const Json expected = {{"tenant_id", id},
                         {"environment", "production"},
                         {"common_name", "TAVEK-TV-000012-PROD"},
                         {"egs_serial", kPrefix + uid},
                         {"organization_unit", ""},
                         {"organization_name", "شركة النور"},
                         {"country", "SA"},
                         {"functionality_map", "1100"},
                         {"location", "جدة"},
                         {"industry", "Maintenance and Field Services"},
                         {"csr_base64", ""},
                         {"csr_template", "ZATCA-Code-Signing"},
                         {"network_enabled", 0},
                         {"activation_state", "hard_locked"},
                         {"seller_id_scheme", "CRN"},
                         {"prepared_backup_id", 0},
                         {"egs_serial_origin", "managed_stable"},
                         {"last_error", ""}};
  for (const auto& [k, v] : expected.items()) EXPECT_EQ(row.at(k), v) << k;
  EXPECT_FALSE(zatca_egs_serial_is_version_bound(row.at("egs_serial")));
  EXPECT_EQ(row.at("created_at"), row.at("updated_at"));
  // Creating the row is not an audited event.
  EXPECT_EQ(audit_count(), 0);

  // A minute passes before the second read, so a rewrite of the row would show as a newer
  // updated_at.
  at.advance(60);
  const store::Row again = tavek::testing::run_locked_after(db(), [&](store::LockedConnection& c) {
    // The count is taken on the same connection before and after the read, which catches a write
    // even if it stored the values already there.
    const std::int64_t before = changes(c);
    store::Row read = zatca_live_profile_row(c, id);
    EXPECT_EQ(changes(c), before);
    // The read must also leave no transaction open behind it.
    EXPECT_FALSE(c.in_transaction());
    return read;
  });
  EXPECT_EQ(again, *production(id));
  EXPECT_EQ(again.at("egs_serial_uid"), uid);
  EXPECT_EQ(again.at("updated_at"), row.at("updated_at"));
  EXPECT_EQ(audit_count(), 0);
}

TEST_F(ProductionProfile, BlankFieldsAreFilledAndSavedOnesKept) {
  // Neither a tenant code nor company values exist yet, so there is nothing to copy and the name
  // and location start blank.
  const std::int64_t id = add_company("", Json::object());
  store::Row row = live_profile(id);
  // "TV" takes the place of the missing code, which avoids a name with an empty middle such as
  // "TAVEK--PROD".
  EXPECT_EQ(row.at("common_name"), "TAVEK-TV-PROD");  // an empty tenant code
  EXPECT_EQ(row.at("organization_name"), "");
  EXPECT_EQ(row.at("location"), "");

  // Spaces and tabs count as blank, so both fields are filled again on the next read.
  plant(id, {{"common_name", "   "}, {"industry", " \t"}});
  // The company gets its details after the profile exists. Filling happens on each read, so a
  // later read still picks them up.
  set_company(id, {{"name", " مؤسسة الأمل "}, {"city", " الدمام "}});
  row = live_profile(id);
  EXPECT_EQ(row.at("common_name"), "TAVEK-TV-PROD");
  EXPECT_EQ(row.at("industry"), "Maintenance and Field Services");
  EXPECT_EQ(row.at("organization_name"), "مؤسسة الأمل");
  EXPECT_EQ(row.at("location"), "الدمام");

  // Once filled, the profile no longer follows the company: a renamed company must not alter an
  // identity that was already saved.
  set_company(id, {{"name", "اسم آخر"}, {"city", "مكة"}});
  row = live_profile(id);
  EXPECT_EQ(row.at("organization_name"), "مؤسسة الأمل");
  EXPECT_EQ(row.at("location"), "الدمام");
  EXPECT_EQ(audit_count(), 0);
}

TEST_F(ProductionProfile, SerialsAreSettledOnRead) {
  const std::int64_t id = add_tenant("TV-1", "");
  // The middle part holds a release number, so this serial would change with updates.
  const std::string bound = "1-TavekPro|2-v1.1.1-RC2.9.6|3-4A5B";
  // A bound serial is replaced just when there is neither a CSR nor a key; either one is enough to
  // keep it, marked as legacy. An empty serial is filled even beside a CSR, and that is not
  // audited because no serial was replaced.
  const struct {
    const char* name;
    Json columns;
    std::string serial;  // "stable": the stable serial of the stored uid
    const char* origin;
    std::size_t audits;
  } cases[] = {
      {"bound, no CSR, no key", {{"egs_serial", bound}}, "stable", "managed_stable", 1},
      {"bound with a CSR", {{"egs_serial", bound}, {"csr_base64", "Q1NS"}}, bound, "legacy_version_bound", 0},
      {"bound with a key",
       {{"egs_serial", bound}, {"private_key_protected", "DPAPI:x"}},
       bound,
       "legacy_version_bound",
       0},
      {"empty serial with a CSR",
       {{"egs_serial", ""}, {"csr_base64", "Q1NS"}},
       "stable",
       "managed_stable",
       0},
      {"stable without origin", {{"egs_serial", "1-A|2-B|3-C"}}, "1-A|2-B|3-C", "existing_stable", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables are emptied so that a case starts without a row and counts just its own audit
    // entries.
    db().execute("DELETE FROM zatca_production_profiles");
    db().execute("DELETE FROM audit");
    // The fixed uid makes the stable serial predictable. The name and industry are given a value
    // so that the filling of blank fields plays no part in the case.
    plant(id, merged({{"egs_serial_uid", "00AA11BB22"}, {"common_name", "x"}, {"industry", "x"}}, c.columns));
    const store::Row row = live_profile(id);
    // For the "stable" cases this gives "1-TavekPro|2-Windows-EGS|3-00AA11BB22"; the other cases
    // expect their serial to be left as planted.
    const std::string serial = c.serial == "stable" ? std::string(kPrefix) + "00AA11BB22" : c.serial;
    EXPECT_EQ(row.at("egs_serial"), serial);
    EXPECT_EQ(row.at("egs_serial_origin"), c.origin);
    // The returned record keeps the updated_at it read; the table has the settled serial.
    EXPECT_EQ(production(id)->at("egs_serial"), serial);
    EXPECT_EQ(production(id)->at("egs_serial_origin"), c.origin);
    EXPECT_EQ(row.at("updated_at"), "");
    const auto details = audit_details(kStabilized);
    // This must stop the case when it fails, because the first entry is read just below.
    ASSERT_EQ(details.size(), c.audits);
    if (c.audits == 1) {
      EXPECT_EQ(details[0],
                "تم استبدال EGS Serial المرتبط بالإصدار بهوية ثابتة لا تتغير مع التحديثات: " + serial);
    }
  }
}

TEST_F(ProductionProfile, UnitUidRules) {
  const std::int64_t id = add_tenant("TV-1", "");
  // A row from before the uid column keeps its serial and gets a uid of its own.
  plant(id, {{"egs_serial", "1-A|2-B|3-C"}, {"egs_serial_origin", "existing_stable"}});
  store::Row row = live_profile(id);
  EXPECT_EQ(row.at("egs_serial"), "1-A|2-B|3-C");
  EXPECT_TRUE(upper_hex(row.at("egs_serial_uid"))) << row.at("egs_serial_uid");
  // The new uid has to be stored, not just returned, or each read would make up another one.
  EXPECT_EQ(production(id)->at("egs_serial_uid"), row.at("egs_serial_uid"));

  // A serial made from a stored uid cleans it; the stored uid itself is never rewritten.
  const struct {
    const char* uid;
    std::string tail;  // "" for a fresh random uid
  } uids[] = {
      {"ab-12:cd 34.ef", "AB12CD34EF"},
      {"ab-12", ""},
      {"abcdefghijklmnopqrstuvwxyz0123", "ABCDEFGHIJKLMNOPQRSTUVWX"},
  };
  // Cleaning drops punctuation and spaces and upper-cases the rest: "ab-12:cd 34.ef" gives
  // AB12CD34EF. "ab-12" leaves four characters, which is too few, so a random tail is used. The
  // 30-character uid is cut to 24, ending at X.
  for (const auto& u : uids) {
    SCOPED_TRACE(u.uid);
    // Blanking the serial forces the next read to build it anew from the uid planted with it.
    plant(id, {{"egs_serial_uid", u.uid}, {"egs_serial", ""}});
    row = live_profile(id);
    const std::string serial = row.at("egs_serial");
    ASSERT_TRUE(serial.starts_with(kPrefix));
    const std::string tail = serial.substr(std::string(kPrefix).size());
    if (u.tail.empty()) {
      EXPECT_EQ(tail.size(), 10u);
      EXPECT_TRUE(upper_hex(tail));
    } else {
      EXPECT_EQ(tail, u.tail);
    }
    // The column keeps its raw text even when the serial could not use it and took a random tail.
    EXPECT_EQ(production(id)->at("egs_serial_uid"), u.uid);
  }
  // Without a uid the tail is random: 27 characters of prefix and 10 of uid make 37.
  EXPECT_EQ(zatca_stable_production_egs_serial(Json(nullptr)).size(), 37u);
}

// A serial is bound when its second part is a "v" of either case followed by a digit. "2-vx" and a
// bare "2-v" are not, and whitespace around the whole serial does not hide a match. Null and empty
// text count as not bound.
TEST(ProductionSerial, VersionBoundTest) {
  const struct {
    Json serial;
    bool bound;
  } cases[] = {
      {"1-TavekPro|2-v1.1.1-RC2.9.6|3-X", true},
      {"1-TavekPro|2-V3|3-X", true},
      {"  1-a|2-v9|3-b \n", true},
      {"1-a|2-vx|3-b", false},
      {"1-a|2-v", false},
      {"1-TavekPro|2-Windows-EGS|3-0A1B2C3D4E", false},
      {"", false},
      {nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(zatca_egs_serial_is_version_bound(c.serial), c.bound) << c.serial;
}

TEST_F(ProductionProfile, WorkFolderIsOwnerOnly) {
  const auto dir = zatca_production_workspace(7);
  EXPECT_EQ(dir, server::config().BASE / ".zatca_production" / "tenant_7");
  // A second call finds the folder already there and must return the same path without failing.
  EXPECT_EQ(zatca_production_workspace(7), dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well as the permissions, so the mode must be
  // exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(ProductionProfile, ATenantWithoutItsRowFailsOnTheForeignKey) {
  // No tenant has id 999, so the row that the first read tries to create is refused and the error
  // reaches the caller.
  EXPECT_THROW(live_profile(999), std::exception);
}

}  // namespace
}  // namespace tavek::einvoice::detail
