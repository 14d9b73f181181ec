#pragma once
// Technician sessions outlive a restart: besides the in-memory record, each token has a row in
// technician_sessions under the token's SHA-256 (never the token itself). Rebuilding the memory side
// from the row checks the account again: it must exist, be enabled and carry the stored access code
// the session was issued for.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/security/request_view.h"

namespace tavek::store {
class Connection;
}

namespace tavek::technicians {

struct TechSession {
  std::int64_t tenant_id = 0;
  std::string tech_id;
  bool operator==(const TechSession&) const = default;
};

// The technician session of the request's bearer token: from memory when it is live there, else
// restored from its row (sliding the row's expiry). A row that has expired, whose account is gone or
// disabled, or whose account has been re-keyed since, is deleted and refused. Database errors
// propagate.
std::optional<TechSession> tech_session(const security::RequestView& handler);

// Issues a session (row and memory record) and returns its token. The same transaction removes the
// expired rows of every tenant.
std::string new_persistent_tech_session(std::int64_t tenant_id, std::string_view tech_id,
                                        std::string_view stored_access_code);

// The same in steps, for a caller that writes the row inside a transaction of its own: the token
// and the digests are made first, with no lock held; write_tech_session_row removes the expired
// rows and adds this one on the caller's connection; remember_tech_session makes the memory record
// once the caller has committed.
struct IssuedTechSession {
  std::string token;
  std::int64_t tenant_id = 0;
  std::string tech_id;
  std::string token_hash;
  std::string fingerprint;
  double issued_at = 0;  // set by write_tech_session_row
};
IssuedTechSession issue_tech_session(std::int64_t tenant_id, std::string_view tech_id,
                                     std::string_view stored_access_code);
void write_tech_session_row(store::Connection& c, IssuedTechSession& session);
void remember_tech_session(const IssuedTechSession& session);
// Deletes the token's row; the memory record is the caller's to remove. An empty token does nothing.
void delete_persistent_tech_session(std::string_view token);
// Deletes every row that expired before now (the start's clean-up).
void purge_expired_tech_sessions(double now);

// Lowercase hex SHA-256 of the token: how a technician session row names its token.
std::string tech_token_hash(std::string_view token);
// Lowercase hex SHA-256 of an account's stored access code: a re-keyed account no longer matches.
std::string tech_credential_fingerprint(std::string_view stored_access_code);

}  // namespace tavek::technicians
