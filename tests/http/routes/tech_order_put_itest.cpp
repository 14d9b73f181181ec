// The technician's order update behind a real listener: a reply lost on the way is given again on
// the retry, two copies of one request at once apply once, photos and signatures of the largest
// allowed size come back byte for byte, and a slow upload holds no other technician up.
#include <gtest/gtest.h>

#include <string>

#include "base/json_text.h"
#include "server/run_time_state.h"
#include "server/security/install_key.h"
#include "server/security/sessions.h"
#include "server/store/db.h"
#include "server/store/open_connection.h"
#include "tests/http/http_world.h"
#include "tests/http/raw_client.h"
#include "tests/technicians/order_update_world.h"

namespace tavek::http {
namespace {

using tavek::testing::parse_reply;
using tavek::testing::RawConnection;
using tavek::testing::RawReply;
using technicians::testing::order_version;
using technicians::testing::seed_order_update_world;
using testing::HttpWorld;
using testing::LiveServer;

// Sends raw HTTP requests over real connections to a live server and checks both the replies and
// what the database holds afterwards. The fixture seeds tenant 1 and issues tokens for two
// technicians; request() frames a body that body() has completed with the order's current access
// version. Building the text apart from sending it lets a test send identical bytes twice, or in
// two halves. The server and the test share one process and one store, so the helpers can read the
// database directly.
class TechOrderPutLive : public HttpWorld {
 protected:
  // The key is installed before its cache is reset, so the next use reads the new one, and the
  // tokens are issued last, after the resets and the seeding.
  void SetUp() override {
    HttpWorld::SetUp();
    install({{"TAVEK_SECURITY_KEY", "tech-order-put-itest"}});
    security::reset_security_key_cache();
    server::reset_run_time_state();
    make_database(1);
    store::Connection c = store::conn();
    seed_order_update_world(c, 1);
    t1_ = token("t1");
    t2_ = token("t2");
  }
  // Clears the run-time state and the cached key while the base fixture is still up, so neither
  // carries over into the next test.
  void TearDown() override {
    server::reset_run_time_state();
    security::reset_security_key_cache();
    HttpWorld::TearDown();
  }

