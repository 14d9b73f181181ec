#pragma once
// Customer contracts and receipts are financial records: each is stored with a SHA-256 digest of its
// canonical form and an HMAC of that digest under the install key, bound to the document's kind and
// tenant, so that a change made behind the server's back, or a copy moved to another tenant or list,
// shows as "failed" on the next load.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_text.h"
#include "server/store/db.h"

namespace tavek::store {

inline constexpr std::string_view kContractKind = "contract";
inline constexpr std::string_view kReceiptKind = "receipt";

namespace detail {

// The document's top-level members without the four server integrity members; the empty object for
// anything that is not an object. Nested members are kept as they are.
Json customer_doc_unsigned_payload(const Json& obj);

struct CustomerDocSeal {
  std::string hash;       // serverHash: hex SHA-256 of the canonical unsigned payload
  std::string signature;  // serverSignature: hex HMAC-SHA256 of the signing message
};

// Digest and signature of the document's unsigned payload. Throws when the install key cannot be had.
CustomerDocSeal customer_doc_hash(std::string_view kind, std::int64_t tenant_id, const Json& obj);

}  // namespace detail

// The stored form: the unsigned payload, then serverHash and serverSignature.
Json sign_customer_doc(std::string_view kind, std::int64_t tenant_id, const Json& obj);

// True only when both stored members match a fresh computation (constant-time, case-sensitive).
// Never throws: any problem counts as not verified.
bool verify_customer_doc(std::string_view kind, std::int64_t tenant_id, const Json& obj) noexcept;

// The form a loaded document shows: serverIntegrity ("verified"/"failed") and serverVerificationRef
// (first 12 characters of serverHash, upper case) added, serverSignature removed. A value that is not
// an object is returned unchanged.
Json customer_doc_public(std::string_view kind, std::int64_t tenant_id, const Json& obj);
// The same, reusing the given value (every load makes one per stored contract and receipt).
Json customer_doc_public(std::string_view kind, std::int64_t tenant_id, Json&& obj);

// Re-signs every stored contract and receipt, of all tenants, that does not verify (documents saved
// before signing existed, or under an earlier install key). Rows that cannot be read are left alone.
// Runs on the caller's transaction and does not commit. Returns (contracts, receipts) re-signed.
std::pair<std::int64_t, std::int64_t> migrate_customer_document_integrity(Connection& c);

}  // namespace tavek::store
