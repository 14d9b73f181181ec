// Queued technician updates replayed under a one-shot session: the item's form, its payload, the
// institution's identity and the technician's account are checked before anything is sent; the
// relayed copy reaches the real order route over a real socket (so a replay still holding the
// process lock would hang here); and whatever the outcome, the one-shot session is gone afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json_text.h"
#include "base/text.h"
#include "server/config.h"
#include "server/network/network_settings.h"
#include "server/run_time_state.h"
#include "server/security/install_key.h"
#include "server/security/process_lock.h"
#include "server/security/sessions.h"
#include "server/store/db.h"
#include "server/store/open_connection.h"
#include "server/technicians/bridge_relay.h"
#include "server/technicians/offline_replay.h"
#include "server/technicians/order_update.h"
#include "server/technicians/tech_sessions.h"
#include "tests/http/http_world.h"
#include "tests/http/raw_client.h"
#include "tests/technicians/order_update_world.h"

namespace tavek::http {
namespace {

using technicians::OfflineReplayPeers;
using technicians::RelayAnswer;
using technicians::tech_bridge_apply_offline_mutation;
using technicians::testing::order_update_document;
using technicians::testing::order_version;
using technicians::testing::seed_order_update_world;
using technicians::testing::written_state;
using testing::HttpWorld;
using testing::LiveServer;

// Queued items carry a fingerprint derived from this value, so it has to equal the access code the
// seeded account of t1 holds. If the two drift apart, replays stop at the changed-credential
// answer (403) and no test reaches the route.
constexpr const char* kStoredCode = "pbkdf2_sha256$1000$aa$bb";

Json world_document() {
  Json doc = order_update_document();
  // Stored with leading zeros while the queued items say "7", so a replay finds t1 only if the two
  // numbers are matched by value and not as text.
  doc["techs"][0]["techNumber"] = "00007";  // t1
  return doc;
}

class OfflineReplay : public HttpWorld {
 protected:
  // The order matters: the port comes from live_, which is already built as a member, the caches
  // are reset once the new settings are in, and reseed needs the tenant row that make_database
  // creates.
  void SetUp() override {
    HttpWorld::SetUp();
    // The relayed call goes to the port named here, which ties the replay to this test's own
    // server and makes it use a real socket.
    install({{"TAVEK_SECURITY_KEY", "offline-replay-itest"}, {"TAVEK_PORT", std::to_string(live_.port())}});
    security::reset_security_key_cache();
    server::reset_run_time_state();
    make_database(1);
    reseed();
    network::set_mobile_access(1, true);
  }
  // The run-time state and the cached key belong to the process and not to the fixture, so they
  // are dropped again here; otherwise the next test would start with this one's.
  void TearDown() override {
    server::reset_run_time_state();
    security::reset_security_key_cache();
    HttpWorld::TearDown();
  }

  // Also called in the middle of tests to undo a case's edits to the document or to the
  // technician's account. A body built earlier keeps the order version it read then, so build
  // bodies after reseeding.
  static void reseed(Json doc = world_document()) {
    store::Connection c = store::conn();
    c.execute("UPDATE tenants SET tenant_code='TV-000001' WHERE id=1");
    c.commit();
    seed_order_update_world(c, 1, std::move(doc));
  }

  // The queued body: what a phone sends without a live connection (no liveRequired).
  static Json queued_body(Json members = Json::object()) {
    // Reads the order's current version from the database, so the replay is not refused merely for
    // being stale. The version always overwrites the caller's, while status and notes are filled
    // in only when the caller left them out.
    store::Connection c = store::conn();
    members["technicianAccessVersion"] = order_version(c, 1, "41");
    if (!members.contains("status")) members["status"] = "done";
    if (!members.contains("resultNotes")) members["resultNotes"] = "تم الإصلاح";
    return members;
  }
  // The default body is evaluated on each call, so every plain queued_item() picks up the version
  // of that moment. The authorization is a decoy the replay must replace, and offlineQueued starts
  // true so that the switch to false can be seen in the copy.
  static Json queued_item(const Json& body = queued_body()) {
    return {{"requestId", "rq-1"},
            {"path", "/api/tech/orders/41"},
            {"method", "PUT"},
            {"technicianNumber", "7"},
            {"bodyBase64", encoding::base64_encode(json::compact(body))},
            {"credentialFingerprint", technicians::tech_credential_fingerprint(kStoredCode)},
            {"authorization", "Bearer not-this-one"},
            {"offlineQueued", true}};
  }

