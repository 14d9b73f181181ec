/*
 * Checks how a tenant's JSON document is split into table rows, put together again on load, and
 * brought over from the older single-text storage. Most tests persist a document, then compare the
 * stored columns, the payloads, the full-text mirror in tenant_data and the loaded result. The
 * full write serves as the reference for the write of changed rows: both start from the same
 * stored state and must leave identical rows. Writes stay in the caller's transaction, so tests
 * commit to keep them and roll back to compare or recover.
 */
#include "server/store/tenant_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/files.h"
#include "server/config.h"
#include "server/dates.h"
#include "server/store/customer_docs.h"
#include "tenant_data_world.h"

namespace tavek::store {
namespace {

namespace fs = std::filesystem;

class TenantDataTest : public testing::TenantDataWorld {
 protected:
  // Returns the first row of the query. The result is dereferenced without a check, so the query
  // must match a row.
  Json stored(const std::string& sql, const Json& params) { return *db().query_one(sql, params); }
};

TEST_F(TenantDataTest, TenantWithNothingStoredLoadsEmpty) {
  const TenantDocument doc = load_normalized_data(db(), 1);
  // Comparing the compact text fixes the order of the members as well as their values.
  EXPECT_EQ(json::compact(doc.data),
            R"({"company":{},"clients":[],"techs":[],"assets":[],"orders":[],"contracts":[],)"
            R"("customerReceipts":[],"events":[]})");
  // Revision 0 with an empty stamp is the state before the first write, which then gets revision
  // 1.
  EXPECT_EQ(doc.revision, 0);
  EXPECT_EQ(doc.updated_at, "");
}

TEST_F(TenantDataTest, EmptyDataIsTheInitialDocument) {
  // now_iso() is called again while the expected text is built, so the clock must stand still for
  // the two stamps to agree.
  clock::FixedClock fixed(1750000000);
  const Json data = empty_data("مؤسسة", "0500000000");
  EXPECT_EQ(json::compact(data),
            R"({"company":{"name":"مؤسسة","phone":"0500000000","city":"","type":"","notes":""},)"
            R"("clients":[],"techs":[],"assets":[],"orders":[],"contracts":[],"customerReceipts":[],)"
            R"("events":[{"at":")" +
                server::now_iso() +
                R"(","text":"تم إنشاء حساب المؤسسة في قاعدة تافك برو المحلية المحمية"}]})");
}

TEST_F(TenantDataTest, RevisionCountsUpUnlessGivenExplicitly) {
  clock::FixedClock fixed(1750000000);
  Json data = empty_data("x");
  PersistResult first = persist_normalized_data(db(), 1, data);
  EXPECT_EQ(first.revision, 1);
  EXPECT_EQ(first.stamp, server::now_iso());
  // The three later writes get a stamp five seconds after the first, so a stamp kept from the
  // first write would be noticed.
  fixed.advance(5);
  EXPECT_EQ(persist_normalized_data(db(), 1, data).revision, 2);
  EXPECT_EQ(persist_normalized_data(db(), 1, data, 7).revision, 7);
  // An explicit revision wins even when it goes back.
  const PersistResult back = persist_normalized_data(db(), 1, data, 1);
  EXPECT_EQ(back.revision, 1);
  db().commit();

  const TenantDocument doc = load_normalized_data(db(), 1);
  EXPECT_EQ(doc.revision, 1);
  EXPECT_EQ(doc.updated_at, back.stamp);
  EXPECT_EQ(stored("SELECT updated_at FROM tenant_data WHERE tenant_id=?", Json::array({1}))["updated_at"],
            back.stamp);
  // The other tenant is untouched.
  EXPECT_EQ(load_normalized_data(db(), 2).revision, 0);
}

TEST_F(TenantDataTest, TechniciansAloneAreTheDocumentsTechnicians) {
  EXPECT_EQ(load_technicians(db(), 1), Json::array());
  // The first technician has no number and the second has a short one, which is padded to five
  // digits: "7" becomes "00007".
  Json data = json::parse(R"({"techs":[{"id":"b","name":"ب"},{"id":"a","techNumber":"7"}]})");
  persist_normalized_data(db(), 1, data);
  // A row stored before numbers were kept: the load numbers it in memory only.
  db().execute("UPDATE techs SET payload_json='{\"id\":\"b\",\"name\":\"ب\"}' WHERE item_id='b'");
  db().commit();
  const Json techs = load_technicians(db(), 1);
  // Both ways of loading must apply the same numbering, or a technician could show a different
  // number depending on the call used.
  EXPECT_EQ(techs, load_normalized_data(db(), 1).data["techs"]);
  EXPECT_EQ(techs[0]["techNumber"], "00001");
  EXPECT_EQ(techs[1]["techNumber"], "00007");
  EXPECT_EQ(load_technicians(db(), 2), Json::array());
}

