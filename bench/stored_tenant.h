#pragma once
// The rows the store writes for the benchmark tenant, read back once so that a plain-SQLite
// reference can write the very same rows (keys, side columns, payload texts, mirror) without making
// them.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "server/store/db.h"

namespace tavek::bench {

// The rows of one item table exactly as the store wrote them.
struct TableRows {
  std::string table;
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> text_columns;  // per row, every column but tenant_id
  std::vector<std::int64_t> sort_index;
};

struct StoredTenant {
  std::vector<TableRows> rows;
  std::string company_text;
  std::string mirror_text;
};

// Reads tenant 1's stored rows.
inline StoredTenant read_stored_tenant(store::Connection& c) {
  StoredTenant out;
  const char* tables[] = {"clients", "techs", "assets", "orders", "contracts", "customer_receipts", "events"};
  for (const char* table : tables) {
    TableRows t;
    t.table = table;
    for (const store::Row& r : c.query(std::string("PRAGMA table_info(") + table + ")")) {
      const std::string name = r.at("name");
      if (name != "tenant_id" && name != "sort_index") t.columns.push_back(name);
    }
    for (const store::Row& r :
         c.query(std::string("SELECT * FROM ") + table + " WHERE tenant_id=1 ORDER BY sort_index")) {
      std::vector<std::string> values;
      for (const std::string& col : t.columns) {
        const Json& v = r.at(col);
        values.push_back(v.is_string() ? v.get<std::string>() : std::to_string(v.get<std::int64_t>()));
      }
      t.text_columns.push_back(std::move(values));
      t.sort_index.push_back(r.at("sort_index").get<std::int64_t>());
    }
    out.rows.push_back(std::move(t));
  }
  out.company_text =
      c.query_one("SELECT payload_json FROM company_profiles WHERE tenant_id=1")->at("payload_json");
  out.mirror_text = c.query_one("SELECT data_json FROM tenant_data WHERE tenant_id=1")->at("data_json");
  return out;
}

// Replaces tenant 1's item rows by the ready-made ones, inside the caller's transaction.
inline void write_item_rows(SQLite::Database& db, const std::vector<TableRows>& rows) {
  for (const TableRows& t : rows) db.exec("DELETE FROM " + t.table + " WHERE tenant_id=1");
  for (const TableRows& t : rows) {
    std::string sql = "INSERT INTO " + t.table + "(tenant_id,sort_index";
    std::string marks = "1,?";
    for (const std::string& col : t.columns) {
      sql += "," + col;
      marks += ",?";
    }
    SQLite::Statement insert(db, sql + ") VALUES(" + marks + ")");
    for (std::size_t i = 0; i < t.text_columns.size(); ++i) {
      insert.bind(1, t.sort_index[i]);
      for (std::size_t k = 0; k < t.columns.size(); ++k)
        insert.bindNoCopy(static_cast<int>(k) + 2, t.text_columns[i][k]);
      insert.exec();
      insert.reset();
    }
  }
}

}  // namespace tavek::bench
