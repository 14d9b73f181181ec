#pragma once
// Bearer sessions of institution managers, the owner and technicians. Each store maps a random
// token to a SessionRecord with an absolute end and a sliding idle limit; a lookup at or after either
// end removes the record.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json_text.h"
#include "server/security/request_view.h"

namespace tavek::security {

struct SessionRecord {
  Json payload;
  double created = 0;
  double expires = 0;
  double idle_until = 0;
};
using SessionStore = std::unordered_map<std::string, SessionRecord>;

// The live sessions of the process; a fresh start empties them. Every change of the stores is made
// under process_lock(), in the order of the locked sections that make it (a save that drops a
// technician's sessions, a sign-in that issues one), and under the stores' own mutex as well. A
// lookup takes only that mutex: checking a session is a moment's work, and under the process-wide
// lock it waited behind every whole-document save queued for it. A lookup then sees the stores as
// the last change left them, as it would have right before the locked section under way.
struct SessionStores {
  SessionStore client_sessions;
  SessionStore tech_sessions;
  SessionStore admin_sessions;
  // Counts drops of technician sessions, so a session restored from its table while a drop ran is
  // checked again instead of outliving the drop.
  std::uint64_t tech_session_drops = 0;
};
SessionStores& session_stores();
std::mutex& session_store_mutex();

// The token of an "Authorization: Bearer <token>" header (scheme word case-sensitive, one blank,
// the rest untrimmed); "" otherwise.
std::string get_bearer(const RequestView& handler);

// The tenant id of the request's live institution session; slides its idle limit.
std::optional<std::int64_t> client_tenant_id(const RequestView& handler);
// Whether the request carries a live owner session; slides its idle limit.
bool admin_ok(const RequestView& handler);

// 32 random bytes, URL-safe Base64 without padding: always 43 characters.
std::string new_token();

// Stores a new session and returns its token.
std::string new_session(SessionStore& store, const Json& payload, double hours, double idle_minutes);
// Stores the record under the token, replacing any record it had.
void put_session(SessionStore& store, const std::string& token, SessionRecord record);
// Removes one session; every session of the store.
void end_session(SessionStore& store, std::string_view token);
void end_all_sessions(SessionStore& store);

// The payload of a live session, sliding its idle end; an expired entry is removed.
std::optional<Json> session_value(SessionStore& store, std::string_view tok, double idle_minutes);

// Memory only: the stored technician session rows are refused at their next use instead.
void drop_client_sessions(std::int64_t tenant_id);

// A null tech_id drops every technician session of the tenant; otherwise only those whose tech id
// has the same text form.
void drop_tech_sessions(std::int64_t tenant_id, const Json& tech_id = nullptr);

// Removes one technician token's memory record; its row in the technicians' session table stays.
void forget_tech_session(std::string_view token);

// The drops of technician sessions so far. A session restored from its row while a drop ran must
// not outlive the drop: put_tech_session_unless_dropped stores its record only when no drop came
// after drops_before was read, and says whether it did.
std::uint64_t tech_session_drops();
bool put_tech_session_unless_dropped(const std::string& token, SessionRecord record,
                                     std::uint64_t drops_before);

}  // namespace tavek::security
