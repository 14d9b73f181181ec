// The draft route: gate, body, tenant row, the creator's refusals committed and its success answered
// 201 after the release.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/security/process_lock.h"
#include "server/store/open_connection.h"
#include "server/store/schema.h"
#include "server/store/tenant_data.h"
#include "tests/einvoice/chain/sign_like_signing.h"
#include "tests/einvoice/production/seller_data.h"
#include "tests/http/account_world.h"

namespace tavek::http {
namespace {

using testing::AccountWorld;

// Tenant 3 with a client session; company() gives it a seller and one client to invoice. The tests
// post drafts through the handler and then read the chain, invoice and audit tables on connections
// of their own.
class DraftRoute : public AccountWorld {
 protected:
  void SetUp() override {
    AccountWorld::SetUp();
    plant_tenant(3, "TV-000003", "code33");
    client = client_session(3);
  }
  // Replaces all of tenant 3's saved data, not just the company name, and commits so that the
  // route's own connection sees it. Client "7" is the one the drafts name.
  void company(const std::string& name) {
    store::Connection c = store::conn();
    Json data = store::empty_data("مؤسسة");
    data["company"] = einvoice::testing::ready_company(name);
    data["clients"] = Json::array({Json{{"id", "7"}, {"name", "سالم"}}});
    store::persist_normalized_data(c, 3, data);
    c.commit();
  }
  static std::int64_t count(const char* sql) {
    // Returns the first column of the first row, so it also serves to read a single value such as
    // next_icv. The query must yield a row.
    return store::conn().query_one(sql)->begin()->get<std::int64_t>();
  }

  std::string client;
};

TEST_F(DraftRoute, Answers) {
  const Json body = {{"clientId", "7"}, {"baseAmount", 100}};
  company(std::string(128, 'x'));
  EXPECT_EQ(post({"/api/client/e-invoices/draft", body, ""}).status(), 401);
  // The raw text is sent in place of the body. "[1]" is valid JSON but not an object, and is
  // refused with the same message as malformed text.
  Reply array = post_raw({"/api/client/e-invoices/draft", body, client}, "[1]");
  EXPECT_EQ(array.status(), 400);
  EXPECT_EQ(array.body(), R"({"error": "صيغة JSON غير صحيحة"})");
  // No tenant 9 was planted: its session passes the gate and the request stops at the missing
  // tenant row.
  Reply gone = post({"/api/client/e-invoices/draft", body, client_session(9)});
  EXPECT_EQ(gone.status(), 404);
  EXPECT_EQ(gone.body(), R"({"error": "المؤسسة غير موجودة"})");
  // None of the three refusals above got as far as the creator, which would have made the chain
  // row.
  EXPECT_EQ(count("SELECT count(*) FROM zatca_invoice_chain"), 0);

  // A seller name over the QR field's 255 bytes: refused after the chain row was made, which stays.
  std::string arabic;
  // The letter takes two bytes in UTF-8, so 128 of them make 256 bytes, one over the limit,
  // although the name has only 128 characters.
  for (int i = 0; i < 128; ++i) arabic += "م";
  company(arabic);
  Reply long_name = post({"/api/client/e-invoices/draft", body, client});
  EXPECT_EQ(long_name.status(), 400);
  EXPECT_EQ(long_name.body(), R"({"error": "أحد حقول QR يتجاوز طول TLV المسموح"})");
  // next_icv is still 1: the refused draft used up no number, and so the successful one below gets
  // 1.
  EXPECT_EQ(count("SELECT count(*) FROM zatca_invoice_chain WHERE tenant_id=3 AND next_icv=1"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM zatca_invoices"), 0);

  company("مؤسسة النخبة");
  Reply ok = post({"/api/client/e-invoices/draft", body, client});
  ASSERT_EQ(ok.status(), 201) << ok.body();
  const Json invoice = reply_json(ok)["invoice"];
  EXPECT_EQ(invoice["icv"], 1);
  // The number is the tenant's code followed by the counter padded to six digits.
  EXPECT_EQ(invoice["invoiceNumber"], "INV-TV-000003-000001");
  EXPECT_EQ(count("SELECT next_icv FROM zatca_invoice_chain WHERE tenant_id=3"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE tenant_id=3 AND action='zatca_draft'"), 1);
}

// Two threads draft and sign for the same tenant at once. Whatever their interleaving, the
// counters must run from 1 to 100 without gap or repeat and each document must point to the hash
// of the one before.
TEST_F(DraftRoute, TwoWritersKeepTheChainWhole) {
  company("مؤسسة النخبة");
  std::atomic<int> other_answers{0};
  auto writer = [&](int n) {
    // The loop counts only drafts this thread has signed. The refusal for an earlier unsigned
    // document means the other writer's draft is still open, so the same request is tried again.
    for (int done = 0; done < n;) {
      Reply r = post({"/api/client/e-invoices/draft", Json{{"clientId", "7"}, {"baseAmount", 10}}, client});
      if (r.status() == 201) {
        // Signed under the lock, as every e-invoicing action that moves the chain is.
        std::lock_guard<std::recursive_mutex> guard(security::process_lock());
        store::Connection c = store::conn();
        const Json inv = reply_json(r)["invoice"];
        einvoice::testing::sign_like_signing(c, 3, inv["id"].get<std::int64_t>(),
                                             "h" + std::to_string(inv["icv"].get<std::int64_t>()));
        // Committed while the lock is still held, so the next holder finds the chain already
        // moved.
        c.commit();
        ++done;
      } else if (r.status() != 400 || r.body().find("يوجد مستند غير موقع سابق") == std::string::npos) {
        // Any other answer is counted and ends the thread; retrying it could loop without end.
        ++other_answers;
        return;
      }
    }
  };
  std::thread a(writer, 50), b(writer, 50);
  a.join();
  b.join();
  EXPECT_EQ(other_answers.load(), 0);
  store::Connection c = store::conn();
  const auto rows =
      c.query("SELECT icv, previous_invoice_hash FROM zatca_invoices WHERE tenant_id=3 ORDER BY icv");
  ASSERT_EQ(rows.size(), 100u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Row index 1 must have counter 2 and previous hash "h1"; index 0 has no predecessor and
    // carries the initial hash.
    EXPECT_EQ(rows[i]["icv"], static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(rows[i]["previous_invoice_hash"],
              i == 0 ? std::string(store::ZATCA_INITIAL_PIH) : "h" + std::to_string(i));
  }
  EXPECT_EQ(count("SELECT next_icv FROM zatca_invoice_chain WHERE tenant_id=3"), 101);
  // Exactly one audit row per draft, so the refused attempts in between left none.
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE tenant_id=3 AND action='zatca_draft'"), 100);
}

}  // namespace
}  // namespace tavek::http
