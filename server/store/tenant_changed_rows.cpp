#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/value.h"
#include "base/work_pool.h"
#include "server/store/tenant_data.h"
#include "server/store/tenant_data_detail.h"

namespace tavek::store {

namespace {

using detail::ItemTable;
using detail::SideColumn;

// An item's row as the whole write makes it: the key, the side columns and the stored text.
struct ItemRow {
  std::string key;
  std::vector<std::string> sides;
  std::string text;
};

// The rows of one run of items, up to the first item that could not be made, and its error.
struct ItemRowRun {
  std::vector<ItemRow> rows;
  std::exception_ptr error;
};

ItemRow item_row(const ItemTable& t, std::int64_t tenant_id, const Json& original, std::int64_t position,
                 bool events) {
  Json signed_doc;
  const Json* item = detail::stored_item(t, tenant_id, original, signed_doc);
  ItemRow row;
  row.key = events ? std::to_string(position + 1) : item_id(*item, position + 1);
  row.sides.reserve(t.side.size());
  for (const SideColumn& side : t.side) row.sides.push_back(member_id_text(*item, side.member));
  row.text = detail::payload(*item);
  return row;
}

// A stored row as write_changed_items compares it. Rows whose columns all have the types the
// whole write binds keep their column texts, which then compare exactly as the values do; any other
// row differs from what the write would make and keeps only its key, as read.
struct StoredRow {
  bool typed = false;
  bool seen = false;  // an item of the list has this key
  // Typed rows: sort_index, the side columns and payload_json one after the other in one text (one
  // allocation per row, not one per column), each column ending where ends says.
  std::string texts;
  std::vector<std::uint32_t> ends;
  Json key;  // the key column's value (other rows)

