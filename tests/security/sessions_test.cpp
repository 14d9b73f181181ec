/*
 * Exercises the in-memory sessions: new_session() puts a record under a random token, and later
 * requests carry that token in an Authorization header. A lookup takes the token out with
 * get_bearer(), finds the record in the store for that role, and either moves its idle end forward
 * or, once an end is reached, removes it. Each test starts at a fixed time and moves the clock by
 * hand, so the exact moment of expiry can be checked.
 */
#include "server/security/sessions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "server/config.h"
#include "server/security/session_timings.h"

namespace tavek::security {
namespace {

// A whole number of seconds, so the sums below are exact in a double and can be compared for
// equality.
constexpr double kStart = 1'766'000'000.0;

// The lambda holds its own copy of the value because the request is used after this function has
// returned. Any other header name yields an empty text, as an absent header would.
RequestView with_authorization(std::string value) {
  return RequestView{[value](std::string_view name) {
                       return text::ascii_lower(name) == "authorization" ? value : std::string();
                     },
                     "127.0.0.1", "/api/client/session"};
}

RequestView bearer(const std::string& token) { return with_authorization("Bearer " + token); }

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override { server::install_config(server::ServerConfig::load({}, dir_.path())); }

  security::SessionStore& clients() { return security::session_stores().client_sessions; }
  security::SessionStore& techs() { return security::session_stores().tech_sessions; }

