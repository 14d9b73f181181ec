#include "server/store/tenant_data.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "base/value.h"
#include "base/work_pool.h"
#include "server/config.h"
#include "server/dates.h"
#include "server/security/codes.h"
#include "server/store/audit.h"
#include "server/store/customer_docs.h"
#include "server/store/migrations.h"
#include "server/store/startup_safety.h"

namespace tavek::store {

namespace {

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

const std::vector<ItemTable>& item_tables() {
  static const std::vector<ItemTable> tables = {
      {"clients", "clients", {{"name", "name"}, {"phone", "phone"}}, {}},
      {"techs", "techs", {{"name", "name"}, {"status", "status"}}, {}},
      {"assets", "assets", {{"code", "code"}, {"client_id", "clientId"}}, {}},
      {"orders",
       "orders",
       {{"client_id", "clientId"},
        {"tech_id", "techId"},
        {"asset_id", "assetId"},
        {"status", "status"},
        {"due_at", "date"}},
       {}},
      {"contracts",
       "contracts",
       {{"client_id", "clientId"}, {"status", "status"}, {"next_date", "next"}},
       kContractKind},
      {"customerReceipts",
       "customer_receipts",
       {{"client_id", "clientId"}, {"contract_id", "contractId"}, {"paid_at", "paidAt"}},
       kReceiptKind},
  };
  return tables;
}

const ItemTable kEvents{"events", "events", {{"at", "at"}, {"text", "text"}}, {}};

std::string insert_sql(const ItemTable& t, const char* key_column) {
  std::string sql = std::string("INSERT INTO ") + t.table + "(tenant_id," + key_column + ",sort_index";
  std::string marks = "?,?,?";
  for (const SideColumn& s : t.side) {
    sql.append(",").append(s.column);
    marks.append(",?");
  }
  return sql + ",payload_json) VALUES(" + marks + ",?)";
}

// The item as it is stored: contracts and receipts signed (into signed_doc), other items as given,
// which must be objects.
const Json* stored_item(const ItemTable& t, std::int64_t tenant_id, const Json& original, Json& signed_doc) {
  if (!t.kind.empty()) {
    signed_doc = sign_customer_doc(t.kind, tenant_id, original);
    return &signed_doc;
  }
  if (!original.is_object())
    throw std::invalid_argument(std::string("an item of ") + t.list + " is not an object");
  return &original;
}

// Inserts one list with one kept statement; the caller's transaction is already open.
void insert_items(Connection& c, std::int64_t tenant_id, const ItemTable& t, const Json& items, bool events) {
  Connection::Prepared st = c.prepare(insert_sql(t, events ? "seq" : "item_id"));
  const int first_side = 4;
  std::vector<std::string> sides(t.side.size());
  std::int64_t position = 0;
  for (const Json& original : items) {
    Json signed_doc;
    const Json* item = stored_item(t, tenant_id, original, signed_doc);
    const std::string key = events ? std::string() : item_id(*item, position + 1);
    const std::string text = detail::payload(*item);
    st.bind(1, static_cast<std::int64_t>(tenant_id));
    if (events)
      st.bind(2, static_cast<std::int64_t>(position + 1));
    else
      st.bind_view(2, key);
    st.bind(3, static_cast<std::int64_t>(position));
    for (std::size_t i = 0; i < t.side.size(); ++i) {
      sides[i] = member_id_text(*item, t.side[i].member);
      st.bind_view(first_side + static_cast<int>(i), sides[i]);
    }
    st.bind_view(first_side + static_cast<int>(t.side.size()), text);
    st.step();
    st.reset();
    ++position;
  }
}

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
  const Json* item = stored_item(t, tenant_id, original, signed_doc);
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

// Writes one list as insert_items after a delete of the tenant's rows would leave it, touching only
// the rows that differ: a row equal to the one insert_items would write stays, a different one is
// updated in place, a new one inserted, a stored one the list no longer has deleted. The items are
// checked and signed in the same order as insert_items does, so a bad item fails the same way, and
// an item id given twice is inserted twice, failing on the key as insert_items does.
void write_changed_items(Connection& c, std::int64_t tenant_id, const ItemTable& t, const Json& items,
                         bool events) {
  const char* key_column = events ? "seq" : "item_id";
  std::string columns = std::string(key_column) + ",sort_index";
  std::string assignments = "sort_index=?";
  // Values compare across types (3.0 equals 3, a blob its text): the stored types must be the ones
  // the whole write binds too.
  std::string typed = std::string("typeof(") + key_column + ")='" + (events ? "integer" : "text") +
                      "' AND typeof(sort_index)='integer' AND typeof(payload_json)='text'";
  for (const SideColumn& s : t.side) {
    columns.append(",").append(s.column);
    assignments.append(",").append(s.column).append("=?");
    typed.append(" AND typeof(").append(s.column).append(")='text'");
  }
  // Each item's row (signing contracts and receipts, writing every item's text) is most of the
  // work: runs of items are made on the shared workers while the stored rows are read.
  std::vector<ItemRowRun> runs((items.size() + work::kRunLength - 1) / work::kRunLength);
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
  // Columns of the select: the key, sort_index, the side columns, payload_json, the type check.
  const int compared = static_cast<int>(t.side.size()) + 2;
  std::unordered_map<std::string, StoredRow> stored;
  stored.reserve(items.size());
  {
    Connection::Prepared st = c.prepare("SELECT " + columns + ",payload_json,(" + typed + ") AS typed FROM " +
                                        t.table + " WHERE tenant_id=?");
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
        r.key = st.row().at(key_column);
        key = value::text_form(r.key);
      }
      stored.emplace(std::move(key), std::move(r));
    }
  }
  Connection::Prepared insert = c.prepare(insert_sql(t, key_column));
  Connection::Prepared update = c.prepare(std::string("UPDATE ") + t.table + " SET " + assignments +
                                          ",payload_json=? WHERE tenant_id=? AND " + key_column + "=?");
  group.wait();
  std::int64_t position = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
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
    if (&st == &insert) {
      st.bind(pos++, static_cast<std::int64_t>(tenant_id));
      if (events)
        st.bind(pos++, static_cast<std::int64_t>(position + 1));
      else
        st.bind_view(pos++, key);
    }
    st.bind(pos++, static_cast<std::int64_t>(position));
    for (const std::string& side : sides) st.bind_view(pos++, side);
    st.bind_view(pos++, text);
    if (&st == &update) {
      st.bind(pos++, static_cast<std::int64_t>(tenant_id));
      if (events)
        st.bind(pos++, static_cast<std::int64_t>(position + 1));
      else
        st.bind_view(pos++, key);
    }
    st.step();
    st.reset();
    ++position;
  }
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