TEST_F(TenantDataTest, ItemWithoutIdIsKeyedByPositionAndKeepsItsPlace) {
  // The clients cover a text id, a numeric id and a missing id. The third event has no text
  // member.
  Json data = json::parse(
      R"({"clients":[{"id":"c1","name":"أ"},{"id":7},{"id":"x","phone":"0501"},{"name":"بلا معرف"}],)"
      R"("orders":[{"id":1,"clientId":"c1","status":"open","date":"2025-03-01"}],)"
      R"("events":[{"at":"t1","text":"a"},{"at":"t2","text":"b"},{"at":"t3"}]})");
  persist_normalized_data(db(), 1, data);
  db().commit();

  const Json row =
      stored("SELECT item_id,sort_index,name,phone FROM clients WHERE tenant_id=? AND sort_index=3",
             Json::array({1}));
  // Positions in keys count from 1 while sort_index counts from 0: the fourth client has
  // sort_index 3 and key "4".
  EXPECT_EQ(row["item_id"], "4");
  EXPECT_EQ(row["name"], "بلا معرف");
  EXPECT_EQ(row["phone"], "");  // absent member
  // A numeric id becomes a text key, so 7 is stored as "7".
  EXPECT_EQ(stored("SELECT item_id FROM clients WHERE sort_index=1", Json::array())["item_id"], "7");

  // The order has no techId or assetId, so those columns hold empty text rather than NULL. due_at
  // is filled from the member named date.
  const Json order =
      stored("SELECT client_id,tech_id,asset_id,status,due_at FROM orders WHERE item_id='1'", Json::array());
  EXPECT_EQ(json::compact(order),
            R"({"client_id":"c1","tech_id":"","asset_id":"","status":"open","due_at":"2025-03-01"})");

  std::vector<std::string> events;
  for (const Row& r : db().query("SELECT seq,at,text FROM events WHERE tenant_id=1 ORDER BY seq"))
    events.push_back(json::compact(r));
  // seq follows list order from 1. The missing text of the third event is an empty string in its
  // column.
  EXPECT_EQ(events, (std::vector<std::string>{R"({"seq":1,"at":"t1","text":"a"})",
                                              R"({"seq":2,"at":"t2","text":"b"})",
                                              R"({"seq":3,"at":"t3","text":""})"}));

  const Json loaded = load_normalized_data(db(), 1).data;
  EXPECT_EQ(json::compact(loaded["clients"]), json::compact(data["clients"]));
  // The key made from the position stays in the table and is not added to the item on load.
  EXPECT_FALSE(loaded["clients"][3].contains("id"));
  // The third event comes back without a text member, although its text column holds an empty
  // string.
  EXPECT_EQ(json::compact(loaded["events"]), json::compact(data["events"]));
}

TEST_F(TenantDataTest, ShapeOutsideTheFormatIsNotStored) {
  Json data =
      json::parse(R"({"company":"not an object","clients":{"a":1},"extra":{"kept":"فقط في النسخة"}})");
  persist_normalized_data(db(), 1, data);
  db().commit();

  const std::string mirror =
      stored("SELECT data_json FROM tenant_data WHERE tenant_id=?", Json::array({1}))["data_json"];
  // The mirror keeps the document as it was given, including the parts that fit no table, in the
  // spaced form of JSON.
  EXPECT_EQ(mirror,
            R"({"company": "not an object", "clients": {"a": 1}, "extra": {"kept": "فقط في النسخة"}})");
  EXPECT_EQ(
      stored("SELECT payload_json FROM company_profiles WHERE tenant_id=1", Json::array())["payload_json"],
      "{}");

  // Loading takes its content from the tables and not from the mirror: the extra member is in
  // data_json, yet it is absent here.
  const Json loaded = load_normalized_data(db(), 1).data;
  EXPECT_EQ(loaded["company"], Json::object());
  EXPECT_EQ(loaded["clients"], Json::array());
  EXPECT_FALSE(loaded.contains("extra"));
}

TEST_F(TenantDataTest, NumbersKeepTheirKind) {
  // The values differ in kind or sign though some compare equal as numbers: 100 and 100.0, or -0.0
  // and 0.
  Json data = json::parse(R"({"clients":[{"id":1,"a":100,"b":100.0,"c":1e-05,"d":-0.0}],)"
                          R"("customerReceipts":[{"id":"r1","amount":100.0}]})");
  persist_normalized_data(db(), 1, data);
  db().commit();
  // The stored text is compared because a numeric comparison would not tell 100 from 100.0.
  EXPECT_EQ(stored("SELECT payload_json FROM clients WHERE tenant_id=1", Json::array())["payload_json"],
            R"({"id":1,"a":100,"b":100.0,"c":1e-05,"d":-0.0})");
  const Json loaded = load_normalized_data(db(), 1).data;
  // Receipts also pass through signing and the public form, so the number's kind is checked on
  // that path too.
  EXPECT_TRUE(loaded["customerReceipts"][0]["amount"].is_number_float());
  EXPECT_EQ(loaded["customerReceipts"][0]["serverIntegrity"], "verified");
}