  files::TempDir dir_;
  clock::FixedClock clock_{kStart};
};

TEST_F(Sessions, BearerHeaderForms) {
  // The scheme must be exactly "Bearer" and one space, case included. What follows is kept as it
  // is, so a second space becomes part of the token and then matches no session.
  struct Case {
    const char* header;
    const char* token;
  };
  const std::vector<Case> cases = {
      {"Bearer x", "x"},   {"bearer x", ""}, {"Bearerx", ""}, {"Bearer ", ""}, {"Bearer  x", " x"},
      {"Bearer x ", "x "}, {"BEARER x", ""}, {"", ""},        {"Basic x", ""}};
  for (const Case& c : cases) EXPECT_EQ(get_bearer(with_authorization(c.header)), c.token) << c.header;
  EXPECT_EQ(get_bearer(RequestView{}), "");
}

TEST_F(Sessions, TokensAreFortyThreeUrlSafeCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string token = new_token();
    ASSERT_EQ(token.size(), 43u);
    // The allowed set has no '+', '/' or '=', which would need escaping in a URL.
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// Both ends count from creation but in different units: 12 hours is 43200 s for the absolute end,
// and 180 minutes is 10800 s for the idle end.
TEST_F(Sessions, NewSessionRecordsBothEnds) {
  const std::string token = new_session(clients(), 7, 12, 180);
  const security::SessionRecord& r = clients().at(token);
  EXPECT_EQ(r.payload, 7);
  EXPECT_EQ(r.created, kStart);
  EXPECT_EQ(r.expires, kStart + 12 * 3600);
  EXPECT_EQ(r.idle_until, kStart + 180 * 60);
}

TEST_F(Sessions, LookupAtEitherEndFailsAndRemovesTheEntry) {
  struct Case {
    const char* what;
    double hours;
    double idle_minutes;
    double at;  // seconds after creation
    bool live;
  };
  // Each pair lets only one end come due. With 4 hours and 60 minutes the idle end falls at 3600
  // s; with 1 hour and 120 minutes the absolute end does. An end is exclusive: the session is
  // already dead at that very second.
  const std::vector<Case> cases = {
      {"just before the idle end", 4, 60, 3599.5, true},
      {"exactly at the idle end", 4, 60, 3600, false},
      {"just before the absolute end", 1, 120, 3599.5, true},
      {"exactly at the absolute end", 1, 120, 3600, false},
  };
  for (const Case& c : cases) {
    // The previous case left the clock up to an hour ahead, so it goes back before the next
    // session is created.
    clock::set_fixed(kStart);
    const std::string token = new_session(clients(), 3, c.hours, c.idle_minutes);
    clock::set_fixed(kStart + c.at);
    EXPECT_EQ(session_value(clients(), token, c.idle_minutes).has_value(), c.live) << c.what;
    EXPECT_EQ(clients().count(token), c.live ? 1u : 0u) << c.what;
  }
}

TEST_F(Sessions, LookupsSlideTheIdleEndButNotTheAbsoluteEnd) {
  const std::string token =
      new_session(clients(), 9, security::CLIENT_SESSION_HOURS, security::CLIENT_IDLE_MINUTES);
  // Each step must stay shorter than the idle limit, or the session would die between two lookups.
  // The last one is at minute 710.
  for (int minute = 10; minute < 12 * 60; minute += 10) {
    clock::set_fixed(kStart + minute * 60);
    ASSERT_EQ(client_tenant_id(bearer(token)), 9) << "minute " << minute;
  }
  // Shows that the idle end now lies beyond the 12 hours, so the refusal that follows can only
  // come from the absolute end.
  EXPECT_GT(clients().at(token).idle_until, kStart + 12 * 3600);
  clock::set_fixed(kStart + 12 * 3600);
  EXPECT_EQ(client_tenant_id(bearer(token)), std::nullopt);
  EXPECT_TRUE(clients().empty());
}

TEST_F(Sessions, OwnerSessionIdlesOutAfterAnHour) {
  auto& admins = security::session_stores().admin_sessions;
  const std::string token =
      new_session(admins, "owner", security::ADMIN_SESSION_HOURS, security::ADMIN_IDLE_MINUTES);
  clock_.advance(59 * 60);
  EXPECT_TRUE(admin_ok(bearer(token)));
  // The trailing space is part of the token sent, so the store has no such entry; a token is not
  // trimmed before the lookup.
  EXPECT_FALSE(admin_ok(bearer(token + " ")));
  EXPECT_FALSE(admin_ok(bearer("")));
  // This is minute 119 from creation but only 60 from the last good lookup, which had moved the
  // idle end.
  clock_.advance(60 * 60);
  EXPECT_FALSE(admin_ok(bearer(token)));
  EXPECT_TRUE(admins.empty());
}

TEST_F(Sessions, ClientTokenDoesNotOpenTheOwnerStore) {
  const std::string token = new_session(clients(), 1, 12, 180);
  EXPECT_FALSE(admin_ok(bearer(token)));
  EXPECT_EQ(client_tenant_id(bearer(token)), 1);
}

TEST_F(Sessions, EmptyTokenResolvesToNothingWithoutTouchingTheStore) {
  // Planted under the empty key with both ends still ahead, so a plain lookup would find it alive.
  // Only a check for the empty token can refuse it, and the entry has to stay in place.
  clients()[""] = security::SessionRecord{5, kStart, kStart + 10, kStart + 10};
  EXPECT_EQ(session_value(clients(), "", 180), std::nullopt);
  EXPECT_EQ(client_tenant_id(with_authorization("Bearer ")), std::nullopt);
  EXPECT_EQ(clients().count(""), 1u);
}

TEST_F(Sessions, DropClientSessionsByTenant) {
  const std::string a = new_session(clients(), 5, 12, 180);
  const std::string b = new_session(clients(), 5, 12, 180);
  const std::string other = new_session(clients(), 6, 12, 180);
  drop_client_sessions(5);
  EXPECT_EQ(clients().count(a) + clients().count(b), 0u);
  EXPECT_EQ(clients().count(other), 1u);
}

TEST_F(Sessions, DropTechSessionsByTenantAndTechnician) {
  auto add = [&](Json payload) { return new_session(techs(), payload, 720, 90); };
  const std::string t5_17 = add(Json::array({5, "17"}));
  // The technician is stored here as a number, yet dropping "17" must remove it too, so the two
  // forms count as the same technician.
  const std::string t5_17_number = add(Json::array({5, 17}));
  const std::string t5_18 = add(Json::array({5, "18"}));
  const std::string t6_17 = add(Json::array({6, "17"}));
  // Not a pair of tenant and technician. Both forms of the drop must pass over it, even though its
  // value equals the tenant being dropped.
  const std::string odd = add(5);

  drop_tech_sessions(5, "17");
  EXPECT_EQ(techs().count(t5_17) + techs().count(t5_17_number), 0u);
  EXPECT_EQ(techs().count(t5_18) + techs().count(t6_17) + techs().count(odd), 3u);

  // Without a technician the call covers the whole tenant, which now takes the "18" session spared
  // above.
  drop_tech_sessions(5);
  EXPECT_EQ(techs().count(t5_18), 0u);
  EXPECT_EQ(techs().count(t6_17) + techs().count(odd), 2u);
}

}  // namespace
}  // namespace tavek::security