  static std::string token(const std::string& tech) {
    return security::new_session(security::session_stores().tech_sessions, Json::array({1, tech}), 24, 90);
  }
  // Content-Length is the size in bytes, which matters for the Arabic text, where one letter takes
  // more than one byte in UTF-8.
  static std::string request(const std::string& order, const std::string& token, const std::string& body) {
    return "PUT /api/tech/orders/" + order + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
           token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // Reads the version from the store at the moment of the call, so a body describes the order as
  // it stood when built. A resent string keeps that version even if the order has changed since.
  static std::string body(const std::string& order, Json members) {
    store::Connection c = store::conn();
    members["liveRequired"] = true;
    members["technicianAccessVersion"] = order_version(c, 1, order);
    return json::compact(members);
  }
  // Counts the rows returned, so callers select 1 per match; a count(*) query would always give 1.
  static std::int64_t count(const std::string& sql) {
    store::Connection c = store::conn();
    return static_cast<std::int64_t>(c.query(sql).size());
  }

  std::string t1_, t2_;
};

TEST_F(TechOrderPutLive, LostReplyIsGivenAgainOnTheRetry) {
  LiveServer live;
  // Built once and sent twice, so the retry carries the same clientOperationId and the same
  // version as the first copy.
  const std::string sent =
      request("41", t1_,
              body("41", {{"status", "done"}, {"resultNotes", "تم"}, {"clientOperationId", "op-lost-0001"}}));
  {
    RawConnection gone(live.port());
    ASSERT_TRUE(gone.send(sent));
  }  // closed without reading
  RawConnection retry(live.port());
  retry.send(sent);
  const RawReply r = parse_reply(retry.read_all());
  ASSERT_EQ(r.status, 200) << r.body;
  // Together with the two counts below, this shows that the retry was answered without applying
  // the update a second time.
  EXPECT_EQ(json::parse(r.body)["revision"], 2);
  EXPECT_EQ(count("SELECT 1 FROM audit WHERE action='tech_order_update'"), 1);
  EXPECT_EQ(count("SELECT 1 FROM technician_offline_operations"), 1);
}

TEST_F(TechOrderPutLive, TwoCopiesAtOnceApplyOnce) {
  LiveServer live;
  const std::string sent =
      request("41", t1_, body("41", {{"partsUsed", "ضاغط"}, {"clientOperationId", "op-twice-0001"}}));
  // Both connections are open and both requests sent before either reply is read, which lets the
  // two overlap in the server.
  RawConnection a(live.port());
  RawConnection b(live.port());
  a.send(sent);
  b.send(sent);
  const RawReply ra = parse_reply(a.read_all());
  const RawReply rb = parse_reply(b.read_all());
  ASSERT_EQ(ra.status, 200) << ra.body;
  ASSERT_EQ(rb.status, 200) << rb.body;
  // Whichever copy comes second must get the first one's reply, not a conflict or a newer
  // revision.
  EXPECT_EQ(ra.body, rb.body);
  EXPECT_EQ(json::parse(ra.body)["revision"], 2);
  EXPECT_EQ(count("SELECT 1 FROM audit WHERE action='tech_order_update'"), 1);
}

TEST_F(TechOrderPutLive, LargestMediaComeBackByteForByte) {
  LiveServer live;
  // The resize counts the prefix, so a photo is exactly 2,100,000 characters long. A different
  // fill letter for each photo makes swapped or mixed-up ones show.
  const auto photo = [](char fill) {
    std::string s = "data:image/jpeg;base64,";
    s.resize(2100000, fill);
    return s;
  };
  Json before = Json::array(), after = Json::array();
  for (char fill : {'a', 'b', 'c', 'd'}) before.push_back(photo(fill));
  for (char fill : {'e', 'f', 'g', 'h'}) after.push_back(photo(fill));
  std::string signature = "data:image/png;base64,";
  signature.resize(500000, 'S');
  const std::string sent = request(
      "41", t1_,
      body("41", {{"photosBefore", before}, {"photosAfter", after}, {"customerSignature", signature}}));
  // Eight photos give 16,800,000 characters and the signature 500,000, so the request must pass
  // 17,000,000; this guards against the test quietly shrinking.
  ASSERT_GT(sent.size(), 17000000u);

  RawConnection c(live.port());
  c.send(sent);
  const RawReply r = parse_reply(c.read_all());
  // Cuts the failure message short, since the body may hold megabytes of photo data.
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  const Json reply = json::parse(r.body);
  EXPECT_EQ(reply["order"]["photosBefore"], before);
  EXPECT_EQ(reply["order"]["photosAfter"], after);
  EXPECT_EQ(reply["order"]["customerSignature"], signature);
  store::Connection db = store::conn();
  // The stored order is checked as well, because the reply alone would not prove that the media
  // were saved unchanged.
  const Json stored = technicians::testing::stored_order(db, 1, "41");
  EXPECT_EQ(stored["photosBefore"], before);
  EXPECT_EQ(stored["photosAfter"], after);
  EXPECT_EQ(stored["customerSignature"], signature);
}

TEST_F(TechOrderPutLive, HalfSentUploadHoldsNoOtherTechnicianUp) {
  LiveServer live;
  std::string big = "data:image/png;base64,";
  big.resize(2100000, 'Q');
  Json photos = Json::array({big, big, big, big});
  const std::string slow =
      request("41", t1_, body("41", {{"photosBefore", photos}, {"photosAfter", photos}}));
  ASSERT_GT(slow.size(), 16000000u);
  RawConnection uploading(live.port());
  // The headers announce the full length, so after this half the server is still waiting for more
  // than eight million bytes.
  ASSERT_TRUE(uploading.send(std::string_view(slow).substr(0, slow.size() / 2)));

  RawConnection other(live.port());
  other.send(request("42", t2_, body("42", {{"status", "progress"}})));
  // Reading this reply to its end before the upload goes on is the actual check: a server tied up
  // by the unfinished request could not answer here.
  const RawReply answered = parse_reply(other.read_all());
  EXPECT_EQ(answered.status, 200) << answered.body;

  // Starts at the offset where the first half stopped, so the two parts join without a gap even
  // for an odd size, and the delayed update must still succeed.
  ASSERT_TRUE(uploading.send(std::string_view(slow).substr(slow.size() / 2)));
  EXPECT_EQ(parse_reply(uploading.read_all()).status, 200);
}

}  // namespace
}  // namespace tavek::http
