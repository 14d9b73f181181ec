#include "server/store/receipts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "server/dates.h"
#include "server/store/tenant_data.h"
#include "tenant_data_world.h"

namespace tavek::store {
namespace {

// Runs a test in a zone three hours east of UTC, so that local and UTC readings differ.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// 2025-06-15T12:00:00Z.
constexpr double kNoonUtc = 1749988800;

TEST(ReceiptTimeTest, RegistrationTimeAndAge) {
  ZoneGuard zone("<+03>-3");
  clock::FixedClock fixed(kNoonUtc);  // 15:00 local
  struct Case {
    const char* receipt;
    std::optional<double> age;
  };
  const std::vector<Case> cases = {
      {R"({"serverRecordedAt":"2025-06-15T14:00:00","createdAt":"2025-06-15T10:00:00"})", 3600},
      {R"({"serverRecordedAt":"  ","createdAt":"2025-06-15T14:59:30.5"})", 29.5},
      {R"({"createdAt":"2025-06-15T11:00:00Z"})", 3600},  // an instant in UTC, not local 11:00
      {R"({"createdAt":"2025-06-15T11:00:00+01:00"})", 7200},
      {R"({"createdAt":"2025-06-15 13:00"})", 7200},
      {R"({"createdAt":"2025-06-14"})", 86400 + 15 * 3600},
      {R"({"serverRecordedAt":"yesterday","createdAt":"2025-06-15T14:00:00"})", 3600},
      {R"({"serverRecordedAt":"2025-06-16T00:00:00"})", 0},  // the future counts as now
      {R"({"serverRecordedAt":"2025-02-30T10:00:00"})", std::nullopt},
      {R"({"createdAt":"2025-06-15T25:00:00"})", std::nullopt},
      {R"({"createdAt":"15/06/2025"})", std::nullopt},
      {R"({"createdAt":null})", std::nullopt},
      {R"("2025-06-15")", std::nullopt},
  };
  for (const Case& c : cases) {
    const Json receipt = json::parse(c.receipt);
    const std::optional<double> age = detail::receipt_age_seconds(receipt);
    ASSERT_EQ(age.has_value(), c.age.has_value()) << c.receipt;
    if (age) {
      EXPECT_DOUBLE_EQ(*age, *c.age) << c.receipt;
    }
    EXPECT_EQ(detail::receipt_registered_at(receipt).has_value(), c.age.has_value()) << c.receipt;
  }
  const auto z = detail::receipt_registered_at(json::parse(R"({"createdAt":"2025-06-15T11:00:00Z"})"));
  ASSERT_TRUE(z && z->utc_offset_seconds);
  EXPECT_EQ(*z->utc_offset_seconds, 0);
}

TEST(ReceiptSyncTest, MetadataCarriesOnlyServerMembersOfItemsWithAnId) {
  const Json data = json::parse(
      R"({"contracts":[{"id":0,"serverHash":"h","serverIntegrity":"verified","serverVerificationRef":"H","x":1},)"
      R"({"id":""},{"id":null},{"name":"no id"},"odd"],)"
      R"("customerReceipts":[{"id":"r1","serverRecordedAt":null,"serverHash":"h2","amount":5}]})");
  EXPECT_EQ(
      json::compact(customer_document_sync_metadata(data)),
      R"({"contracts":[{"id":0,"serverHash":"h","serverIntegrity":"verified","serverVerificationRef":"H"}],)"
      R"("customerReceipts":[{"id":"r1","serverRecordedAt":null,"serverHash":"h2"}]})");
  for (const char* odd : {R"([1])", R"({"contracts":{},"customerReceipts":"x"})"})
    EXPECT_EQ(json::compact(customer_document_sync_metadata(json::parse(odd))),
              R"({"contracts":[],"customerReceipts":[]})");
}

class ReceiptServerFieldsTest : public testing::TenantDataWorld {
 protected:
  // The save's order: restore stored times, stamp new receipts, store, read back.
  Json save(Json incoming) {
    hydrate_existing_customer_receipt_server_fields(db(), 1, incoming);
    stamp_new_customer_receipts(db(), 1, incoming);
    persist_normalized_data(db(), 1, incoming);
    db().commit();
    return load_normalized_data(db(), 1).data;
  }
};

TEST_F(ReceiptServerFieldsTest, RegistrationTimeIsStampedOnceAndKeptAcrossSaves) {
  clock::FixedClock fixed(kNoonUtc);
  const std::string first_stamp = server::now_iso();
  Json first = save(json::parse(
      R"({"customerReceipts":[{"id":"r1","amount":5,"serverRecordedAt":"2020-01-01T00:00:00"},{"id":"r2","amount":6},)"
      R"({"amount":7},{"id":null,"amount":8}]})"));
  EXPECT_EQ(first["customerReceipts"][0]["serverRecordedAt"], first_stamp);  // the client's value is replaced
  EXPECT_EQ(first["customerReceipts"][1]["serverRecordedAt"], first_stamp);
  EXPECT_FALSE(first["customerReceipts"][2].contains("serverRecordedAt"));
  EXPECT_FALSE(first["customerReceipts"][3].contains("serverRecordedAt"));
  EXPECT_EQ(first["customerReceipts"][0]["serverIntegrity"], "verified");

  fixed.advance(3600);
  // A browser that never saw the stamp, one that sends another value, and a new receipt.
  Json second = save(json::parse(
      R"({"customerReceipts":[{"id":"r1","amount":5},{"id":"r2","amount":6,"serverRecordedAt":"2030-01-01T00:00:00"},)"
      R"({"id":"r3","amount":9}]})"));
  EXPECT_EQ(second["customerReceipts"][0]["serverRecordedAt"], first_stamp);
  EXPECT_EQ(second["customerReceipts"][1]["serverRecordedAt"], first_stamp);
  EXPECT_EQ(second["customerReceipts"][2]["serverRecordedAt"], server::now_iso());
  EXPECT_NE(server::now_iso(), first_stamp);
  EXPECT_EQ(second["customerReceipts"][1]["serverIntegrity"], "verified");
}

TEST_F(ReceiptServerFieldsTest, StoredReceiptWithoutATimeKeepsThePostedValue) {
  db().execute(
      "INSERT INTO customer_receipts(tenant_id,item_id,payload_json) VALUES(1,'old','{\"id\":\"old\"}'),"
      "(1,'bad','{oops'),(1,'7','{\"serverRecordedAt\":\" 2025-01-01T08:00:00 \"}')");
  Json incoming =
      json::parse(R"({"customerReceipts":[{"id":"old","serverRecordedAt":"x"},{"id":"bad"},{"id":7}]})");
  hydrate_existing_customer_receipt_server_fields(db(), 1, incoming);
  EXPECT_EQ(json::compact(incoming),
            R"({"customerReceipts":[{"id":"old","serverRecordedAt":"x"},{"id":"bad"},)"
            R"({"id":7,"serverRecordedAt":"2025-01-01T08:00:00"}]})");
}

// More stored receipts than one run are parsed on the shared workers: each posted receipt still gets
// the time of its own stored row, whatever order the browser sends them in.
TEST_F(ReceiptServerFieldsTest, ManyStoredReceiptsGiveEachItsOwnTime) {
  constexpr int kReceipts = 200;
  const auto stamp = [](int i) {
    char text[32];
    std::snprintf(text, sizeof text, "2025-01-01T%02d:%02d:00", i / 60, i % 60);
    return std::string(text);
  };
  for (int i = 0; i < kReceipts; ++i)
    db().execute(
        "INSERT INTO customer_receipts(tenant_id,item_id,sort_index,payload_json) VALUES(1,?,?,?)",
        Json::array({"r" + std::to_string(i), i,
                     json::compact(Json{{"id", "r" + std::to_string(i)}, {"serverRecordedAt", stamp(i)}})}));
  db().commit();
  Json incoming = Json{{"customerReceipts", Json::array()}};
  for (int i = kReceipts - 1; i >= 0; --i)
    incoming["customerReceipts"].push_back(Json{{"id", "r" + std::to_string(i)}});
  hydrate_existing_customer_receipt_server_fields(db(), 1, incoming);
  for (int i = 0; i < kReceipts; ++i) {
    const Json& r = incoming["customerReceipts"][static_cast<std::size_t>(kReceipts - 1 - i)];
    EXPECT_EQ(r.value("serverRecordedAt", ""), stamp(i)) << r.at("id");
  }
}

TEST_F(ReceiptServerFieldsTest, NothingIsReadWithoutReceipts) {
  // A database without the receipts table shows whether the table is read at all.
  Connection bare(dir_ / "bare.db");
  for (const char* doc : {R"({"customerReceipts":[]})", R"({"customerReceipts":{}})", R"({})", R"([1])"}) {
    Json incoming = json::parse(doc);
    EXPECT_NO_THROW(hydrate_existing_customer_receipt_server_fields(bare, 1, incoming)) << doc;
    EXPECT_EQ(json::compact(incoming), json::compact(json::parse(doc)));
  }
  Json receipts = json::parse(R"({"customerReceipts":[{"id":"a"}]})");
  EXPECT_ANY_THROW(hydrate_existing_customer_receipt_server_fields(bare, 1, receipts));
}

}  // namespace
}  // namespace tavek::store
