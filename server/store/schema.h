#pragma once
// The whole schema of the system: three creation scripts and the columns that later versions added
// to existing tables. Scripts only create what is missing, and the column passes append what a table
// lacks, so a new database and one written by an earlier version end with the same columns.
#include <string_view>
#include <vector>

#include "server/store/db.h"

namespace tavek::store {

// The storage layout as the health report, the owner's overview and the save replies name it.
inline constexpr const char* kStorageName = "normalized-multitenant";

// Tenants, their data document, item tables, audit, backups, technician and settings tables.
extern const std::string_view kSchemaScript1;
// The sandbox security profile, the invoice chain and the e-invoices with their delete guard.
extern const std::string_view kSchemaScript2;
// The previous-invoice hash that a chain's first invoice cites; the migrations give it to a stored
// chain that has none.
inline constexpr const char* ZATCA_INITIAL_PIH =
    "NWZlY2ViNjZmZmM4NmYzOGQ5NTI3ODZjNmQ2OTZjNzljMmRiYzIzOWRkNGU5MWI0NjcyOWQ3M2EyN2ZiNTdlOQ==";
// The production profile and its chain.
extern const std::string_view kSchemaScript3;

struct PassColumn {
  std::string_view name;
  std::string_view declaration;
};

// Columns that a table must have, in the order in which a missing one is appended.
const std::vector<PassColumn>& pass_columns(std::string_view table);

// Appends the table's missing pass columns; the existing columns are read once, before any change.
void add_missing_columns(Connection& c, std::string_view table);

// Creation scripts and column passes in their fixed order. Runs no transaction of its own, so every
// table, index, trigger and column takes effect as it is created.
void create_schema(Connection& c);

}  // namespace tavek::store
