/*
 * Resolves a bearer token to a technician, looking in the in-memory store first and falling back
 * to the database row, whose account is checked again before a memory record is rebuilt. A sign-in
 * runs issue_tech_session, write_tech_session_row and remember_tech_session in that order on one
 * IssuedTechSession; the write fills in issued_at, from which the memory record's times are
 * counted. The row carries only the long expiry, while the memory record has an idle deadline too,
 * so a token that memory no longer accepts can still come back from its row.
 */
#include "server/technicians/tech_sessions.h"

#include "base/clock.h"
#include "base/crypto.h"
#include "base/text.h"
#include "base/value.h"
#include "server/security/session_timings.h"
#include "server/security/sessions.h"
#include "server/store/unit_of_work.h"

namespace tavek::technicians {

namespace {

// The row's lifetime, counted from sign-in and again from each restore. A hit in memory returns
// before the row is touched, so it does not extend this.
constexpr double kPersistSeconds = security::TECH_PERSIST_DAYS * 86400.0;
constexpr double kIdleSeconds = security::TECH_IDLE_MINUTES * 60.0;

// The order is fixed, tenant first: tenant 7 with technician "12" becomes [7,"12"]. from_payload
// reads by position, so the two must change together.
Json payload_of(std::int64_t tenant_id, std::string_view tech_id) {
  return Json::array({tenant_id, std::string(tech_id)});
}

// The shape is tested before any element is read. A malformed payload gives no session, and
// tech_session then goes on to the row.
std::optional<TechSession> from_payload(const Json& payload) {
  if (!payload.is_array() || payload.size() != 2 || !payload[0].is_number_integer()) return std::nullopt;
  return TechSession{payload[0].get<std::int64_t>(), value::text_form(payload[1])};
}

// Sets two deadlines: the long expiry given by the caller, and an idle one counted from now.
security::SessionRecord record_of(std::int64_t tenant_id, std::string_view tech_id, double now,
                                  double expires) {
  return security::SessionRecord{payload_of(tenant_id, tech_id), now, expires, now + kIdleSeconds};
}

// A stored number read leniently: empty or unreadable counts as 0.
double as_number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return text::parse_decimal(v.get<std::string>()).value_or(0.0);
  return 0.0;
}

// A fraction is cut towards zero, and null or unreadable text gives 0, which the enabled check in
// restore_from_row takes as disabled.
std::int64_t as_integer(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
  if (v.is_string()) return text::parse_int(v.get<std::string>()).value_or(0);
  return 0;
}

std::string as_text(const Json& v) { return value::text_form(v, value::NullText::Empty); }

// The session of the token's row, its row's expiry slid to expires (last seen now); none when there is no
// row, or when the row has expired or its account is disabled or re-keyed, and then the row is deleted.
std::optional<TechSession> restore_from_row(store::UnlockedConnection& c, const std::string& token_hash,
                                            double now, double expires) {
  // The LEFT JOIN keeps a session row whose account is gone: enabled is then null, reads as 0, and
  // the row is refused and deleted. An inner join would find nothing and leave the dead row
  // behind.
  const std::optional<store::Row> row = c.query_one(
      "SELECT s.tenant_id,s.tech_id,s.credential_fingerprint,s.expires_at,a.access_code,a.enabled "
      "FROM technician_sessions s LEFT JOIN technician_accounts a ON a.tenant_id=s.tenant_id AND "
      "a.tech_id=s.tech_id WHERE s.token_hash=?",
      Json::array({token_hash}));
  if (!row) return std::nullopt;

  auto refuse = [&]() -> std::optional<TechSession> {
    c.execute("DELETE FROM technician_sessions WHERE token_hash=?", Json::array({token_hash}));
    return std::nullopt;
  };
  // The comparison is strict: with expires_at 1000 the row still passes at 1000 and is refused at
  // 1000.5. An unreadable expiry counts as 0 and is refused.
  if (as_number((*row)["expires_at"]) < now) return refuse();
  if (as_integer((*row)["enabled"]) == 0) return refuse();
  // Recomputed from the account's present access code, so changing the code invalidates older rows
  // without having to look for them.
  const std::string current = tech_credential_fingerprint(as_text((*row)["access_code"]));
  if (!text::constant_time_equal(as_text((*row)["credential_fingerprint"]), current)) return refuse();

  // Reached only after every check has passed, so a refused row never gets a longer life.
  c.execute("UPDATE technician_sessions SET last_seen=?, expires_at=? WHERE token_hash=?",
            Json::array({now, expires, token_hash}));
  return TechSession{as_integer((*row)["tenant_id"]), as_text((*row)["tech_id"])};
}

}  // namespace