  // The identity source and the local call, counted and recorded; `before_forward` runs just before
  // the copy is sent to the live server.
  OfflineReplayPeers peers() {
    // The lambdas write into the fixture through this, so counts and copies add up over several
    // replays; a test that loops has to clear them itself.
    OfflineReplayPeers p;
    p.tenant_identity = [this] {
      ++identity_calls_;
      return identity_;
    };
    p.local_call = [this](const Json& copy) {
      // Recorded before the hook runs, so a hook that throws still leaves the copy, and with it
      // the one-shot token, for the later checks.
      copies_.push_back(copy);
      if (before_forward_) before_forward_();
      RelayAnswer a = technicians::tech_bridge_local_call(copy);
      // Reached only when the call returns. After a throwing hook there is one copy more than
      // there are answers.
      answers_.push_back(a);
      return a;
    };
    return p;
  }
  RelayAnswer replay(const Json& item) { return tech_bridge_apply_offline_mutation(item, peers()); }

  // Counts the rows the query returns and does not read a value, so pass "SELECT 1 FROM ..."; a
  // "SELECT count(*)" would always give 1.
  static std::int64_t count(const std::string& sql) {
    store::Connection c = store::conn();
    return static_cast<std::int64_t>(c.query(sql).size());
  }
  static Json state() {
    store::Connection c = store::conn();
    return written_state(c, 1);
  }
  // No one-shot session left: neither its row nor its memory record, and its token resolves to nothing.
  void expect_no_session_left(const std::string& where) {
    EXPECT_EQ(count("SELECT 1 FROM technician_sessions"), 0) << where;
    {
      // The server's threads share the session store, so it is read under the process lock. The
      // inner block releases the lock before the tokens are tried below.
      std::lock_guard<std::recursive_mutex> guard(security::process_lock());
      EXPECT_TRUE(security::session_stores().tech_sessions.empty()) << where;
    }
    // Tries the token of each recorded copy as a request would. With no copies this loop proves
    // nothing, and the row and memory checks above carry the result alone.
    for (const Json& copy : copies_) {
      const std::string auth = copy.value("authorization", "");
      security::RequestView view;
      view.header = [auth](std::string_view name) { return name == "Authorization" ? auth : std::string(); };
      EXPECT_FALSE(technicians::tech_session(view).has_value()) << where;
    }
  }
  // The body is compared as text, so member order and spacing count as well as the values.
  static void expect_answer(const RelayAnswer& a, int status, const Json& body, const std::string& where) {
    EXPECT_EQ(a.status, status) << where << ": " << a.body;
    EXPECT_EQ(a.content_type, "application/json; charset=utf-8") << where;
    EXPECT_EQ(a.body, json::spaced(body)) << where;
  }
  static Json error(const std::string& text) { return {{"error", text}}; }
  // For failures whose tail is the text of some inner error: only the status and the start of the
  // message are fixed. rfind with position 0 matches at the very beginning or not at all.
  static bool starts_with_failure(const RelayAnswer& a) {
    const std::string prefix = technicians::kReplayFailedPrefix;
    const Json body = json::parse(a.body);
    return a.status == 503 && body["error"].get<std::string>().rfind(prefix, 0) == 0;
  }