// One table to read: its name, order and customer document kind.
struct TableRead {
  const char* table;
  const char* order;
  std::string_view kind;
};

// A run of stored texts of one table, one after the other in one buffer, and, once parsed, their
// items.
struct RowRun {
  std::size_t table;
  std::string texts;
  std::vector<std::size_t> ends;  // where each text ends in texts
  std::vector<Json> items;
};

// Items of several tables in stored order, parsed, contracts and receipts in their public form. The
// texts are read on the caller's connection, and each run of them is parsed and checked (most of a
// large document's load) on the shared workers while the next rows are read.
std::vector<Json> read_tables(Connection& c, std::int64_t tenant_id, const std::vector<TableRead>& reads) {
  std::deque<RowRun> runs;  // a deque: runs keep their place while jobs fill them
  work::Group group;        // after runs: its end waits for the jobs before the runs go
  const auto hand_in = [&](RowRun& run) {
    group.run([&run, kind = reads[run.table].kind, tenant_id] {
      run.items.reserve(run.ends.size());
      std::size_t begin = 0;
      for (const std::size_t end : run.ends) {
        Json item = json::parse(std::string_view(run.texts).substr(begin, end - begin));
        begin = end;
        run.items.push_back(kind.empty() ? std::move(item)
                                         : customer_doc_public(kind, tenant_id, std::move(item)));
      }
      std::string().swap(run.texts);
    });
  };
  for (std::size_t t = 0; t < reads.size(); ++t) {
    Connection::Prepared st = c.prepare(std::string("SELECT payload_json FROM ") + reads[t].table +
                                        " WHERE tenant_id=? ORDER BY " + reads[t].order);
    st.bind(1, static_cast<std::int64_t>(tenant_id));
    RowRun* open = nullptr;
    while (st.step()) {
      if (open == nullptr) {
        open = &runs.emplace_back(RowRun{t, {}, {}, {}});
        open->ends.reserve(work::kRunLength);
      }
      open->texts.append(st.text(0));
      open->ends.push_back(open->texts.size());
      if (open->ends.size() == work::kRunLength) {
        hand_in(*open);
        open = nullptr;
      }
    }
    if (open != nullptr) hand_in(*open);
  }
  group.wait();

  std::vector<std::size_t> counts(reads.size(), 0);
  for (const RowRun& run : runs) counts[run.table] += run.items.size();
  std::vector<Json::array_t> lists(reads.size());
  for (std::size_t t = 0; t < reads.size(); ++t) lists[t].reserve(counts[t]);
  for (RowRun& run : runs)
    for (Json& item : run.items) lists[run.table].push_back(std::move(item));
  std::vector<Json> out;
  out.reserve(reads.size());
  for (Json::array_t& items : lists) out.emplace_back(std::move(items));
  return out;
}