TEST_F(TenantDataTest, CustomerDocumentsAreStoredSignedAndLoadedPublic) {
  const std::string contract_text =
      R"({"id":"k1","clientId":"c1","status":"active","next":"2025-06-01","serverIntegrity":"verified"})";
  Json data =
      json::parse(R"({"contracts":[)" + contract_text +
                  R"(,"not an object"],)"
                  R"("customerReceipts":[{"id":"r1","clientId":"c1","contractId":"k1","paidAt":"2025-01-02",)"
                  R"("amount":50,"serverRecordedAt":"2025-01-02T09:00:00"}]})");
  // A copy from before the write, to show afterwards that the argument was not changed.
  const Json given = data;
  persist_normalized_data(db(), 1, data);
  db().commit();
  EXPECT_EQ(json::compact(data), json::compact(given));  // the caller's items stay unsigned

  const Json contract = json::parse(std::string(
      stored("SELECT payload_json FROM contracts WHERE item_id='k1'", Json::array())["payload_json"]));
  // Signing the same item for the same kind and tenant must give the same result again, so the
  // stored payload can be compared as a whole.
  const Json expected = sign_customer_doc(kContractKind, 1, json::parse(contract_text));
  EXPECT_EQ(json::compact(contract), json::compact(expected));
  EXPECT_EQ(json::compact(
                stored("SELECT client_id,status,next_date FROM contracts WHERE item_id='k1'", Json::array())),
            R"({"client_id":"c1","status":"active","next_date":"2025-06-01"})");
  // A contract that is not an object is kept as an empty signed object under its position.
  const Json odd = json::parse(std::string(
      stored("SELECT payload_json FROM contracts WHERE item_id='2'", Json::array())["payload_json"]));
  // The text item is second in the list, so its key is "2".
  EXPECT_EQ(json::compact(odd), json::compact(sign_customer_doc(kContractKind, 1, Json::object())));
  EXPECT_EQ(
      json::compact(stored("SELECT client_id,contract_id,paid_at FROM customer_receipts", Json::array())),
      R"({"client_id":"c1","contract_id":"k1","paid_at":"2025-01-02"})");

  const std::string mirror =
      stored("SELECT data_json FROM tenant_data WHERE tenant_id=?", Json::array({1}))["data_json"];
  // The mirror holds the unsigned items, including the one that is not an object; signatures go
  // into the payload rows.
  EXPECT_EQ(mirror, json::spaced(given));

  const Json loaded = load_normalized_data(db(), 1).data;
  const Json& k1 = loaded["contracts"][0];
  EXPECT_EQ(k1["serverIntegrity"], "verified");
  // The public form leaves out the signature but keeps the hash, which must still be the one that
  // was stored.
  EXPECT_FALSE(k1.contains("serverSignature"));
  EXPECT_EQ(k1["serverHash"], expected["serverHash"]);
  EXPECT_EQ(loaded["contracts"][1]["serverIntegrity"], "verified");
  EXPECT_EQ(loaded["customerReceipts"][0]["serverIntegrity"], "verified");
  EXPECT_EQ(loaded["customerReceipts"][0]["serverRecordedAt"], "2025-01-02T09:00:00");

  // A document changed behind the server's back loads as failed.
  db().execute(
      "UPDATE customer_receipts SET payload_json=replace(payload_json,'\"amount\":50','\"amount\":500')");
  db().commit();
  // The amount went from 50 to 500 under the old signature. The load does not throw; it returns
  // the receipt and reports the mismatch in serverIntegrity.
  EXPECT_EQ(load_normalized_data(db(), 1).data["customerReceipts"][0]["serverIntegrity"], "failed");
}

TEST_F(TenantDataTest, TechniciansAreNumberedOnWrite) {
  Json data =
      json::parse(R"({"techs":[{"id":"t2","name":"ب"},{"id":"t1","name":"أ","techNumber":"00007"}]})");
  persist_normalized_data(db(), 1, data);
  db().commit();
  // Numbers are written into the caller's document, unlike the signatures of customer documents.
  // The technician without one gets 00001, and the 00007 given to the other stays.
  EXPECT_EQ(data["techs"][0]["techNumber"], "00001");
  EXPECT_EQ(load_normalized_data(db(), 1).data["techs"][1]["techNumber"], "00007");
}

