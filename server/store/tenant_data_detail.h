#pragma once
// Private to the store: the item tables and what the tenant document's files share. tenant_data.cpp
// holds the tables, ids and counts, tenant_load.cpp the load, tenant_write.cpp the whole write,
// tenant_changed_rows.cpp the changed-rows write and tenant_legacy.cpp the legacy migration.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"
#include "server/store/db.h"

namespace tavek::store::detail {

struct SideColumn {
  const char* column;
  const char* member;
};

// One document list and the item table that holds it. The names are fixed here; nothing from a
// document ever reaches SQL text.
struct ItemTable {
  const char* list;
  const char* table;
  std::vector<SideColumn> side;
  std::string_view kind;  // customer document kind, empty for plain lists
};

const std::vector<ItemTable>& item_tables();
extern const ItemTable kEvents;

std::string insert_sql(const ItemTable& t, const char* key_column);

// The item as it is stored: contracts and receipts signed (into signed_doc), other items as given,
// which must be objects.
const Json* stored_item(const ItemTable& t, std::int64_t tenant_id, const Json& original, Json& signed_doc);

// Writes one list as insert_items after a delete of the tenant's rows would leave it, touching only
// the rows that differ: a row equal to the one insert_items would write stays, a different one is
// updated in place, a new one inserted, a stored one the list no longer has deleted. The items are
// checked and signed in the same order as insert_items does, so a bad item fails the same way, and
// an item id given twice is inserted twice, failing on the key as insert_items does.
void write_changed_items(Connection& c, std::int64_t tenant_id, const ItemTable& t, const Json& items,
                         bool events);

}  // namespace tavek::store::detail