TableRead item_read(const ItemTable& t) { return {t.table, "sort_index,item_id", t.kind}; }

std::string local_stamp_for_file() {
  const std::tm tm = clock::local_tm(clock::now());
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// The stored mirror is the only copy a legacy tenant has: before it gives way to the initial
// document its text is kept beside the pre-upgrade snapshots. Failing to keep it stops the start
// rather than losing the data.
void keep_unusable_legacy_text(std::int64_t tenant_id, const std::string& raw, const char* reason) {
  const std::filesystem::path file =
      server::config().QA_SNAPSHOT_DIR /
      ("legacy_tenant_" + std::to_string(tenant_id) + "_" + local_stamp_for_file() + ".json");
  std::filesystem::create_directories(file.parent_path());
  files::atomic_write(file, raw, files::kOwnerOnly);
  detail::append_startup_error("Legacy tenant data of tenant " + std::to_string(tenant_id) + " " + reason +
                               "; its text was kept in " + file.string() +
                               " and the tenant starts from the initial document");
}

}  // namespace

Json empty_data(std::string_view name, std::string_view phone) {
  Json company = Json::object();
  company["name"] = std::string(name);
  company["phone"] = std::string(phone);
  company["city"] = "";
  company["type"] = "";
  company["notes"] = "";
  Json event = Json::object();
  event["at"] = server::now_iso();
  event["text"] = "تم إنشاء حساب المؤسسة في قاعدة تافك برو المحلية المحمية";
  Json data = Json::object();
  data["company"] = std::move(company);
  for (const char* list : {"clients", "techs", "assets", "orders", "contracts", "customerReceipts"})
    data[list] = Json::array();
  data["events"] = Json::array({std::move(event)});
  return data;
}

std::string id_text(const Json& id) { return value::text_form(id, value::NullText::None); }

std::string member_id_text(const Json& v, std::string_view name) {
  const Json* m = value::member(v, name);
  return m == nullptr ? std::string() : id_text(*m);
}

namespace detail {

std::string payload(const Json& obj) {
  // Not a conditional expression: that would copy the whole item before writing it.
  if (obj.is_object()) return json::compact(obj);
  return "{}";
}

}  // namespace detail

std::string item_id(const Json& obj, std::int64_t fallback) {
  const Json* id = value::member(obj, "id");
  return id != nullptr ? id_text(*id) : std::to_string(fallback);
}

Json load_company(Connection& c, std::int64_t tenant_id) {
  if (const auto row = c.query_one("SELECT payload_json FROM company_profiles WHERE tenant_id=?",
                                   Json::array({tenant_id}))) {
    return json::parse(value::text_form(row->at("payload_json")));
  }
  return Json::object();
}

TenantDocument load_normalized_data(Connection& c, std::int64_t tenant_id) {
  TenantDocument out;
  Json data = Json::object();
  // Room for every member first: growing the object would copy the lists already in it.
  data.get_ref<Json::object_t&>().reserve(item_tables().size() + 2);
  data["company"] = load_company(c, tenant_id);
  std::vector<TableRead> reads;
  for (const ItemTable& t : item_tables()) reads.push_back(item_read(t));
  reads.push_back({kEvents.table, "sort_index,seq", {}});
  std::vector<Json> lists = read_tables(c, tenant_id, reads);
  for (std::size_t i = 0; i < item_tables().size(); ++i) data[item_tables()[i].list] = std::move(lists[i]);
  data[kEvents.list] = std::move(lists.back());
  security::ensure_technician_numbers(data);
  out.data = std::move(data);

  if (const auto meta = c.query_one("SELECT revision,updated_at FROM tenant_meta WHERE tenant_id=?",
                                    Json::array({tenant_id}))) {
    const Json& rev = meta->at("revision");
    out.revision = rev.is_number_integer() ? rev.get<std::int64_t>() : 0;
    out.updated_at = value::text_form(meta->at("updated_at"));
  }
  return out;
}