TEST_F(TenantDataTest, FailedWriteLeavesTheStoredDocument) {
  Json good = json::parse(R"({"clients":[{"id":"a"}]})");
  persist_normalized_data(db(), 1, good);
  db().commit();

  // In the first document id 2 gives key "2", and the second item, having no id, gets key "2" from
  // its position.
  const std::vector<Json> bad = {
      json::parse(R"({"clients":[{"id":2},{"name":"position 2"}]})"),  // keys collide
      json::parse(R"({"clients":[{"id":"b"}],"orders":[5]})"),         // an order that is not an object
      json::parse(R"([1,2])"),
  };
  for (const Json& doc : bad) {
    // A write may change its argument, so it works on a copy and the failure message prints the
    // document as listed.
    Json copy = doc;
    EXPECT_ANY_THROW(persist_normalized_data(db(), 1, copy)) << json::compact(doc);
    // A write can fail after it has already changed rows. The rollback restores the stored
    // document and gives the next case a clean start.
    db().rollback();
  }
  // An empty list is refused like a filled one, and here the exact error type and message are
  // fixed.
  Json list = Json::array();
  try {
    persist_normalized_data(db(), 1, list);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid data");
  }
  const TenantDocument doc = load_normalized_data(db(), 1);
  EXPECT_EQ(json::compact(doc.data["clients"]), R"([{"id":"a"}])");
  // Still 1: the failed writes used up no revision.
  EXPECT_EQ(doc.revision, 1);
}

// Every stored row of tenant 1 with each value's type, table by table in key order.
std::string stored_rows(Connection& c) {
  std::string out;
  for (const char* table : {"company_profiles", "clients", "techs", "assets", "orders", "contracts",
                            "customer_receipts", "events", "tenant_meta", "tenant_data"}) {
    std::string select;
    // Columns are read from the schema, so a column added later is compared without a change here.
    for (const Row& column : c.query(std::string("PRAGMA table_info(") + table + ")")) {
      const std::string name = column.at("name");
      // Builds one SQL expression that joins type and value for the row's columns, such as
      // integer:1 or text:'a', with | between them. quote() turns NULL into the word NULL; a bare
      // NULL would make the whole joined text NULL.
      select +=
          (select.empty() ? "" : "||'|'||") + std::string("typeof(") + name + ")||':'||quote(" + name + ")";
    }
    out.append(table).append("\n");
    // Sorting by the joined text makes the result independent of the order in which rows were
    // inserted.
    for (const Row& row :
         c.query("SELECT " + select + " AS r FROM " + table + " WHERE tenant_id=1 ORDER BY 1", Json::array()))
      out.append(row.at("r").get<std::string>()).append("\n");
  }
  return out;
}

// What the whole write and the changed-rows write of doc throw ("" for nothing), each rolled back.
struct WriteErrors {
  std::string whole;
  std::string changed;
};
WriteErrors write_errors(Connection& c, const Json& doc) {
  WriteErrors out;
  for (bool whole : {true, false}) {
    // Both writes must get the same input, and a write may number technicians in place.
    Json copy = doc;
    try {
      if (whole)
        persist_normalized_data(c, 1, copy);
      else
        persist_changed_rows(c, 1, copy);
    } catch (const std::exception& e) {
      (whole ? out.whole : out.changed) = e.what();
    }
    // Runs whether or not the write threw, so the second write meets the same stored state as the
    // first.
    c.rollback();
  }
  return out;
}

