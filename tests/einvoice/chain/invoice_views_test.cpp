#include "server/einvoice/chain/invoice_views.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "server/store/schema.h"

namespace tavek::einvoice::detail {
namespace {

TEST(InvoiceIsCommercial, TestDocumentsAreMarkedBySourceOrStatus) {
  const struct {
    Json row;
    bool commercial;
  } cases[] = {
      {{{"source_kind", "manual"}, {"status", "draft_unsigned"}}, true},
      {{{"source_kind", "manual"}, {"status", "signed_sandbox"}}, true},
      {{{"source_kind", "manual"}, {"status", "hashed_sandbox"}}, true},
      {{{"source_kind", "manual"}, {"status", "sandbox_reported"}}, false},
      {{{"source_kind", "manual"}, {"status", "sandbox_cleared"}}, false},
      {{{"source_kind", "manual"}, {"status", "compliance_pass"}}, false},
      {{{"source_kind", "manual"}, {"status", "testprod_prepare_failed"}}, false},
      {{{"source_kind", "zatca_compliance_fixture"}, {"status", "draft_unsigned"}}, false},
      {{{"source_kind", "zatca_test_production_fixture"}, {"status", "signed_sandbox"}}, false},
      // The prefixes are exact: capitals and blanks in front make no test document.
      {{{"source_kind", "ZATCA_compliance_fixture"}, {"status", "SANDBOX_reported"}}, true},
      {{{"source_kind", " zatca_x"}, {"status", "Compliance_pass"}}, true},
      {{{"source_kind", nullptr}, {"status", nullptr}}, true},
      {{{"id", 1}}, true},
      {Json::object(), false},
      {nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(zatca_invoice_is_commercial(c.row), c.commercial) << c.row.dump();
}

class InvoiceRows : public ::testing::Test {
 protected:
  void SetUp() override {
    store::create_schema(c_);
    for (int t : {1, 2, 3})
      c_.execute("INSERT INTO tenants(id,tenant_code,name,created_at) VALUES(?,?,?,?)",
                 Json::array({t, "T" + std::to_string(t), "مؤسسة", "2025-01-01T10:00:00"}));
  }

  void add(std::int64_t tenant, std::int64_t icv, const std::string& source, const std::string& status) {
    c_.execute(
        "INSERT INTO "
        "zatca_invoices(tenant_id,icv,invoice_number,uuid,invoice_type,source_kind,issue_at,status,created_"
        "at)"
        " VALUES(?,?,?,?,?,?,?,?,?)",
        Json::array({tenant, icv, "INV-" + std::to_string(icv),
                     "u-" + std::to_string(tenant) + "-" + std::to_string(icv), "388", source,
                     "2025-03-01T10:00:00", status, "2025-03-01T10:00:00"}));
  }

  files::TempDir dir_{"tavek-invoices-"};
  store::Connection c_{dir_ / "data.db"};
};

TEST_F(InvoiceRows, LimitBoundsTheNewestRecordsBeforeTestDocumentsAreLeftOut) {
  // 250 records; among the newest 200, every tenth is a test document of one kind or another.
  int tests_in_window = 0;
  for (int icv = 1; icv <= 250; ++icv) {
    const bool test_doc = icv > 50 && icv % 10 == 0;
    tests_in_window += test_doc ? 1 : 0;
    add(1, icv, test_doc && icv % 20 == 0 ? "zatca_compliance_fixture" : "manual",
        test_doc && icv % 20 != 0 ? "sandbox_reported" : "draft_unsigned");
  }
  add(2, 1, "manual", "draft_unsigned");
  const std::vector<store::Row> rows = zatca_commercial_invoice_rows(c_, 1);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(200 - tests_in_window));
  std::int64_t previous = 1000;
  for (const store::Row& r : rows) {
    EXPECT_EQ(r.at("tenant_id"), 1);
    EXPECT_GT(r.at("icv").get<std::int64_t>(), 50);  // nothing older than the 200th newest
    EXPECT_LT(r.at("id").get<std::int64_t>(), previous);
    EXPECT_TRUE(zatca_invoice_is_commercial(r));
    previous = r.at("id").get<std::int64_t>();
  }
  EXPECT_TRUE(zatca_commercial_invoice_rows(c_, 3).empty());
}

TEST_F(InvoiceRows, NewestWindowOfTestDocumentsGivesNothing) {
  add(3, 1, "manual", "draft_unsigned");
  for (int icv = 2; icv <= 4; ++icv) add(3, icv, "manual", "compliance_pass");
  EXPECT_TRUE(zatca_commercial_invoice_rows(c_, 3, 3).empty());
  EXPECT_EQ(zatca_commercial_invoice_rows(c_, 3, 4).size(), 1u);
}

const std::vector<std::string> kViewKeys = {"id",
                                            "icv",
                                            "invoiceNumber",
                                            "uuid",
                                            "invoiceType",
                                            "documentKind",
                                            "mode",
                                            "documentCode",
                                            "subtypeCode",
                                            "sourceKind",
                                            "sourceId",
                                            "issueAt",
                                            "currency",
                                            "subtotal",
                                            "taxAmount",
                                            "total",
                                            "taxRate",
                                            "previousInvoiceHash",
                                            "invoiceHash",
                                            "draftSha256",
                                            "qrBase64",
                                            "hasSignedXml",
                                            "status",
                                            "buyerId",
                                            "buyerName",
                                            "buyerVat",
                                            "referenceInvoiceId",
                                            "referenceUuid",
                                            "validation",
                                            "createdAt"};

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

TEST_F(InvoiceRows, PublicViewOfAStoredRecord) {
  add(1, 1, "manual", "draft_unsigned");
  c_.execute(
      "UPDATE zatca_invoices SET report_mode='', document_code='', zatca_response='{\"secret\":1}',"
      " compliance_request_id='req-9', xml_draft='<Invoice/>', validation_json='{\"ok\": true}', "
      "subtotal=100,"
      " reference_invoice_id=0");
  const store::Row row = *c_.query_one("SELECT * FROM zatca_invoices");
  const Json view = zatca_invoice_public(row);
  EXPECT_EQ(keys_of(view), kViewKeys);
  EXPECT_EQ(view.at("mode"), "simplified");
  EXPECT_EQ(view.at("documentCode"), "388");
  EXPECT_EQ(view.at("documentKind"), "invoice");
  EXPECT_EQ(view.at("referenceInvoiceId"), nullptr);
  EXPECT_EQ(view.at("hasSignedXml"), false);
  EXPECT_EQ(view.at("validation"), Json({{"ok", true}}));
  EXPECT_EQ(view.at("subtotal"), 100.0);
  EXPECT_TRUE(view.at("subtotal").is_number_float());
  const Json with_xml = zatca_invoice_public(row, true);
  std::vector<std::string> keys = kViewKeys;
  keys.push_back("xmlDraft");
  keys.push_back("xmlSigned");
  EXPECT_EQ(keys_of(with_xml), keys);
  EXPECT_EQ(with_xml.at("xmlDraft"), "<Invoice/>");
  EXPECT_EQ(with_xml.at("xmlSigned"), "");
  // Nothing of the tenant, the authority's answer or the compliance request shows.
  for (const Json& v : {view, with_xml}) {
    const std::string text = v.dump();
    for (const char* hidden :
         {"tenant", "secret", "req-9", "zatca_response", "compliance_request_id", "validation_json"})
      EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  }
}

TEST(InvoicePublic, DefaultsAndValidation) {
  EXPECT_EQ(zatca_invoice_public(Json::object()), nullptr);
  EXPECT_EQ(zatca_invoice_public(nullptr, true), nullptr);
  const struct {
    Json validation_json;
    Json validation;
  } cases[] = {
      {"", Json::object()},
      {nullptr, Json::object()},
      {"not json", Json::object()},
      {"\xEF\xBB\xBF{\"a\": 1}", Json::object()},
      {"{\"a\": NaN}", Json::object()},
      {"{\"a\": \"\xFF\"}", Json::object()},
      {"[1, \"x\"]", Json::array({1, "x"})},
      {"5", 5},
      {"{\"b\": 2, \"a\": [1]}", {{"b", 2}, {"a", {1}}}},
  };
  for (const auto& c : cases) {
    const Json view = zatca_invoice_public({{"id", 3}, {"validation_json", c.validation_json}});
    EXPECT_EQ(view.at("validation"), c.validation) << c.validation_json.dump();
    EXPECT_EQ(keys_of(view.at("validation")), keys_of(c.validation));
  }
  // Missing columns: null as stored, else their defaults.
  const Json view =
      zatca_invoice_public({{"id", 3}, {"reference_invoice_id", 12}, {"xml_signed", "<x/>"}}, true);
  EXPECT_EQ(view.at("icv"), nullptr);
  EXPECT_EQ(view.at("status"), nullptr);
  EXPECT_EQ(view.at("subtypeCode"), "0200000");
  EXPECT_EQ(view.at("sourceKind"), "");
  EXPECT_EQ(view.at("referenceInvoiceId"), 12);
  EXPECT_EQ(view.at("hasSignedXml"), true);
  EXPECT_EQ(view.at("xmlSigned"), "<x/>");
  EXPECT_EQ(view.at("xmlDraft"), "");
}

}  // namespace
}  // namespace tavek::einvoice::detail