Json load_customer_documents(Connection& c, std::int64_t tenant_id) {
  Json data = Json::object();
  data.get_ref<Json::object_t&>().reserve(2);
  std::vector<TableRead> reads;
  std::vector<const char*> names;
  for (const ItemTable& t : item_tables())
    if (!t.kind.empty()) {
      reads.push_back(item_read(t));
      names.push_back(t.list);
    }
  std::vector<Json> lists = read_tables(c, tenant_id, reads);
  for (std::size_t i = 0; i < names.size(); ++i) data[names[i]] = std::move(lists[i]);
  return data;
}

Json load_assets_and_orders(Connection& c, std::int64_t tenant_id) {
  const std::vector<TableRead> reads{{"assets", "sort_index,item_id", {}},
                                     {"orders", "sort_index,item_id", {}}};
  std::vector<Json> lists = read_tables(c, tenant_id, reads);
  Json data = Json::object();
  data["assets"] = std::move(lists[0]);
  data["orders"] = std::move(lists[1]);
  return data;
}

Json load_technicians(Connection& c, std::int64_t tenant_id) {
  Json data = Json::object();
  const std::vector<TableRead> reads{{"techs", "sort_index,item_id", {}}};
  data["techs"] = std::move(read_tables(c, tenant_id, reads).front());
  security::ensure_technician_numbers(data);
  return std::move(data["techs"]);
}

namespace {

PersistResult persist(Connection& c, std::int64_t tenant_id, Json& data,
                      std::optional<std::int64_t> explicit_revision, bool changed_rows_only) {
  if (!data.is_object()) throw ValueError("invalid data");
  security::ensure_technician_numbers(data);
  PersistResult result;
  result.stamp = server::now_iso();
  // The mirror's text depends on data alone, which nothing below changes, and it is as large as
  // the whole document: a worker writes it while the rows are written here, unless the document is
  // too small to be worth waking one.
  std::string mirror;
  const auto write_mirror = [&mirror, &data] {
    mirror = json::write(data, {json::Style::Spaced, false, true});
  };
  std::size_t items = 0;
  for (const auto& [name, member] : data.items())
    if (member.is_array()) items += member.size();
  const bool mirror_on_worker = items > work::kRunLength;
  work::Group mirror_job;  // after mirror: its end waits for the job before mirror goes
  if (mirror_on_worker) mirror_job.run(write_mirror);

  const Json* company = value::member(data, "company");
  c.execute(
      "INSERT INTO company_profiles(tenant_id,payload_json) VALUES(?,?) "
      "ON CONFLICT(tenant_id) DO UPDATE SET payload_json=excluded.payload_json",
      Json::array({tenant_id, detail::payload(company != nullptr ? *company : Json::object())}));

  if (changed_rows_only) {
    for (const ItemTable& t : item_tables())
      write_changed_items(c, tenant_id, t, value::list_or_empty(data, t.list), false);
    write_changed_items(c, tenant_id, kEvents, value::list_or_empty(data, kEvents.list), true);
  } else {
    for (const ItemTable& t : item_tables())
      c.execute(std::string("DELETE FROM ") + t.table + " WHERE tenant_id=?", Json::array({tenant_id}));
    c.execute("DELETE FROM events WHERE tenant_id=?", Json::array({tenant_id}));

    for (const ItemTable& t : item_tables())
      insert_items(c, tenant_id, t, value::list_or_empty(data, t.list), false);
    insert_items(c, tenant_id, kEvents, value::list_or_empty(data, kEvents.list), true);
  }

  if (explicit_revision) {
    result.revision = *explicit_revision;
  } else {
    const auto meta =
        c.query_one("SELECT revision FROM tenant_meta WHERE tenant_id=?", Json::array({tenant_id}));
    const Json* rev = meta ? &meta->at("revision") : nullptr;
    result.revision = (rev != nullptr && rev->is_number_integer() ? rev->get<std::int64_t>() : 0) + 1;
  }
  c.execute(
      "INSERT INTO tenant_meta(tenant_id,revision,updated_at) VALUES(?,?,?) "
      "ON CONFLICT(tenant_id) DO UPDATE SET revision=excluded.revision,updated_at=excluded.updated_at",
      Json::array({tenant_id, result.revision, result.stamp}));
  // The mirror's text took its room at once instead of growing by doubling onto fresh memory, and
  // is bound where it lies rather than copied into a parameter list and again into SQLite.
  if (mirror_on_worker)
    mirror_job.wait();
  else
    write_mirror();
  Connection::Prepared st = c.prepare(
      "INSERT INTO tenant_data(tenant_id,data_json,updated_at) VALUES(?,?,?) "
      "ON CONFLICT(tenant_id) DO UPDATE SET data_json=excluded.data_json,updated_at=excluded.updated_at");
  st.bind(1, static_cast<std::int64_t>(tenant_id));
  st.bind_view(2, mirror);
  st.bind_view(3, result.stamp);
  st.step();
  return result;
}

}  // namespace

