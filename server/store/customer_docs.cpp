#include "server/store/customer_docs.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "base/value.h"
#include "base/work_pool.h"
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

// The seal of a document: its canonical text is written as if the integrity members were not in
// it, so that checking a loaded document needs no copy of it.
detail::CustomerDocSeal seal_of(std::string_view kind, std::int64_t tenant_id, const Json& obj) {
  detail::CustomerDocSeal seal;
  seal.hash = crypto::sha256_hex(json::canonical_without(obj, kIntegrityMembers));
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
  return seal_of(kind, tenant_id, obj);
}

}  // namespace detail

Json sign_customer_doc(std::string_view kind, std::int64_t tenant_id, const Json& obj) {
  Json signed_doc = detail::customer_doc_unsigned_payload(obj);
  const detail::CustomerDocSeal seal = seal_of(kind, tenant_id, signed_doc);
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
  if (!obj.is_object()) return std::move(obj);
  const char* integrity = verify_customer_doc(kind, tenant_id, obj) ? "verified" : "failed";
  std::string ref = text::ascii_upper(text::cut(value::member_text(obj, "serverHash"), 12));
  // The members move into an object made at its final size: growing the parsed one in place would
  // copy every member, as their const names leave them no cheap move. Members already there keep
  // their place; new ones go last, the integrity before the reference.
  Json::object_t& members = obj.get_ref<Json::object_t&>();
  Json::object_t shown;
  shown.reserve(members.size() + 2);
  bool has_integrity = false;
  bool has_ref = false;
  for (auto& [name, item] : members) {
    if (name == "serverSignature") continue;
    if (name == "serverIntegrity") {
      shown.emplace_back(name, integrity);
      has_integrity = true;
    } else if (name == "serverVerificationRef") {
      shown.emplace_back(name, ref);
      has_ref = true;
    } else {
      shown.emplace_back(name, std::move(item));
    }
  }
  if (!has_integrity) shown.emplace_back("serverIntegrity", integrity);
  if (!has_ref) shown.emplace_back("serverVerificationRef", std::move(ref));
  return Json(std::move(shown));
}

std::pair<std::int64_t, std::int64_t> migrate_customer_document_integrity(Connection& c) {
  std::int64_t contracts = 0;
  std::int64_t receipts = 0;
  const std::pair<std::string_view, std::string_view> tables[] = {{"contracts", kContractKind},
                                                                  {"customer_receipts", kReceiptKind}};
  // Rows are checked in runs on the shared workers (every start checks every stored document); the
  // few that need signing again are then signed and written here, in row order.
  struct Checked {
    std::optional<Json> doc;  // set when the row reads as an object that does not verify
    std::int64_t tenant_id = 0;
  };
  for (const auto& [table, kind] : tables) {
    const std::string select = "SELECT tenant_id,item_id,payload_json FROM " + std::string(table);
    const std::string update =
        "UPDATE " + std::string(table) + " SET payload_json=? WHERE tenant_id=? AND item_id=?";
    const std::vector<Row> rows = c.query(select);
    std::vector<Checked> checked(rows.size());
    {
      const auto check_run = [&, kind = kind](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          try {
            const Json& raw = rows[i].at("payload_json");
            const std::string_view text =
                raw.is_string() ? std::string_view(raw.get_ref<const std::string&>()) : std::string_view();
            Json doc = json::parse(text.empty() ? std::string_view("{}") : text);
            if (!doc.is_object()) continue;
            const std::int64_t tenant_id = rows[i].at("tenant_id").get<std::int64_t>();
            if (verify_customer_doc(kind, tenant_id, doc)) continue;
            checked[i].tenant_id = tenant_id;
            checked[i].doc = std::move(doc);
          } catch (const std::exception&) {
            // A row that cannot be read keeps its stored text; it shows as "failed".
          }
        }
      };
      work::Group group;
      work::run_in_runs(group, rows.size(), check_run);
      group.wait();
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!checked[i].doc) continue;
      try {
        const Json signed_doc = sign_customer_doc(kind, checked[i].tenant_id, *checked[i].doc);
        c.execute(update,
                  Json::array({detail::payload(signed_doc), checked[i].tenant_id, rows[i].at("item_id")}));
        ++(kind == kContractKind ? contracts : receipts);
      } catch (const std::exception&) {
        // A row that cannot be re-signed keeps its stored text; it shows as "failed".
      }
    }
  }
  return {contracts, receipts};
}

}  // namespace tavek::store