// Writing only the changed rows leaves every row as the whole write leaves it: both run from the same
// stored state on the same tenant (the seals name it), each rolled back after its rows are read.
TEST_F(TenantDataTest, ChangedRowsAloneAreWrittenAsTheWholeWriteWritesThem) {
  // Both writes must carry the same time, or their stamps alone would make the rows differ.
  clock::FixedClock fixed(1750000000);
  // The document mixes text and numeric ids, has an order without an id, which gets key "3", and
  // lists its events out of time order.
  Json base = json::parse(R"({"company":{"name":"م"},
    "clients":[{"id":"c1","name":"أ","phone":"05"},{"id":2,"name":"ب"}],
    "techs":[{"id":"t1","name":"ف","status":"active"}],
    "assets":[{"id":"a1","code":"A-1","clientId":"c1"}],
    "orders":[{"id":1,"clientId":"c1","techId":"t1","status":"new","date":"2025-01-01"},
              {"id":"o2","techId":"t1","status":"progress","photosBefore":["data:image/png;base64,AAAA"]},
              {"title":"no id"}],
    "contracts":[{"id":"k1","clientId":"c1","status":"active","next":"2025-06-01"}],
    "customerReceipts":[{"id":"r1","clientId":"c1","contractId":"k1","paidAt":"2025-01-02","amount":50}],
    "events":[{"at":"2025-01-01T10:00:00","text":"أول"},{"at":"2025-01-01T09:00:00","text":"ثان"}]})");
  persist_normalized_data(db(), 1, base);
  db().commit();

  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* behind_the_server = nullptr;  // SQL run on the stored rows first
  };
  // Some cases change stored rows by SQL so that a value looks right but has another type: a
  // sort_index of 0.0 instead of 0, or a payload as a blob instead of text. stored_rows shows
  // types, so a row wrongly taken as unchanged is found.
  const Case cases[] = {
      {"nothing changed", [](Json&) {}},
      {"an order updated and an event in front",
       [](Json& d) {
         d["orders"][1]["status"] = "done";
         // A new first event moves the old ones from seq 1 and 2 to 2 and 3, so rows change whose
         // own content did not.
         d["events"].insert(d["events"].begin(), Json{{"at", "2025-02-01T08:00:00"}, {"text", "جديد"}});
       }},
      {"items removed, added and moved",
       [](Json& d) {
         // The order without an id moves from third to second place, so its key changes from "3"
         // to "2". Order 9 then takes the third place.
         d["orders"].erase(0);
         d["orders"].push_back(Json{{"id", 9}, {"status", "new"}});
         std::swap(d["clients"][0], d["clients"][1]);
         d["events"].erase(1);
       }},
      {"a contract changed", [](Json& d) { d["contracts"][0]["next"] = "2025-09-01"; }},
      {"a side column alone changed", [](Json& d) { d["assets"][0]["code"] = "A-2"; }},
      {"a receipt changed behind the server's back", [](Json&) {},
       "UPDATE customer_receipts SET payload_json=replace(payload_json,'\"amount\":50','\"amount\":500')"},
      {"values of other types stored", [](Json&) {},
       "UPDATE orders SET sort_index=sort_index+0.0, client_id=NULL WHERE item_id='1'"},
      {"a payload stored as a blob", [](Json&) {},
       "UPDATE clients SET payload_json=CAST(payload_json AS BLOB)"},
      {"technicians numbered",
       [](Json& d) {
         // The new technician has no number, so both writes have to give it the same one.
         d["techs"].push_back(Json{{"id", "t2"}, {"name", "ج"}});
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.behind_the_server != nullptr) db().execute(k.behind_the_server);
    // Loaded after the SQL has run, so the document reflects the altered rows, including a receipt
    // that now fails its check.
    Json whole = load_normalized_data(db(), 1).data;
    k.change(whole);
    // Copied after the change and before either write, so both start from equal documents.
    Json changed = whole;
    const PersistResult a = persist_changed_rows(db(), 1, changed);
    const std::string after_changed = stored_rows(db());
    db().rollback();
    // The rollback also undid the SQL, so it is run again to give the whole write the same
    // starting rows.
    if (k.behind_the_server != nullptr) db().execute(k.behind_the_server);
    const PersistResult b = persist_normalized_data(db(), 1, whole);
    const std::string after_whole = stored_rows(db());
    db().rollback();
    EXPECT_EQ(after_changed, after_whole);
    EXPECT_EQ(a.revision, b.revision);
    // Besides the rows, what the two writes do to the caller's document must agree, such as
    // assigned technician numbers.
    EXPECT_EQ(json::compact(changed), json::compact(whole));
  }

  // Bad documents fail as the whole write fails, and write nothing.
  const std::string before = stored_rows(db());
  // In the first text the ids 1 and "1" both become key "1"; in the second an order is not an
  // object.
  for (const char* text : {R"({"orders":[{"id":1},{"id":"1"}]})", R"({"orders":[{"id":1},5]})"}) {
    const WriteErrors errors = write_errors(db(), json::parse(text));
    EXPECT_FALSE(errors.whole.empty()) << text;
    // The messages must be equal, so callers see the same error whichever write was used.
    EXPECT_EQ(errors.changed, errors.whole) << text;
  }
  EXPECT_EQ(stored_rows(db()), before);
}

