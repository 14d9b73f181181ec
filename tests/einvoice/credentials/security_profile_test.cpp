#include "server/einvoice/credentials/security_profile.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "platform/local_secret.h"
#include "server/einvoice/toolchain/workspace.h"
#include "server/store/db.h"
#include "server/store/open_connection.h"
#include "tests/einvoice/profile_world.h"

namespace tavek::einvoice {
namespace {

using testing::kSuffix;
using testing::kVat;
using testing::ProfileWorld;

class SecurityProfileTest : public ProfileWorld {};

TEST_F(SecurityProfileTest, DefaultsOfANewProfile) {
  const std::string serial = std::string("1-TavekPro|2-v1.1.1-RC2.9.6|3-") + kSuffix;
  struct Case {
    const char* name;
    Json tenant;
    Json company;
    std::string common_name;
    std::string organization;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"tenant code and the tenant's name", Json{{"tenant_code", " TV-000012 "}, {"name", "مؤسسة النور"}},
       Json::object(), "TAVEK-TV-000012", "مؤسسة النور", "Riyadh"},
      {"empty tenant code takes the suffix", Json{{"tenant_code", ""}, {"name", "x"}},
       Json{{"name", " شركة الصيانة "}, {"city", " Jeddah "}}, std::string("TAVEK-") + kSuffix,
       "شركة الصيانة", "Jeddah"},
      {"no names at all", nullptr, Json::object(), std::string("TAVEK-") + kSuffix, "مؤسسة تافك برو",
       "Riyadh"},
      {"blank zatcaCity hides city", Json{{"tenant_code", "TV-1"}, {"name", " "}},
       Json{{"zatcaCity", "   "}, {"city", "Dammam"}}, "TAVEK-TV-1", "مؤسسة تافك برو", "Riyadh"},
      {"zatcaCity first", Json{{"tenant_code", "TV-1"}}, Json{{"zatcaCity", "Abha"}, {"city", "Dammam"}},
       "TAVEK-TV-1", "مؤسسة تافك برو", "Abha"},
      {"company not an object", Json{{"tenant_code", 12}}, Json("odd"), "TAVEK-12", "مؤسسة تافك برو",
       "Riyadh"},
  };
  for (const Case& c : cases) {
    const Json d = detail::zatca_profile_defaults(c.tenant, c.company);
    const Json expected = {{"environment", "developer"},
                           {"commonName", c.common_name},
                           {"egsSerial", serial},
                           {"organizationUnit", "Riyadh Branch"},
                           {"organizationName", c.organization},
                           {"country", "SA"},
                           {"functionalityMap", "1100"},
                           {"location", c.location},
                           {"industry", "Maintenance and Field Services"}};
    EXPECT_EQ(json::spaced(d), json::spaced(expected)) << c.name;
  }
}

TEST_F(SecurityProfileTest, RowIsCreatedOnceAndNeverRefreshed) {
  const std::int64_t id = add_company("TV-000012", Json{{"name", "شركة الصيانة"}, {"city", "Jeddah"}});
  const store::Row first = zatca_profile_row(db(), id);
  EXPECT_EQ(first["common_name"], "TAVEK-TV-000012");
  EXPECT_EQ(first["organization_name"], "شركة الصيانة");
  EXPECT_EQ(first["location"], "Jeddah");
  EXPECT_EQ(first["csr_template"], "");
  EXPECT_EQ(first["seller_id_scheme"], "CRN");
  EXPECT_FALSE(first["updated_at"].get<std::string>().empty());
  db().commit();

  set_company(id, Json{{"name", "اسم آخر"}, {"city", "Abha"}});
  EXPECT_EQ(zatca_profile_row(db(), id), first);
  EXPECT_EQ(profile_rows(), 1);
}

TEST_F(SecurityProfileTest, UnknownTenantGetsNothingAndNothingIsInserted) {
  EXPECT_EQ(zatca_profile_row(db(), 999), Json::object());
  EXPECT_EQ(profile_rows(), 0);
}

TEST_F(SecurityProfileTest, TwoFirstReadersLeaveOneRow) {
  const std::int64_t id = add_company("TV-000001", valid_company());
  store::Connection a = store::conn();
  store::Connection b = store::conn();
  const store::Row from_a = zatca_profile_row(a, id);  // a holds the write lock until it commits
  store::Row from_b;
  std::thread other([&] { from_b = zatca_profile_row(b, id); });
  a.commit();
  other.join();
  b.commit();
  EXPECT_EQ(from_a, from_b);
  EXPECT_EQ(profile_rows(), 1);
}

TEST_F(SecurityProfileTest, PublicView) {
  const std::string mine = platform::protect_local_secret(Json("credential"));
  const std::string foreign = sealed_elsewhere("credential");
  const Json sandbox_csr = {{"csr_base64", "LS0t"},
                            {"private_key_protected", "DPAPI:k"},
                            {"csr_template", "TSTZATCA-Code-Signing"},
                            {"csr_source", "openssl_zatca_profile"}};
  auto with = [](Json base, const Json& more) {
    for (const auto& [k, v] : more.items()) base[k] = v;
    return base;
  };
  struct Case {
    const char* name;
    Json row;
    bool csr_ready, profile_ok, compliance, production;
  };
  const std::vector<Case> cases = {
      {"empty row", Json::object(), false, false, false, false},
      {"sandbox request", sandbox_csr, true, true, false, false},
      {"request of another source", with(sandbox_csr, {{"csr_source", "elsewhere"}}), false, false, false,
       false},
      {"credential passes any template",
       {{"csr_base64", "LS0t"},
        {"private_key_protected", "x"},
        {"compliance_token", mine},
        {"compliance_secret", mine}},
       true,
       true,
       true,
       false},
      {"foreign credential does not open",
       {{"csr_base64", "LS0t"},
        {"private_key_protected", "x"},
        {"compliance_token", foreign},
        {"compliance_secret", mine}},
       false,
       false,
       false,
       false},
      {"token without secret", with(sandbox_csr, {{"compliance_token", mine}}), true, true, false, false},
      {"production credential", with(sandbox_csr, {{"production_token", mine}, {"production_secret", mine}}),
       true, true, false, true},
      {"production sealed elsewhere",
       with(sandbox_csr, {{"production_token", mine}, {"production_secret", foreign}}), true, true, false,
       false},
  };
  for (const Case& c : cases) {
    const Json v = zatca_profile_public(c.row);
    EXPECT_EQ(v["csrReady"], c.csr_ready) << c.name;
    EXPECT_EQ(v["csrProfileOk"], c.profile_ok) << c.name;
    EXPECT_EQ(v["complianceCsidReady"], c.compliance) << c.name;
    EXPECT_EQ(v["productionCsidReady"], c.production) << c.name;
  }
  EXPECT_EQ(
      json::spaced(zatca_profile_public(Json::object())),
      R"({"environment": "developer", "commonName": "", "egsSerial": "", "organizationUnit": "", )"
      R"("organizationName": "", "country": "SA", "functionalityMap": "1100", "location": "", "industry": "", )"
      R"("csrReady": false, "csrTemplate": "", "csrSource": "", "csrExpectedTemplate": "TSTZATCA-Code-Signing", )"
      R"("csrProfileOk": false, "privateKeyProtected": false, "complianceCsidReady": false, )"
      R"("complianceRequestId": "", "productionCsidReady": false, "updatedAt": ""})");
}

TEST_F(SecurityProfileTest, PublicViewCarriesNoSecret) {
  const std::int64_t id = add_company("TV-000001", valid_company());
  zatca_profile_row(db(), id);
  const std::string key = platform::protect_local_secret(Json("KEY-IN-THE-CLEAR"));
  const std::string token = platform::protect_local_secret(Json("TOKEN-IN-THE-CLEAR"));
  const std::string secret = platform::protect_local_secret(Json("SECRET-IN-THE-CLEAR"));
  db().execute(
      "UPDATE zatca_security_profiles SET csr_pem='CSR-PEM-TEXT',csr_base64='CSR-BASE64-TEXT',"
      "private_key_protected=?,compliance_token=?,compliance_secret=?,production_token='PLAIN-TOKEN',"
      "production_secret='PLAIN-SECRET',compliance_request_id='1234' WHERE tenant_id=?",
      Json::array({key, token, secret, id}));
  const std::string view = json::spaced(zatca_profile_public(zatca_profile_row(db(), id)));
  for (const std::string& s :
       {std::string("CSR-PEM-TEXT"), std::string("CSR-BASE64-TEXT"), key, token, secret,
        std::string("KEY-IN"), std::string("TOKEN-IN"), std::string("SECRET-IN"), std::string("PLAIN-TOKEN"),
        std::string("PLAIN-SECRET"), std::string("tenant_id")}) {
    EXPECT_EQ(view.find(s), std::string::npos) << s;
  }
  EXPECT_NE(view.find(R"("complianceRequestId": "1234")"), std::string::npos);
  EXPECT_NE(view.find(R"("productionCsidReady": true)"), std::string::npos);
}

Json valid_identity() {
  return {{"commonName", "TAVEK-TV-000001"},
          {"egsSerial", "1-A|2-B|3-C"},
          {"organizationUnit", "Riyadh Branch"},
          {"organizationName", "شركة"},
          {"country", "SA"},
          {"functionalityMap", "1100"},
          {"location", "Riyadh"},
          {"industry", "Maintenance"}};
}

TEST(ProfileValidation, MessagesInCheckOrder) {
  const std::vector<std::string> all_empty = zatca_profile_validate(Json::object(), Json::object());
  EXPECT_EQ(all_empty, (std::vector<std::string>{
                           "الرقم الضريبي يجب أن يكون 15 رقمًا ويبدأ وينتهي بالرقم 3",
                           "اسم وحدة الحل (Common Name) مطلوب",
                           "رقم EGS التسلسلي يجب أن يكون بالصيغة 1-...|2-...|3-...",
                           "خريطة وظائف الفواتير يجب أن تكون 4 خانات 0/1 وليست 0000",
                           "Organization Unit مطلوب",
                           "اسم المنشأة مطلوب في ملف CSR",
                           "موقع وحدة الحل مطلوب",
                           "نشاط/قطاع وحدة الحل مطلوب",
                       }));
  const Json company = {{"vatNumber", kVat}};
  EXPECT_TRUE(zatca_profile_validate(valid_identity(), company).empty());
  Json blanks = valid_identity();
  for (auto& [k, v] : blanks.items()) v = "  ";
  EXPECT_EQ(zatca_profile_validate(blanks, company).size(), 8u);  // every check but VAT fails
}

TEST(ProfileValidation, FieldCases) {
  const std::string vat_group =
      "هذا الرقم الضريبي يمثل VAT Group؛ يجب أن يكون Organization Unit رقم TIN لعضو المجموعة من 10 أرقام";
  const std::string serial = "رقم EGS التسلسلي يجب أن يكون بالصيغة 1-...|2-...|3-...";
  const std::string fmap = "خريطة وظائف الفواتير يجب أن تكون 4 خانات 0/1 وليست 0000";
  const std::string country = "رمز الدولة يجب أن يكون حرفين مثل SA";
  struct Case {
    const char* name;
    Json changes;
    Json company;
    std::vector<std::string> expected;
  };
  const Json plain = {{"vatNumber", kVat}};
  const Json grouped = {{"vatNumber", "٣٠٠٠٠٠٠٠٠٠١٠٠٠٣"}};  // eleventh digit 1
  const std::vector<Case> cases = {
      {"VAT group with a branch name", Json::object(), grouped, {vat_group}},
      {"VAT group with ten Arabic-Indic digits", {{"organizationUnit", "٠١٢٣٤٥٦٧٨٩"}}, grouped, {}},
      {"VAT group with nine digits", {{"organizationUnit", "123456789"}}, grouped, {vat_group}},
      {"VAT number with dashes", Json::object(), {{"vatNumber", "300-000-000-000-003"}}, {}},
      {"fourth serial part", {{"egsSerial", "1-A|2-B|3-C|4-D"}}, plain, {}},
      {"two serial parts", {{"egsSerial", "1-A|2-B"}}, plain, {serial}},
      {"empty first part", {{"egsSerial", "1-|2-B|3-C"}}, plain, {serial}},
      {"empty third part", {{"egsSerial", "1-A|2-B|3-"}}, plain, {serial}},
      {"LF inside", {{"egsSerial", "1-A|2-B\n|3-C"}}, plain, {serial}},
      {"LF at the end is trimmed", {{"egsSerial", "1-A|2-B|3-C\n"}}, plain, {}},
      {"map 0000", {{"functionalityMap", "0000"}}, plain, {fmap}},
      {"map of two", {{"functionalityMap", "11"}}, plain, {fmap}},
      {"map with a blank", {{"functionalityMap", "1 00"}}, plain, {fmap}},
      {"map with a 2", {{"functionalityMap", "1200"}}, plain, {fmap}},
      {"map as a number", {{"functionalityMap", 1100}}, plain, {}},
      {"country absent", {{"country", nullptr}}, plain, {}},
      {"country of three", {{"country", "SAU"}}, plain, {country}},
      {"lower-case country", {{"country", " sa "}}, plain, {}},
      {"country of blanks", {{"country", "   "}}, plain, {country}},
      {"two Arabic letters", {{"country", "سع"}}, plain, {}},
  };
  for (const Case& c : cases) {
    Json profile = valid_identity();
    for (const auto& [k, v] : c.changes.items()) {
      if (v.is_null()) {
        profile.erase(k);
      } else {
        profile[k] = v;
      }
    }
    EXPECT_EQ(zatca_profile_validate(profile, c.company), c.expected) << c.name;
  }
}

class PrivateKeyTextTest : public ProfileWorld {};

TEST_F(PrivateKeyTextTest, OnlyUsablePrivateKeysComeBack) {
  const std::string ec = "-----BEGIN EC PRIVATE KEY-----\nMHQCAQEEIA==\n-----END EC PRIVATE KEY-----\n";
  const std::string pkcs8 = "-----BEGIN PRIVATE KEY-----\nMIGEAgEA\n-----END PRIVATE KEY-----\n";
  const std::string encrypted =
      "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIH\n-----END ENCRYPTED PRIVATE KEY-----\n";
  const std::string cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  auto seal = [](const std::string& s) { return platform::protect_local_secret(Json(s)); };
  struct Case {
    const char* name;
    std::string stored;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"protected EC key", seal(ec), ec},
      {"protected PKCS #8 key", seal(pkcs8), pkcs8},
      {"legacy plain key", ec, ec},
      {"sealed by another user", sealed_elsewhere(ec), ""},
      {"not a blob at all", "DPAPI:" + encoding::base64_encode(std::string(80, 'z')), ""},
      {"certificate", seal(cert), ""},
      {"encrypted PKCS #8 key", seal(encrypted), ""},
      {"empty column", "", ""},
  };
  for (const Case& c : cases) {
    const std::int64_t id = add_tenant(std::string("K-") + c.name, "");
    db().execute("INSERT INTO zatca_security_profiles(tenant_id,private_key_protected) VALUES(?,?)",
                 Json::array({id, c.stored}));
    EXPECT_EQ(zatca_private_key_text(db(), id), c.expected) << c.name;
  }
  const std::int64_t rows = profile_rows();
  const std::int64_t bare = add_tenant("NO-ROW", "");
  EXPECT_EQ(zatca_private_key_text(db(), bare), "");
  EXPECT_EQ(profile_rows(), rows);
}

TEST(EgsFieldChanged, ExactTextComparison) {
  const Json row = {{"common_name", "Unit"}, {"country", "SA"}, {"location", nullptr}};
  EXPECT_FALSE(egs_field_changed(row, "common_name", "Unit"));
  EXPECT_TRUE(egs_field_changed(row, "common_name", "unit"));
  EXPECT_TRUE(egs_field_changed(row, "common_name", "Unit "));
  EXPECT_FALSE(egs_field_changed(row, "location", ""));
  EXPECT_FALSE(egs_field_changed(row, "industry", ""));
  EXPECT_TRUE(egs_field_changed(row, "industry", "x"));
}

}  // namespace
}  // namespace tavek::einvoice
