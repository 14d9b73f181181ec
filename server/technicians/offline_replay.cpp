/*
 * Replays an order update that a technician queued while offline, by checking it afresh and then
 * sending it through the server as an ordinary request. The item's shape and payload are checked
 * first, then the institution, technician, account and credential fingerprint are read in one
 * locked section. Only then is a short-lived session created, its token put on a copy of the item
 * and the copy handed to the peer's local call. The session is removed when the function leaves,
 * and failures inside the guarded part become JSON answers with a status.
 */
#include "server/technicians/offline_replay.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/errors.h"
#include "base/text.h"
#include "base/value.h"
#include "server/security/codes.h"
#include "server/security/sessions.h"
#include "server/store/tenant_data.h"
#include "server/store/unit_of_work.h"
#include "server/technicians/accounts.h"
#include "server/technicians/tech_sessions.h"

namespace tavek::technicians {

namespace {

// The account no longer allows acting for the technician: answered 403 with its text.
class PermissionFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The institution code names no institution: answered 404 with its text.
class TenantMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Missing, null, false, zero and empty all read as "".
std::string set_text(const Json& item, std::string_view name) {
  const Json* v = value::member(item, name);
  return value::is_set(v) ? value::text_form(v) : std::string();
}

RelayAnswer json_answer(int status, const Json& body) {
  return {status, kRelayJsonContentType, json::spaced(body)};
}

// Only a PUT on a single order passes: "/api/tech/orders/7" is accepted, while the bare prefix and
// "/api/tech/orders/7/notes" are refused because exactly one non-empty segment must follow.
bool well_formed(const std::string& method, const std::string& path, const std::string& tech_number) {
  static constexpr std::string_view kPrefix = "/api/tech/orders/";
  if (method != "PUT" || tech_number.empty()) return false;
  if (path.size() <= kPrefix.size() || path.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  return path.find('/', kPrefix.size()) == std::string::npos;
}

// The queued body as JSON; an empty object when it is not Base64, not UTF-8 or not JSON at all.
Json queued_payload(const Json& item) {
  const Json* encoded = value::member(item, "bodyBase64");
  if (!value::is_set(encoded)) return Json::object();
  const std::optional<std::string> bytes = encoding::base64_decode_skipping(value::text_form(encoded));
  if (!bytes || !text::is_valid_utf8(*bytes)) return Json::object();
  try {
    // Zero decoded bytes are read as "{}", since an empty text is not JSON.
    return json::parse(bytes->empty() ? std::string_view("{}") : std::string_view(*bytes));
  } catch (const json::ParseError&) {
    return Json::object();
  }
}

// What the checks hand over for creating the session; the stored code is the one whose fingerprint
// was just compared.
struct Replayer {
  std::int64_t tenant_id = 0;
  std::string tech_id;
  std::string stored_code;
};

// The checks, made in a locked section that writes nothing.
Replayer check_replayer(store::LockedConnection& c, const std::string& tenant_code,
                        const std::string& tech_number, const std::string& presented) {
  // Only the column is upper-cased, so the bound code must already be in upper case to match.
  const std::optional<store::Row> tenant =
      c.query_one("SELECT * FROM tenants WHERE upper(tenant_code)=?", Json::array({tenant_code}));
  if (!tenant) throw TenantMissing(kReplayTenantMissing);
  Replayer r;
  r.tenant_id = tenant->at("id").get<std::int64_t>();

  const Json techs = store::load_technicians(c, r.tenant_id);
  const Json* technician = nullptr;
  if (techs.is_array()) {
    for (const Json& t : techs) {
      if (t.is_object() && set_text(t, "techNumber") == tech_number) {
        technician = &t;
        // The first technician with the number decides, even when inactive; a later entry with the
        // same number is not tried.
        break;
      }
    }
  }
  if (technician != nullptr) r.tech_id = set_text(*technician, "id");
  std::optional<store::Row> account;
  // The account is looked up only for a non-empty id; otherwise it stays empty and the next test
  // refuses the replay.
  if (!r.tech_id.empty()) account = enabled_tech_account(c, r.tenant_id, Json(r.tech_id));
  if (technician == nullptr || !technician_is_active(*technician) || !account)
    throw PermissionFailure(kReplayTechInactive);

  r.stored_code = set_text(*account, "access_code");
  for (unsigned char ch : presented) {
    // Raised as a plain runtime_error and not as a permission failure, so the answer is 503 and
    // not 403.
    if (ch >= 0x80) throw std::runtime_error("بصمة اعتماد الفني تحتوي على حرف خارج ASCII");
  }
  const std::string current = technicians::tech_credential_fingerprint(r.stored_code);
  // The fingerprint ties the queued update to the access code in force: once the code changes, the
  // update is refused with 403. The comparison takes constant time so its duration does not tell
  // how much matched.
  if (presented.empty() || !text::constant_time_equal(presented, current))
    throw PermissionFailure(kReplayCredentialChanged);
  return r;
}

// Removes the replay session from memory and from its table; runs after every outcome.
struct SessionCleanup {
  std::string token;
  ~SessionCleanup() {
    // The token stays empty when a check fails before a session exists, and then there is nothing
    // to remove.
    if (token.empty()) return;
    security::forget_tech_session(token);
    try {
      technicians::delete_persistent_tech_session(token);
    } catch (...) {
      // The row stays until it expires and is purged with the other expired rows; the memory
      // record is already gone, so the token cannot be used meanwhile by this process.
    }
  }
};

}  // namespace

RelayAnswer tech_bridge_apply_offline_mutation(const Json& item, const OfflineReplayPeers& peers) {
  const std::string path = set_text(item, "path");
  const std::string method = text::ascii_upper(set_text(item, "method"));
  const Json* number = value::member(item, "technicianNumber");
  const std::string tech_number = security::normalize_technician_number(number ? *number : Json(""));
  if (!well_formed(method, path, tech_number)) return json_answer(400, {{"error", kReplayBadRequest}});

  const Json payload = queued_payload(item);
  // Text that cannot be parsed has already become an empty object, but valid JSON of another kind,
  // such as [1], arrives here. This throw lies outside the try below, so it reaches the caller as
  // an exception and not as an answer.
  if (!payload.is_object()) throw std::invalid_argument("queued technician update is not a JSON object");
  // An update marked as needing a live connection is turned away with 409 before any database
  // work, and the flags tell the client to refresh.
  if (value::is_set(value::member(payload, "liveRequired"))) {
    Json body = Json::object();
    body["error"] = kReplayLiveOnly;
    body["refreshRequired"] = true;
    body["liveRequired"] = true;
    return json_answer(409, body);
  }

  const Json identity = peers.tenant_identity();
  const Json* code = value::member(identity, "tenantCode");
  const std::string tenant_code = security::normalize_tenant_login_code(code ? *code : Json(""));
  if (tenant_code.empty()) return json_answer(503, {{"error", kReplayIdentityNotReady}});

  // Declared outside the try so that the token outlives the local call and is removed only on
  // leaving the function, whether by an answer or an error.
  SessionCleanup session;
  // The two specific failures derive from runtime_error, so their handlers must stay ahead of the
  // std::exception one; otherwise 403 and 404 would both turn into 503.
  try {
    // The lock is held for the checks alone and released before the local call, since the route
    // that serves a relayed request takes it itself.
    const Replayer r = store::locked_section([&](store::LockedConnection& c) {
      return check_replayer(c, tenant_code, tech_number, set_text(item, "credentialFingerprint"));
    });
    session.token = technicians::new_persistent_tech_session(r.tenant_id, r.tech_id, r.stored_code);
    Json copy = item;
    // Overwrites whatever authorization the queued item carried, so the call runs only under the
    // session just made.
    copy["authorization"] = "Bearer " + session.token;
    // Clears the queued mark on the copy, so it goes on as a live request; the caller's item is
    // unchanged.
    copy["offlineQueued"] = false;
    return peers.local_call(copy);
  } catch (const PermissionFailure& e) {
    return json_answer(403, {{"error", e.what()}});
  } catch (const TenantMissing& e) {
    return json_answer(404, {{"error", e.what()}});
  } catch (const std::exception& e) {
    return json_answer(503, {{"error", std::string(kReplayFailedPrefix) + e.what()}});
  } catch (...) {
    return json_answer(503, {{"error", std::string(kReplayFailedPrefix) + "خطأ غير معروف"}});
  }
}

}  // namespace tavek::technicians