// Lists longer than one run are made on the shared workers: the rows still come out as the whole
// write makes them, and of several bad items the first in list order fails the write.
TEST_F(TenantDataTest, ChangedRowsOfLongListsAreWrittenAsTheWholeWriteWritesThem) {
  clock::FixedClock fixed(1750000000);
  Json base = Json::object();
  base["clients"] = Json::array();
  base["orders"] = Json::array();
  base["customerReceipts"] = Json::array();
  // Gives 300 orders, 200 clients and 150 receipts, so the three lists differ in length and in
  // where they end.
  for (int i = 0; i < 300; ++i) {
    if (i < 200) base["clients"].push_back(Json{{"id", "c" + std::to_string(i)}, {"name", "عميل"}});
    base["orders"].push_back(Json{{"id", i}, {"clientId", "c1"}, {"status", "new"}});
    if (i < 150)
      base["customerReceipts"].push_back(
          Json{{"id", "r" + std::to_string(i)}, {"clientId", "c1"}, {"amount", i}});
  }
  persist_normalized_data(db(), 1, base);
  db().commit();

  const std::vector<std::pair<const char*, std::function<void(Json&)>>> cases = {
      {"nothing changed", [](Json&) {}},
      {"changes in several runs",
       [](Json& d) {
         // This order is at index 230, the removal below shifts it to 229, and the insertion at 70
         // brings it back to 230. The orders first at 11 to 70 end one place earlier, so a stretch
         // of rows changes only in sort_index.
         d["orders"][230]["status"] = "done";
         d["orders"].erase(10);
         d["orders"].insert(d["orders"].begin() + 70, Json{{"id", 900}, {"status", "new"}});
         // The two clients are far apart in the list, so the change does not sit within
         // neighbouring items.
         std::swap(d["clients"][5], d["clients"][150]);
         d["customerReceipts"][140]["amount"] = 1;
       }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    Json whole = load_normalized_data(db(), 1).data;
    change(whole);
    // Taken before the first write, so neither write sees what the other did to its document.
    Json changed = whole;
    persist_changed_rows(db(), 1, changed);
    const std::string after_changed = stored_rows(db());
    db().rollback();
    persist_normalized_data(db(), 1, whole);
    const std::string after_whole = stored_rows(db());
    db().rollback();
    EXPECT_EQ(after_changed, after_whole);
    EXPECT_EQ(json::compact(changed), json::compact(whole));
  }

  const std::string before = stored_rows(db());
  // At index 130 stands a value that is not an object, and at 200 an order whose id 3 is already
  // used by the order at index 3.
  const std::vector<std::pair<int, Json>> first_bad = {{130, Json(5)}, {200, Json{{"id", 3}}}};
  for (bool reversed : {false, true}) {
    Json doc = load_normalized_data(db(), 1).data;
    // Two bad orders in different runs: a value that is not an object and a repeated id.
    for (const auto& [at, bad] : first_bad) doc["orders"][reversed ? 330 - at : at] = bad;
    const WriteErrors errors = write_errors(db(), doc);
    EXPECT_FALSE(errors.whole.empty()) << reversed;
    EXPECT_EQ(errors.changed, errors.whole) << reversed;
  }
  EXPECT_EQ(stored_rows(db()), before);
}

// Readers see every item of their list once, in runs that may come from several threads, and what
// they keep pointers to is what the loaded document holds.
TEST_F(TenantDataTest, ReadersSeeTheItemsOfTheirListAsTheyLoad) {
  Json data = Json::object();
  data["orders"] = Json::array();
  // 150 orders are enough to be handed out in more than one run, which the failing reader below
  // depends on.
  for (int i = 0; i < 150; ++i) data["orders"].push_back(Json{{"id", i}, {"status", "new"}});
  data["assets"] = Json::array({Json{{"id", "a1"}}});
  persist_normalized_data(db(), 1, data);
  db().commit();

  // Readers may be called from several threads at once, so the shared records below are changed
  // under this lock.
  std::mutex m;
  std::vector<const Json*> seen(150, nullptr);  // each order's status, by list index
  int asset_runs = 0;
  const ListReader readers[] = {
      {"orders",
       [&](std::size_t first, std::span<Json> items) {
         const std::lock_guard<std::mutex> guard(m);
         for (std::size_t i = 0; i < items.size(); ++i) {
           // A filled slot would mean that an item was handed out twice. at() also throws if a run
           // reaches past the end of the list.
           EXPECT_EQ(seen.at(first + i), nullptr);
           // Keeps the address and not the value. It stays useful only if the items are not copied
           // or moved elsewhere when the document is completed.
           seen.at(first + i) = &items[i].at("status");
         }
       }},
      {"assets",
       [&](std::size_t, std::span<Json>) {
         const std::lock_guard<std::mutex> guard(m);
         ++asset_runs;
       }},
  };
  // The full load and the load of assets and orders alone must treat readers alike.
  for (bool whole : {true, false}) {
    SCOPED_TRACE(whole);
    // Pointers from the previous pass refer to a document that no longer exists, so they are
    // cleared before the next load.
    std::fill(seen.begin(), seen.end(), nullptr);
    asset_runs = 0;
    const Json loaded =
        whole ? load_normalized_data(db(), 1, readers).data : load_assets_and_orders(db(), 1, readers);
    // Addresses are compared because all statuses are "new": a copied item would have an equal
    // value but another address. An item that was skipped would still be null.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], &loaded["orders"][i]["status"]) << i;
    // The single asset arrives in one run.
    EXPECT_EQ(asset_runs, 1);
  }

  // The first run passes and a later one throws, so this shows that an exception from any later
  // run, possibly on another thread, reaches the caller of the load.
  const ListReader failing[] = {{"orders", [](std::size_t first, std::span<Json>) {
                                   if (first > 0) throw std::runtime_error("reader failed");
                                 }}};
  EXPECT_THROW(load_normalized_data(db(), 1, failing), std::runtime_error);
}

TEST_F(TenantDataTest, CentralStatsCountItemRowsAndNameTheLastBackup) {
  Json data =
      json::parse(R"({"clients":[{"id":1},{"id":2}],"orders":[{"id":1}],"customerReceipts":[{"id":"r"}],)"
                  R"("events":[{"at":"x","text":"y"}]})");
  const PersistResult r = persist_normalized_data(db(), 1, data);
  // Events are stored too, but they have no count in the result.
  EXPECT_EQ(json::compact(central_stats(db(), 1)),
            R"({"clients":2,"techs":0,"assets":0,"orders":1,"contracts":0,"customerReceipts":1,"revision":1,)"
            R"("updatedAt":")" +
                r.stamp + R"(","lastBackup":""})");
  // The later date is inserted first. The expected result is the earlier one, so the last backup
  // is the row inserted last and not the one with the greatest date.
  for (const char* at : {"2025-02-01T10:00:00", "2025-01-01T10:00:00"}) {
    db().execute("INSERT INTO server_backups(tenant_id,created_at,revision,data_json) VALUES(1,?,1,'{}')",
                 Json::array({at}));
  }
  EXPECT_EQ(central_stats(db(), 1)["lastBackup"], "2025-01-01T10:00:00");
  // Tenant 2 has no rows, which gives zeros and empty text rather than missing members.
  EXPECT_EQ(json::compact(central_stats(db(), 2)),
            R"({"clients":0,"techs":0,"assets":0,"orders":0,"contracts":0,"customerReceipts":0,"revision":0,)"
            R"("updatedAt":"","lastBackup":""})");
}

