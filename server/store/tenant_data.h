#pragma once
// A tenant's business data is one JSON document, read and written whole, and stored normalized: the
// company object in company_profiles, one row per list item in the item tables, the revision in
// tenant_meta and a copy of the whole document (the mirror) in tenant_data. Nothing here commits:
// the caller commits its unit of work, usually together with its audit row.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json_text.h"
#include "server/store/db.h"

namespace tavek::store {

// The initial document of a new tenant.
Json empty_data(std::string_view name, std::string_view phone = "");

// The one text form under which a document id is stored in item_id and matched against it: text
// unchanged, integers in decimal, any other value in the fixed rendering of value::text_form
// (null "None", booleans "True"/"False", doubles in their shortest form, lists and objects as JSON).
std::string id_text(const Json& id);
// id_text of a member, "" when there is none, so that ids written as numbers and as digits meet.
std::string member_id_text(const Json& v, std::string_view name);
// id_text of a value that may be missing (value::member's answer): a missing one reads as null, "None".
std::string id_text_or_none(const Json* id);

namespace detail {
// The stored item text: compact JSON in the item's own member order, non-ASCII as is; anything that
// is not an object is stored as the empty object.
std::string payload(const Json& obj);
}  // namespace detail

// The item key: id_text of obj's "id" when present, else the text form of the fallback (the item's
// 1-based position); a value that is not an object always takes the fallback.
std::string item_id(const Json& obj, std::int64_t fallback);

struct TenantDocument {
  Json data;
  std::int64_t revision = 0;  // 0 before the first write
  std::string updated_at;     // "" before the first write
};

// A look at the items of one list of a document as it loads, for a caller that needs a few members
// of every item of a large list: read(first, items) is called for each run of consecutive items
// (items[0] is the list's item first, technicians not numbered yet) on the shared worker that has
// just parsed them, while they are still in its cache, instead of a walk of the whole list after
// the load. Calls for different runs come from several threads at once and in no fixed order, and
// all are done when the load returns; an exception of one fails the load. read may keep pointers
// to what an item holds (its members and what they hold), which stay valid in the loaded document;
// the item itself moves.
struct ListReader {
  std::string_view list;
  std::function<void(std::size_t first, std::span<Json> items)> read;
};

// Rebuilds the document from the item tables (contracts and receipts in their public form, with
// technician numbers filled in). A tenant with nothing stored gives an empty company, seven empty
// lists, revision 0. Stored JSON that does not parse throws json::ParseError. Each reader is given
// the items of the list it names.
TenantDocument load_normalized_data(Connection& c, std::int64_t tenant_id,
                                    std::span<const ListReader> readers = {});

// Only the "company" member of load_normalized_data (the parsed stored object, an empty object when
// there is none), for callers that need the institution's own data without its records.
Json load_company(Connection& c, std::int64_t tenant_id);

// Only the "contracts" and "customerReceipts" lists of load_normalized_data, in the same public
// form, for callers that need nothing else of a large document.
Json load_customer_documents(Connection& c, std::int64_t tenant_id);

// Only the "techs" list of load_normalized_data, numbered the same way, for callers that look up one
// technician (the technician sign-in) without reading the whole document.
Json load_technicians(Connection& c, std::int64_t tenant_id);

// Only the "assets" and "orders" lists of load_normalized_data, in one object, for callers that
// look at maintenance plans and orders alone (whether preventive work is due), with readers as there.
Json load_assets_and_orders(Connection& c, std::int64_t tenant_id, std::span<const ListReader> readers = {});

struct PersistResult {
  std::int64_t revision = 0;
  std::string stamp;  // the update time just written
};

// Writes data as the tenant's whole document: every item row is deleted and reinserted, contracts
// and receipts signed, the revision set to explicit_revision or the stored one plus 1, the mirror
// replaced. data is changed in place only by the technician numbering. Throws ValueError
// "invalid data" for a value that is not an object; a failed write leaves everything to the
// caller's rollback.
PersistResult persist_normalized_data(Connection& c, std::int64_t tenant_id, Json& data,
                                      std::optional<std::int64_t> explicit_revision = std::nullopt);

// The same write as persist_normalized_data (the next revision) with every stored row the same byte
// for byte, for a document that differs from the stored one in a few items: item rows equal to the
// ones the whole write would make are left as they are, the others updated, inserted or deleted. It
// reads the tenant's stored rows to compare, so it pays off only where few of them change.
PersistResult persist_changed_rows(Connection& c, std::int64_t tenant_id, Json& data);

// Moves documents that older versions kept only in the mirror into the item tables, once per tenant
// (tenants with a tenant_meta row are skipped), writing one audit row per tenant moved. A mirror that
// cannot be used is first kept as a file in the snapshot folder and reported in the error log, then
// the tenant starts from the initial document. Returns the number of tenants moved.
std::int64_t migrate_legacy_tenant_data(Connection& c);

// The revision as stored in tenant_meta, none before the first write.
std::optional<Json> stored_revision_value(Connection& c, std::int64_t tenant_id);

// Row counts of the item tables (events aside), revision, update time and the last server backup.
Json central_stats(Connection& c, std::int64_t tenant_id);

// Hands init_db the legacy document migration and the customer document integrity migration.
// Called once before init_db.
void register_tenant_data_migrations();

}  // namespace tavek::store