PersistResult persist_normalized_data(Connection& c, std::int64_t tenant_id, Json& data,
                                      std::optional<std::int64_t> explicit_revision) {
  return persist(c, tenant_id, data, explicit_revision, false);
}

PersistResult persist_changed_rows(Connection& c, std::int64_t tenant_id, Json& data) {
  return persist(c, tenant_id, data, std::nullopt, true);
}

std::int64_t migrate_legacy_tenant_data(Connection& c) {
  std::int64_t moved = 0;
  for (const Row& tenant : c.query("SELECT id,name,phone FROM tenants ORDER BY id")) {
    const std::int64_t tenant_id = tenant.at("id").get<std::int64_t>();
    if (c.query_one("SELECT 1 FROM tenant_meta WHERE tenant_id=?", Json::array({tenant_id}))) continue;
    Json doc;
    if (const auto row =
            c.query_one("SELECT data_json FROM tenant_data WHERE tenant_id=?", Json::array({tenant_id}))) {
      const std::string raw = value::text_form(row->at("data_json"));
      if (auto parsed = json::try_parse(raw); parsed && parsed->is_object()) {
        doc = std::move(*parsed);
      } else {
        keep_unusable_legacy_text(tenant_id, raw, parsed ? "is not a JSON object" : "does not parse");
      }
    }
    if (doc.is_null()) {
      doc = empty_data(value::text_form(tenant.at("name")), value::text_form(tenant.at("phone")));
    }
    persist_normalized_data(c, tenant_id, doc, 1);
    audit(c, tenant_id, "system", "central_migration",
          "تم نقل بيانات المؤسسة إلى الجداول المركزية المعزولة v0.9.2");
    ++moved;
  }
  return moved;
}

std::optional<Json> stored_revision_value(Connection& c, std::int64_t tenant_id) {
  const auto meta =
      c.query_one("SELECT revision FROM tenant_meta WHERE tenant_id=?", Json::array({tenant_id}));
  if (!meta) return std::nullopt;
  return meta->at("revision");
}

Json central_stats(Connection& c, std::int64_t tenant_id) {
  Json stats = Json::object();
  const Json params = Json::array({tenant_id});
  for (const ItemTable& t : item_tables()) {
    const auto row =
        c.query_one(std::string("SELECT COUNT(*) AS n FROM ") + t.table + " WHERE tenant_id=?", params);
    stats[t.list] = row ? row->at("n") : Json(0);
  }
  const auto meta = c.query_one("SELECT revision,updated_at FROM tenant_meta WHERE tenant_id=?", params);
  stats["revision"] = meta && meta->at("revision").is_number_integer() ? meta->at("revision") : Json(0);
  stats["updatedAt"] = meta ? value::text_form(meta->at("updated_at")) : std::string();
  const auto backup =
      c.query_one("SELECT created_at FROM server_backups WHERE tenant_id=? ORDER BY id DESC LIMIT 1", params);
  stats["lastBackup"] = backup ? value::text_form(backup->at("created_at")) : std::string();
  return stats;
}

void register_tenant_data_migrations() {
  MigrationHooks& hooks = migration_hooks();
  hooks.migrate_legacy_tenant_data = [](Connection& c) { migrate_legacy_tenant_data(c); };
  hooks.migrate_customer_document_integrity = [](Connection& c) {
    return migrate_customer_document_integrity(c);
  };
}

}  // namespace tavek::store