class LegacyMigrationTest : public TenantDataTest {
 protected:
  // Acts as one program start. The migrations must be registered before init_db, which runs them.
  // Tests call it twice to check that a second start repeats nothing.
  void start() {
    register_tenant_data_migrations();
    init_db();
  }
  // Lists the files that hold legacy text set aside by the migration. A missing folder counts as
  // none, and other files in it are passed over.
  std::vector<fs::path> kept_files() const {
    std::vector<fs::path> out;
    const fs::path dir = server::config().QA_SNAPSHOT_DIR;
    if (fs::exists(dir))
      for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("legacy_tenant_")) out.push_back(e.path());
    return out;
  }
};

TEST_F(LegacyMigrationTest, MovesLegacyDocumentsOnceWithTheirAuditRows) {
  clock::FixedClock fixed(1750000000);
  add_tenant(3, "TV-000003", "الثالثة", "0500000003");
  add_tenant(4, "TV-000004", "مهاجرة مسبقًا", "");
  // Tenant 1 gets a legacy document, tenants 2 and 3 have none, and tenant 4 has a tenant_meta
  // row, which marks it as moved already.
  db().execute("INSERT INTO tenant_data(tenant_id,data_json,updated_at) VALUES(1,?,'old')",
               Json::array({R"({"company": {"name": "قديمة"}, "clients": [{"id": 1, "amount": 10.0}],)"
                            R"( "contracts": [{"id": "k"}]})"}));
  db().execute("INSERT INTO tenant_meta(tenant_id,revision,updated_at) VALUES(4,9,'x')");
  db().commit();

  start();
  // Tenant 4 keeps revision 9; a repeated move would have changed it.
  EXPECT_EQ(load_normalized_data(db(), 4).revision, 9);
  const TenantDocument one = load_normalized_data(db(), 1);
  EXPECT_EQ(one.revision, 1);
  // The amount is still 10.0, so moving the text into rows keeps the kind of number.
  EXPECT_EQ(json::compact(one.data["clients"]), R"([{"id":1,"amount":10.0}])");
  // The legacy contract had no signature, so it was signed while being moved.
  EXPECT_EQ(one.data["contracts"][0]["serverIntegrity"], "verified");
  // Without a stored document a tenant starts from the initial one, with its own name and phone.
  const Json three = load_normalized_data(db(), 3).data;
  EXPECT_EQ(three["company"]["name"], "الثالثة");
  EXPECT_EQ(three["company"]["phone"], "0500000003");
  EXPECT_EQ(three["events"].size(), 1u);

  // Queries again on each call, so the rows after the second start can be compared with those
  // after the first.
  const auto audit_rows = [&] {
    std::vector<std::string> rows;
    for (const Row& r : db().query("SELECT tenant_id,actor,action,detail FROM audit ORDER BY id"))
      rows.push_back(json::compact(r));
    return rows;
  };
  const std::string detail = R"("detail":"تم نقل بيانات المؤسسة إلى الجداول المركزية المعزولة v0.9.2"})";
  // Three rows in tenant order, and none for tenant 4.
  const std::vector<std::string> expected = {
      R"({"tenant_id":1,"actor":"system","action":"central_migration",)" + detail,
      R"({"tenant_id":2,"actor":"system","action":"central_migration",)" + detail,
      R"({"tenant_id":3,"actor":"system","action":"central_migration",)" + detail,
  };
  EXPECT_EQ(audit_rows(), expected);
  // Legacy text that could be read is not set aside as a file.
  EXPECT_TRUE(kept_files().empty());

  start();
  EXPECT_EQ(audit_rows(), expected);
  // Called directly, the migration reports that no tenant was left to move.
  EXPECT_EQ(migrate_legacy_tenant_data(db()), 0);
}