  std::string_view column(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(texts).substr(begin, ends[i] - begin);
  }
};

using StoredRows = std::unordered_map<std::string, StoredRow>;

// The SQL pieces of one table's changed-rows write.
struct ChangedRowsSql {
  const char* key_column;
  std::string columns;      // the key, sort_index and the side columns
  std::string assignments;  // sort_index and the side columns, as the update sets them
  std::string typed;        // whether a row's columns have the types the whole write binds
};

ChangedRowsSql changed_rows_sql(const ItemTable& t, bool events) {
  ChangedRowsSql sql;
  sql.key_column = events ? "seq" : "item_id";
  sql.columns = std::string(sql.key_column) + ",sort_index";
  sql.assignments = "sort_index=?";
  // Values compare across types (3.0 equals 3, a blob its text): the stored types must be the ones
  // the whole write binds too.
  sql.typed = std::string("typeof(") + sql.key_column + ")='" + (events ? "integer" : "text") +
              "' AND typeof(sort_index)='integer' AND typeof(payload_json)='text'";
  for (const SideColumn& s : t.side) {
    sql.columns.append(",").append(s.column);
    sql.assignments.append(",").append(s.column).append("=?");
    sql.typed.append(" AND typeof(").append(s.column).append(")='text'");
  }
  return sql;
}

// The tenant's stored rows of the table by the text of their key.
StoredRows read_stored_rows(Connection& c, std::int64_t tenant_id, const ItemTable& t,
                            const ChangedRowsSql& sql, std::size_t expected) {
  // Columns of the select: the key, sort_index, the side columns, payload_json, the type check.
  const int compared = static_cast<int>(t.side.size()) + 2;
  StoredRows stored;
  stored.reserve(expected);
  Connection::Prepared st = c.prepare("SELECT " + sql.columns + ",payload_json,(" + sql.typed +
                                      ") AS typed FROM " + t.table + " WHERE tenant_id=?");
  st.bind(1, static_cast<std::int64_t>(tenant_id));
  while (st.step()) {
    StoredRow r;
    r.typed = st.text(compared + 1) == "1";
    std::string key;
    if (r.typed) {
      key = std::string(st.text(0));
      r.ends.reserve(static_cast<std::size_t>(compared));
      for (int i = 1; i <= compared; ++i) {
        r.texts.append(st.text(i));
        r.ends.push_back(static_cast<std::uint32_t>(r.texts.size()));
      }
    } else {
      r.key = st.row().at(sql.key_column);
      key = value::text_form(r.key);
    }
    stored.emplace(std::move(key), std::move(r));
  }
  return stored;
}

// Writes the items' rows in list order: a row equal to its stored one stays, one whose key is stored
// is updated, any other inserted. Marks the stored rows an item has.
void write_differing_rows(std::int64_t tenant_id, bool events, std::size_t count,
                          const std::vector<ItemRowRun>& runs, StoredRows& stored,
                          Connection::Prepared& insert, Connection::Prepared& update) {
  std::int64_t position = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // An item that could not be made fails here, after the rows before it, as in insert_items.
    const ItemRowRun& run = runs[i / work::kRunLength];
    if (i % work::kRunLength == run.rows.size()) std::rethrow_exception(run.error);
    const ItemRow& made = run.rows[i % work::kRunLength];
    const std::string& key = made.key;
    const std::vector<std::string>& sides = made.sides;
    const std::string& text = made.text;
    const auto it = stored.find(key);
    const bool first = it != stored.end() && !it->second.seen;
    if (first) {
      StoredRow& r = it->second;
      r.seen = true;
      bool same = r.typed && r.column(0) == std::to_string(position) && r.column(sides.size() + 1) == text;
      for (std::size_t k = 0; same && k < sides.size(); ++k) same = r.column(k + 1) == sides[k];
      if (same) {
        ++position;
        continue;
      }
    }
    Connection::Prepared& st = first ? update : insert;
    int pos = 1;
    // The row's key: first in the insert, last (in its WHERE) in the update.
    const auto bind_key = [&] {
      st.bind(pos++, static_cast<std::int64_t>(tenant_id));
      if (events)
        st.bind(pos++, static_cast<std::int64_t>(position + 1));
      else
        st.bind_view(pos++, key);
    };
    if (&st == &insert) bind_key();
    st.bind(pos++, static_cast<std::int64_t>(position));
    for (const std::string& side : sides) st.bind_view(pos++, side);
    st.bind_view(pos++, text);
    if (&st == &update) bind_key();
    st.step();
    st.reset();
    ++position;
  }
}

// Deletes the stored rows that no item of the list has.
void delete_unseen_rows(Connection& c, std::int64_t tenant_id, const ItemTable& t, const char* key_column,
                        bool events, const StoredRows& stored) {
  Connection::Prepared drop =
      c.prepare(std::string("DELETE FROM ") + t.table + " WHERE tenant_id=? AND " + key_column + "=?");
  for (const auto& [key, row] : stored) {
    if (row.seen) continue;
    drop.bind(1, static_cast<std::int64_t>(tenant_id));
    if (events)
      drop.bind(2, row.typed ? *text::parse_int(key) : row.key.get<std::int64_t>());
    else
      drop.bind_view(2, key);
    drop.step();
    drop.reset();
  }
}

}  // namespace

namespace detail {

void write_changed_items(Connection& c, std::int64_t tenant_id, const ItemTable& t, const Json& items,
                         bool events) {
  const ChangedRowsSql sql = changed_rows_sql(t, events);
  // Each item's row (signing contracts and receipts, writing every item's text) is most of the
  // work: runs of items are made on the shared workers while the stored rows are read.
  std::vector<ItemRowRun> runs(work::run_count(items.size()));
  const auto make_run = [&](std::size_t begin, std::size_t end) {
    ItemRowRun& run = runs[begin / work::kRunLength];
    run.rows.reserve(end - begin);
    for (std::size_t i = begin; i < end && !run.error; ++i) {
      try {
        run.rows.push_back(item_row(t, tenant_id, items[i], static_cast<std::int64_t>(i), events));
      } catch (...) {
        run.error = std::current_exception();
      }
    }
  };
  work::Group group;  // after runs: its end waits for the jobs before the runs go
  work::run_in_runs(group, items.size(), make_run);
  StoredRows stored = read_stored_rows(c, tenant_id, t, sql, items.size());
  Connection::Prepared insert = c.prepare(insert_sql(t, sql.key_column));
  Connection::Prepared update = c.prepare(std::string("UPDATE ") + t.table + " SET " + sql.assignments +
                                          ",payload_json=? WHERE tenant_id=? AND " + sql.key_column + "=?");
  group.wait();
  write_differing_rows(tenant_id, events, items.size(), runs, stored, insert, update);
  delete_unseen_rows(c, tenant_id, t, sql.key_column, events, stored);
}

}  // namespace detail

}  // namespace tavek::store