std::optional<TechSession> tech_session(const security::RequestView& handler) {
  const std::string token = security::get_bearer(handler);
  if (token.empty()) return std::nullopt;
  if (std::optional<Json> live = security::session_value(security::session_stores().tech_sessions, token,
                                                         security::TECH_IDLE_MINUTES)) {
    // A null or malformed payload does not end the lookup; the row decides instead.
    if (value::is_set(*live)) {
      if (std::optional<TechSession> session = from_payload(*live)) return session;
    }
  }

  const std::string token_hash = tech_token_hash(token);
  // The table is read outside the process-wide lock; when a drop runs meanwhile the row is checked
  // again, so the answer reflects the account as it is after the drop.
  for (;;) {
    // The counter must be read before the row. Read afterwards, it would already include a drop
    // that ran in between, and a session judged on old account data would enter memory.
    const std::uint64_t drops_before = security::tech_session_drops();
    const double now = clock::now();
    const double expires = now + kPersistSeconds;
    const std::optional<TechSession> session = store::unlocked_section(
        [&](store::UnlockedConnection& c) { return restore_from_row(c, token_hash, now, expires); });
    if (!session) return std::nullopt;
    // When this refuses, the next pass reads the counter, the time and the row afresh, and ends
    // without a session if the account no longer passes.
    if (security::put_tech_session_unless_dropped(
            token, record_of(session->tenant_id, session->tech_id, now, expires), drops_before)) {
      return session;
    }
  }
}

// The access code given must be the one the account holds once the sign-in is stored; with any
// other, the first restore would find a different fingerprint and delete the row.
IssuedTechSession issue_tech_session(std::int64_t tenant_id, std::string_view tech_id,
                                     std::string_view stored_access_code) {
  IssuedTechSession session;
  session.token = security::new_token();
  session.tenant_id = tenant_id;
  session.tech_id = std::string(tech_id);
  session.token_hash = tech_token_hash(session.token);
  session.fingerprint = tech_credential_fingerprint(stored_access_code);
  return session;
}

void write_tech_session_row(store::Connection& c, IssuedTechSession& session) {
  const double now = clock::now();
  // Kept for remember_tech_session, so the row and the memory record count their expiry from the
  // same moment.
  session.issued_at = now;
  c.execute("DELETE FROM technician_sessions WHERE expires_at<?", Json::array({now}));
  c.execute(
      "INSERT INTO technician_sessions(token_hash,tenant_id,tech_id,credential_fingerprint,created_at,"
      "last_seen,expires_at) VALUES(?,?,?,?,?,?,?)",
      Json::array({session.token_hash, session.tenant_id, session.tech_id, session.fingerprint, now, now,
                   now + kPersistSeconds}));
}

// Must follow write_tech_session_row: with issued_at still 0, the expiry would lie kPersistSeconds
// after the epoch, long past.
void remember_tech_session(const IssuedTechSession& session) {
  security::put_session(
      security::session_stores().tech_sessions, session.token,
      record_of(session.tenant_id, session.tech_id, session.issued_at, session.issued_at + kPersistSeconds));
}

std::string new_persistent_tech_session(std::int64_t tenant_id, std::string_view tech_id,
                                        std::string_view stored_access_code) {
  IssuedTechSession session = issue_tech_session(tenant_id, tech_id, stored_access_code);
  // The row comes first, so a write that throws leaves no memory record for a token without a row.
  store::unlocked_section([&](store::UnlockedConnection& c) { write_tech_session_row(c, session); });
  remember_tech_session(session);
  return session.token;
}

void delete_persistent_tech_session(std::string_view token) {
  if (token.empty()) return;
  store::unlocked_section([&](store::UnlockedConnection& c) {
    c.execute("DELETE FROM technician_sessions WHERE token_hash=?", Json::array({tech_token_hash(token)}));
  });
}

void purge_expired_tech_sessions(double now) {
  store::unlocked_section([&](store::UnlockedConnection& c) {
    // Uses the same strict comparison as restore_from_row, so it removes no row that a restore
    // would still accept.
    c.execute("DELETE FROM technician_sessions WHERE expires_at<?", Json::array({now}));
  });
}

// Unsalted on purpose of lookup: the same token must give the same hash each time for token_hash=?
// to find its row.
std::string tech_token_hash(std::string_view token) { return crypto::sha256_hex(token); }

std::string tech_credential_fingerprint(std::string_view stored_access_code) {
  return crypto::sha256_hex(stored_access_code);
}

}  // namespace tavek::technicians
