#pragma once
// Login throttling: failed sign-ins are counted per role, identity and caller, and a key with too
// many failures inside the window is refused for a fixed time without its credential being checked.
// The records live in memory only (login_guards, under the process-wide lock), at most
// LOGIN_GUARDS_CAP of them: records that no longer count are swept once a window, and a full table
// gives up the expired first, then the unlocked whose last failure is oldest, never a running lock.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json_text.h"
#include "server/security/request_view.h"

namespace tavek::security {

struct LoginGuardRecord {
  std::vector<double> failures;
  double blocked_until = 0;
};
// Records by key, read and written under process_lock(); a fresh start empties them.
using LoginGuards = std::unordered_map<std::string, LoginGuardRecord>;
LoginGuards& login_guards();

// Seconds the key must still wait (0: the attempt may go ahead). Forgets failures that have left the
// window, and the whole record once none is left. A key without a record waits too while the table
// holds nothing but running locks, until the first of them ends.
std::int64_t login_retry_after(const std::string& key);
// Counts one failed attempt. Returns LOGIN_LOCK_SECONDS when this failure has just locked the key,
// else 0.
std::int64_t login_failure(const std::string& key);
// Forgets the key after a successful sign-in.
void login_success(const std::string& key);
// Forgets the records of one role and identity at every client address. Letter case is ignored, and
// a role that merely begins with the same word is left alone.
void clear_login_guards_for_identity(std::string_view role, const Json& identity);

// The client address of the request, "local" when the peer is unknown, "relay" for a request the
// bridge relayed from the gateway.
std::string client_ip(const RequestView& handler);

namespace detail {

// role|IDENTITY|caller; a blank identity gives an empty middle part. The caller is the client
// address, except that every loopback address is the one caller "local" and every relayed request
// the one caller "relay".
std::string login_guard_key(const RequestView& handler, std::string_view role, const Json& identity);

}  // namespace detail

}  // namespace tavek::security
