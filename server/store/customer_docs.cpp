#include "server/store/customer_docs.h"

#include <array>
#include <exception>
#include <string>

#include "base/crypto.h"
#include "base/text.h"
#include "base/value.h"
#include "server/security/install_key.h"
#include "server/store/tenant_data.h"

namespace tavek::store {

namespace {

// Names every signing message; changing it would make every stored document fail until the start-up
// migration re-signs it.
constexpr std::string_view kSigningTag = "customer-doc";

constexpr std::array<std::string_view, 4> kIntegrityMembers = {"serverHash", "serverSignature",
                                                               "serverIntegrity", "serverVerificationRef"};

bool is_integrity_member(const std::string& name) {
  for (std::string_view m : kIntegrityMembers)
    if (name == m) return true;
  return false;
}

// The seal of a payload that already lacks the integrity members.
detail::CustomerDocSeal seal_of_unsigned(std::string_view kind, std::int64_t tenant_id,
                                         const Json& unsigned_payload) {
  detail::CustomerDocSeal seal;
  seal.hash = crypto::sha256_hex(json::canonical(unsigned_payload));
  std::string message;
  message.reserve(kSigningTag.size() + kind.size() + seal.hash.size() + 24);
  message.append(kSigningTag).append("|").append(kind).append("|").append(std::to_string(tenant_id));
  message.append("|").append(seal.hash);
  seal.signature = crypto::hmac_sha256_hex(security::security_key(), message);
  return seal;
}

}  // namespace

namespace detail {

Json customer_doc_unsigned_payload(const Json& obj) {
  Json out = Json::object();
  if (!obj.is_object()) return out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!is_integrity_member(it.key())) out[it.key()] = it.value();
  }
  return out;
}

CustomerDocSeal customer_doc_hash(std::string_view kind, std::int64_t tenant_id, const Json& obj) {
  return seal_of_unsigned(kind, tenant_id, customer_doc_unsigned_payload(obj));
}

}  // namespace detail

Json sign_customer_doc(std::string_view kind, std::int64_t tenant_id, const Json& obj) {
  Json signed_doc = detail::customer_doc_unsigned_payload(obj);
  const detail::CustomerDocSeal seal = seal_of_unsigned(kind, tenant_id, signed_doc);
  signed_doc["serverHash"] = seal.hash;
  signed_doc["serverSignature"] = seal.signature;
  return signed_doc;
}

bool verify_customer_doc(std::string_view kind, std::int64_t tenant_id, const Json& obj) noexcept {
  try {
    if (!obj.is_object()) return false;
    const std::string stored_hash = value::member_text(obj, "serverHash");
    const std::string stored_signature = value::member_text(obj, "serverSignature");
    if (stored_hash.empty() || stored_signature.empty()) return false;
    const detail::CustomerDocSeal seal = detail::customer_doc_hash(kind, tenant_id, obj);
    if (!text::constant_time_equal(stored_hash, seal.hash)) return false;
    return text::constant_time_equal(stored_signature, seal.signature);
  } catch (...) {
    return false;
  }
}

Json customer_doc_public(std::string_view kind, std::int64_t tenant_id, const Json& obj) {
  return customer_doc_public(kind, tenant_id, Json(obj));
}

Json customer_doc_public(std::string_view kind, std::int64_t tenant_id, Json&& obj) {
  Json out = std::move(obj);
  if (!out.is_object()) return out;
  const bool verified = verify_customer_doc(kind, tenant_id, out);
  out["serverIntegrity"] = verified ? "verified" : "failed";
  out["serverVerificationRef"] = text::ascii_upper(text::cut(value::member_text(out, "serverHash"), 12));
  out.erase("serverSignature");
  return out;
}

std::pair<std::int64_t, std::int64_t> migrate_customer_document_integrity(Connection& c) {
  std::int64_t contracts = 0;
  std::int64_t receipts = 0;
  const std::pair<std::string_view, std::string_view> tables[] = {{"contracts", kContractKind},
                                                                  {"customer_receipts", kReceiptKind}};
  for (const auto& [table, kind] : tables) {
    const std::string select = "SELECT tenant_id,item_id,payload_json FROM " + std::string(table);
    const std::string update =
        "UPDATE " + std::string(table) + " SET payload_json=? WHERE tenant_id=? AND item_id=?";
    for (const Row& row : c.query(select)) {
      try {
        const Json& raw = row.at("payload_json");
        const std::string text = raw.is_string() ? raw.get<std::string>() : std::string();
        const Json doc = json::parse(text.empty() ? std::string_view("{}") : std::string_view(text));
        if (!doc.is_object()) continue;
        const std::int64_t tenant_id = row.at("tenant_id").get<std::int64_t>();
        if (verify_customer_doc(kind, tenant_id, doc)) continue;
        const Json signed_doc = sign_customer_doc(kind, tenant_id, doc);
        c.execute(update, Json::array({detail::payload(signed_doc), tenant_id, row.at("item_id")}));
        ++(kind == kContractKind ? contracts : receipts);
      } catch (const std::exception&) {
        // A row that cannot be read or re-signed keeps its stored text; it shows as "failed".
      }
    }
  }
  return {contracts, receipts};
}

}  // namespace tavek::store