TEST_F(LegacyMigrationTest, UnusableLegacyTextIsKeptBeforeTheTenantStartsAfresh) {
  clock::FixedClock fixed(1750000000);
  // The text breaks off inside a string, so it does not parse.
  const std::string broken = R"({"clients": [{"id": 1, "name": "نص مقطوع)";
  db().execute("INSERT INTO tenant_data(tenant_id,data_json,updated_at) VALUES(1,?,'old')",
               Json::array({broken}));
  // This text is valid JSON but an array, which takes the other path to being unusable.
  db().execute("INSERT INTO tenant_data(tenant_id,data_json,updated_at) VALUES(2,'[1, 2]','old')");
  db().commit();

  start();
  std::vector<std::string> kept;
  // Joins file name and content in one string, so a single comparison covers both. The unusable
  // text must be kept unchanged.
  for (const fs::path& p : kept_files()) kept.push_back(p.filename().string() + "=" + *files::read(p));
  std::sort(kept.begin(), kept.end());
  // The file names carry local time. The clock is fixed, so the stamp made here equals the one
  // used during the start.
  const std::tm tm = clock::local_tm(clock::now());
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
  EXPECT_EQ(kept, (std::vector<std::string>{"legacy_tenant_1_" + std::string(stamp) + ".json=" + broken,
                                            "legacy_tenant_2_" + std::string(stamp) + ".json=[1, 2]"}));

  const std::string log = files::read(server::config().ERROR_LOG).value_or("");
  // The log tells the two causes apart and names the tenant in both.
  EXPECT_NE(log.find("Legacy tenant data of tenant 1 does not parse"), std::string::npos) << log;
  EXPECT_NE(log.find("Legacy tenant data of tenant 2 is not a JSON object"), std::string::npos) << log;

  for (std::int64_t id : {1, 2}) {
    const TenantDocument doc = load_normalized_data(db(), id);
    // Revision 1 and the account creation event show that the tenant was given the initial
    // document.
    EXPECT_EQ(doc.revision, 1);
    EXPECT_EQ(doc.data["events"][0]["text"], "تم إنشاء حساب المؤسسة في قاعدة تافك برو المحلية المحمية");
  }
  // Starting afresh also counts as a move, so both tenants have their audit row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE action='central_migration'"), 2);
}

TEST_F(LegacyMigrationTest, StartStopsWhenTheLegacyTextCannotBeKept) {
  // This text does not parse, so the migration has to set it aside before it may replace it.
  db().execute("INSERT INTO tenant_data(tenant_id,data_json,updated_at) VALUES(1,'{oops','old')");
  db().commit();
  // A file where the snapshot folder should be makes keeping the text impossible.
  files::write_in_place(server::config().QA_SNAPSHOT_DIR, "not a folder");
  register_tenant_data_migrations();
  // The error must leave init_db. Going on would overwrite the one remaining copy of the text.
  EXPECT_ANY_THROW(init_db());
  EXPECT_EQ(stored("SELECT data_json FROM tenant_data WHERE tenant_id=1", Json::array())["data_json"],
            "{oops");
  // No tenant has a revision row, so none is marked as moved and the work is still open for a
  // later start.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tenant_meta"), 0);
}

TEST_F(LegacyMigrationTest, StartSignsStoredCustomerDocumentsThatDoNotVerify) {
  Json data = json::parse(R"({"contracts":[{"id":"k1"},{"id":"k2"}],"customerReceipts":[{"id":"r1"}]})");
  persist_normalized_data(db(), 1, data);
  // Replaces one signed payload with a bare one. The second contract and the receipt keep their
  // signatures, so the audit text below counts 1 contract and 0 receipts.
  db().execute("UPDATE contracts SET payload_json='{\"id\":\"k1\"}' WHERE item_id='k1'");
  db().commit();

  start();
  // The row is found by its empty tenant_id, since this audit entry belongs to no single tenant.
  EXPECT_EQ(
      json::compact(stored("SELECT actor,action,detail FROM audit WHERE tenant_id IS NULL", Json::array())),
      R"({"actor":"system","action":"customer_document_integrity_migration",)"
      R"("detail":"تم توقيع سلامة 1 عقد عميل و0 إيصال قبض عميل"})");
  EXPECT_EQ(load_normalized_data(db(), 1).data["contracts"][0]["serverIntegrity"], "verified");
  // By now the stored documents verify, so the second start signs nothing and adds no audit row.
  start();
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE tenant_id IS NULL"), 1);
}

}  // namespace
}  // namespace tavek::store