  LiveServer live_;
  // Deliberately not the stored spelling: "tv-1" has to be recognised as tenant TV-000001, so each
  // test that keeps this default also covers the normalising of the code.
  Json identity_ = {{"tenantCode", "tv-1"}};
  int identity_calls_ = 0;
  std::vector<Json> copies_;
  std::vector<RelayAnswer> answers_;
  std::function<void()> before_forward_;
};

TEST_F(OfflineReplay, FormIsCheckedBeforeAnythingElse) {
  // The three members are Json so that a row can hold a string, a number or null; null means the
  // member is left out of the item altogether.
  struct Case {
    const char* name;
    Json method, path, number;
    bool accepted;
  } cases[] = {
      {"lower-case put", "put", "/api/tech/orders/41", "7", true},
      {"GET", "GET", "/api/tech/orders/41", "7", false},
      {"no method", nullptr, "/api/tech/orders/41", "7", false},
      {"prefix alone", "PUT", "/api/tech/orders/", "7", false},
      {"closing slash", "PUT", "/api/tech/orders/41/", "7", false},
      {"further segment", "PUT", "/api/tech/orders/41/photos", "7", false},
      {"id with a query", "PUT", "/api/tech/orders/41?from=queue", "7", true},
      {"number as number", "PUT", "/api/tech/orders/41", 7, true},
      {"number 0", "PUT", "/api/tech/orders/41", 0, false},
      {"number 10001", "PUT", "/api/tech/orders/41", 10001, false},
      {"number empty", "PUT", "/api/tech/orders/41", "", false},
      {"number letters", "PUT", "/api/tech/orders/41", "abc", false},
      {"number missing", "PUT", "/api/tech/orders/41", nullptr, false},
  };
  for (const Case& c : cases) {
    Json item = queued_item();
    if (c.method.is_null())
      item.erase("method");
    else
      item["method"] = c.method;
    if (c.number.is_null())
      item.erase("technicianNumber");
    else
      item["technicianNumber"] = c.number;
    item["path"] = c.path;
    // Cleared for each case, because the checks below compare absolute counts and the accepted
    // cases before would otherwise show up in the refused ones.
    identity_calls_ = 0;
    copies_.clear();
    const RelayAnswer a = replay(item);
    if (c.accepted) {
      // Reached the route as t1 (number 00007), which refuses a queued update.
      EXPECT_EQ(a.status, 428) << c.name << ": " << a.body;
      // One identity call and one copy show that an accepted form went the whole way. The 428
      // alone would not show how often the item was sent.
      EXPECT_EQ(identity_calls_, 1) << c.name;
      EXPECT_EQ(copies_.size(), 1u) << c.name;
    } else {
      // The 400 has to come before the institution is even asked for its identity, which the zero
      // count proves. The bounds are probed from outside: numbers 0 and 10001 are both refused.
      expect_answer(a, 400, error("طلب مزامنة الفني المؤجل غير صالح"), c.name);
      EXPECT_EQ(identity_calls_, 0) << c.name;
      EXPECT_TRUE(copies_.empty()) << c.name;
    }
    expect_no_session_left(c.name);
  }
}

TEST_F(OfflineReplay, UnreadablePayloadIsReplayedAsItCame) {
  // The text is 7 bytes, which encode to 12 characters, the last two being padding. Cutting at 9
  // leaves two whole groups of four and one stray character, which no decoder can complete.
  const std::string padded_wrong = encoding::base64_encode("{\"a\":1}").substr(0, 9);
  struct Case {
    const char* name;
    Json body_base64;  // null: member missing
  } cases[] = {
      {"missing", nullptr},
      {"not base64", "!!!*"},
      {"wrong padding", padded_wrong},
      {"not utf-8", encoding::base64_encode("{\"a\":\"\xff\xfe\"}")},
      {"not json", encoding::base64_encode("not json")},
  };
  for (const Case& c : cases) {
    Json item = queued_item();
    if (c.body_base64.is_null())
      item.erase("bodyBase64");
    else
      item["bodyBase64"] = c.body_base64;
    copies_.clear();
    // The answer is left aside on purpose: this test only asks whether the payload was passed on
    // untouched.
    replay(item);
    ASSERT_EQ(copies_.size(), 1u) << c.name;
    // A missing member must stay missing in the copy; adding it as empty or null would change what
    // the route receives.
    EXPECT_EQ(copies_[0].contains("bodyBase64"), !c.body_base64.is_null()) << c.name;
    if (!c.body_base64.is_null()) {
      EXPECT_EQ(copies_[0]["bodyBase64"], c.body_base64) << c.name;
    }
    expect_no_session_left(c.name);
  }
}

TEST_F(OfflineReplay, LiveOnlyPayloadIsRefusedWithoutIdentityOrSession) {
  const Json refused = {{"error", "هذه العملية تتطلب اتصالًا حيًا بالمؤسسة لتأكيد أن الأمر ما زال مسندًا لك"},
                        {"refreshRequired", true},
                        {"liveRequired", true}};
  // Any truthy value counts, not just the boolean: true, 1 and a non-empty string each stop the
  // replay with 409, before the identity is fetched.
  for (const Json& live : {Json(true), Json(1), Json("x")}) {
    identity_calls_ = 0;
    const RelayAnswer a = replay(queued_item(queued_body({{"liveRequired", live}})));
    expect_answer(a, 409, refused, live.dump());
    EXPECT_EQ(identity_calls_, 0) << live.dump();
    EXPECT_TRUE(copies_.empty()) << live.dump();
    expect_no_session_left(live.dump());
  }
  // The falsy values let the replay continue. "(missing)" is a marker of this table and is never
  // sent: it leaves the member out, so absence is tested next to an explicit null.
  const Json goes_on[] = {false, 0, nullptr, "", "(missing)"};
  for (const Json& live : goes_on) {
    copies_.clear();
    Json body = queued_body();
    if (live != "(missing)") body["liveRequired"] = live;
    replay(queued_item(body));
    EXPECT_EQ(copies_.size(), 1u) << live.dump();
    expect_no_session_left(live.dump());
  }
  // These decode to valid JSON that is not an object, so there is no member to look up. Unlike
  // text that is not JSON at all, which is forwarded as it came, they end in an exception to the
  // caller and not in an answer.
  for (const std::string payload : {"[1]", "5"}) {
    Json item = queued_item();
    item["bodyBase64"] = encoding::base64_encode(payload);
    identity_calls_ = 0;
    copies_.clear();
    EXPECT_THROW(replay(item), std::invalid_argument) << payload;
    EXPECT_EQ(identity_calls_, 0) << payload;
    EXPECT_TRUE(copies_.empty()) << payload;
    expect_no_session_left(payload);
  }
}

TEST_F(OfflineReplay, IdentityAndAccountAreCheckedAgain) {
  // One message covers a technician gone from the document, a missing or paused status, and an
  // account that is disabled or deleted, so the caller cannot tell these apart.
  const std::string inactive = "حساب الفني لم يعد نشطًا";
  const std::string changed = "اعتماد الفني تغيّر بعد إصدار جلسة العمل دون اتصال؛ يلزم تسجيل دخول جديد";
  // Returns a preparing step that seeds a fresh document with the first technician altered. f is
  // captured by value because the step runs long after this call has returned.
  const auto edit_doc = [](std::function<void(Json&)> f) {
    return [f](Json&) {
      Json doc = world_document();
      f(doc["techs"][0]);
      reseed(doc);
    };
  };
  // Changes the account behind the document's back. The commit is needed, as the replay reads
  // through a connection of its own.
  const auto sql = [](std::string statement) {
    return [statement](Json&) {
      store::Connection c = store::conn();
      c.execute(statement);
      c.commit();
    };
  };
  // prepare receives the item, but a row may ignore it and change identity_ or the database
  // instead. All three are put back at the top of the loop, so rows do not depend on each other.
  struct Case {
    const char* name;
    std::function<void(Json& item)> prepare;
    int status;
    std::string error;  // "" : the failure prefix
  } cases[] = {
      {"no tenant code", [this](Json&) { identity_ = Json::object(); }, 503,
       "هوية المؤسسة المركزية غير جاهزة للمزامنة"},
      {"unknown tenant",
       [this](Json&) {
         identity_ = {{"tenantCode", "TV-000099"}};
       },
       404, "المؤسسة المحلية غير موجودة"},
      {"technician removed",
       [](Json&) {
         Json doc = world_document();
         doc["techs"].erase(0);
         reseed(doc);
       },
       403, inactive},
      {"status missing", edit_doc([](Json& t) { t.erase("status"); }), 403, inactive},
      {"status paused", edit_doc([](Json& t) { t["status"] = "paused"; }), 403, inactive},
      {"account disabled", sql("UPDATE technician_accounts SET enabled=0 WHERE tech_id='t1'"), 403, inactive},
      {"account missing", sql("DELETE FROM technician_accounts WHERE tech_id='t1'"), 403, inactive},
      {"fingerprint missing", [](Json& item) { item.erase("credentialFingerprint"); }, 403, changed},
      {"previous access code",
       sql("UPDATE technician_accounts SET access_code='pbkdf2_sha256$1000$cc$dd' WHERE tech_id='t1'"), 403,
       changed},
      {"fingerprint upper case",
       [](Json& item) {
         // The same fingerprint in capitals is refused, which pins the comparison as sensitive to
         // case.
         item["credentialFingerprint"] = text::ascii_upper(item["credentialFingerprint"].get<std::string>());
       },
       403, changed},
      {"fingerprint not ascii", [](Json& item) { item["credentialFingerprint"] = "بصمة"; }, 503, ""},
  };
  for (const Case& c : cases) {
    identity_ = {{"tenantCode", "TV-000001"}};
    reseed();
    Json item = queued_item();
    c.prepare(item);
    // Taken after prepare, so the row's own edit is part of the baseline and only a write by the
    // replay would show as a difference.
    const Json before = state();
    const RelayAnswer a = replay(item);
    if (c.error.empty()) {
      EXPECT_TRUE(starts_with_failure(a)) << c.name << ": " << a.body;
    } else {
      expect_answer(a, c.status, error(c.error), c.name);
    }
    EXPECT_TRUE(copies_.empty()) << c.name;
    EXPECT_EQ(state(), before) << c.name;
    expect_no_session_left(c.name);
  }
}

TEST_F(OfflineReplay, QueuedUpdateEndsInTheRoutesRefusal) {
  const Json before = state();
  const Json item = queued_item();
  // Compared after the replay to show that the new authorization went into a copy and the caller's
  // item kept its own.
  const Json kept = item;
  const RelayAnswer a = replay(item);
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(a.status, 428) << a.body;
  // Status, type and body are handed back exactly as the route gave them; the replay adds no
  // wrapping of its own.
  EXPECT_EQ(a.status, answers_[0].status);
  EXPECT_EQ(a.content_type, answers_[0].content_type);
  EXPECT_EQ(a.body, answers_[0].body);
  EXPECT_EQ(json::parse(a.body)["error"], std::string(technicians::kLiveRequired));
  EXPECT_EQ(state(), before);
  EXPECT_EQ(item, kept);

  ASSERT_EQ(copies_.size(), 1u);
  // The token is new each time, so it is checked for its form and then taken over into the
  // expected item. Comparing the whole object means that a member added, lost or altered beyond
  // these two fails the test.
  Json expected = item;
  const std::string auth = copies_[0]["authorization"].get<std::string>();
  ASSERT_EQ(auth.size(), std::string("Bearer ").size() + 43) << auth;
  EXPECT_EQ(auth.rfind("Bearer ", 0), 0u);
  expected["authorization"] = auth;
  expected["offlineQueued"] = false;
  EXPECT_EQ(copies_[0], expected);
  expect_no_session_left("after the route's refusal");
}

TEST_F(OfflineReplay, SessionIsRemovedWhenTheCallOrTheSessionFails) {
  // Stands for a transport that fails after the session exists: the replay has to turn the
  // exception into a 503 and still remove the session.
  before_forward_ = [] { throw std::runtime_error("relay down"); };
  const RelayAnswer thrown = replay(queued_item());
  expect_answer(thrown, 503, error(std::string(technicians::kReplayFailedPrefix) + "relay down"),
                "throwing call");
  ASSERT_EQ(copies_.size(), 1u);
  expect_no_session_left("throwing call");

  before_forward_ = nullptr;
  copies_.clear();
  {
    // From here every insert of a session row is aborted by SQLite, so the failure comes one step
    // earlier, while the session is being made and before there is anything to send.
    store::Connection c = store::conn();
    c.execute(
        "CREATE TRIGGER refuse_sessions BEFORE INSERT ON technician_sessions "
        "BEGIN SELECT RAISE(ABORT, 'sessions refused'); END");
    c.commit();
  }
  const RelayAnswer refused = replay(queued_item());
  EXPECT_TRUE(starts_with_failure(refused)) << refused.body;
  // The database's own message has to survive into the answer, behind the fixed prefix.
  EXPECT_NE(refused.body.find("sessions refused"), std::string::npos) << refused.body;
  EXPECT_TRUE(copies_.empty());
  expect_no_session_left("session not created");
}

TEST_F(OfflineReplay, NeverAppliedTwiceNeverLost) {
  const Json body = queued_body({{"clientOperationId", "op-queued-0001"}});
  const Json item = queued_item(body);
  const Json before = state();
  // The same item twice, with an operation id: the second answer equals the first and nothing is
  // written, so a refused replay does not use up the id.
  const RelayAnswer first = replay(item);
  const RelayAnswer second = replay(item);
  EXPECT_EQ(first.status, 428);
  EXPECT_EQ(first.body, second.body);
  EXPECT_EQ(state(), before);

  // The phone later sends the same operation live: it applies once.
  Json live_body = body;
  // The live request differs from the queued one in this member alone, so it is what turns the 428
  // into a 200.
  live_body["liveRequired"] = true;
  // Puts a session for t1 straight into the store, without a login, so the request below can
  // authenticate.
  const std::string token =
      security::new_session(security::session_stores().tech_sessions, Json::array({1, "t1"}), 24, 90);
  const std::string text = json::compact(live_body);
  tavek::testing::RawConnection conn(live_.port());
  // The length is that of the UTF-8 text in bytes. The notes are Arabic, so counting characters
  // would announce too little and cut the body short.
  conn.send("PUT /api/tech/orders/41 HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token +
            "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text);
  const tavek::testing::RawReply applied = tavek::testing::parse_reply(conn.read_all());
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(count("SELECT 1 FROM technician_offline_operations"), 1);
  const Json after_live = state();

  // The operation is now on record, yet the queued item still gets 428 and not the stored success:
  // the live check comes before any answer from that record.
  const RelayAnswer again = replay(item);
  EXPECT_EQ(again.status, 428) << again.body;
  EXPECT_NE(again.body, applied.body);
  EXPECT_EQ(state(), after_live);
}

TEST_F(OfflineReplay, OfficeChangeWhileForwardingIsHonoured) {
  const std::vector<std::pair<const char*, const char*>> changes = {
      {"account disabled", "UPDATE technician_accounts SET enabled=0 WHERE tenant_id=1 AND tech_id='t1'"},
      {"access code changed",
       "UPDATE technician_accounts SET access_code='pbkdf2_sha256$1000$ee$ff' WHERE tenant_id=1 AND "
       "tech_id='t1'"},
  };
  for (const auto& [name, statement] : changes) {
    reseed();
    copies_.clear();
    const std::string sql = statement;
    // Runs between the replay's account check and the request itself, so the check has passed and
    // only the route can still notice the change.
    before_forward_ = [sql] {
      store::Connection c = store::conn();
      c.execute(sql);
      c.commit();
      // This also takes the one-shot session that was just opened, which is why the route answers
      // 401 here and not the 428 of an ordinary queued update.
      security::drop_tech_sessions(1, "t1");
    };
    const Json before = state();
    const RelayAnswer a = replay(queued_item());
    EXPECT_EQ(a.status, 401) << name << ": " << a.body;
    EXPECT_EQ(state(), before) << name;
    expect_no_session_left(name);
  }
}

}  // namespace
}  // namespace tavek::http
