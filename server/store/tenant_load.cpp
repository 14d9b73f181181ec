#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/value.h"
#include "base/work_pool.h"
#include "server/security/codes.h"
#include "server/store/customer_docs.h"
#include "server/store/tenant_data.h"
#include "server/store/tenant_data_detail.h"

namespace tavek::store {

namespace {

using detail::item_tables;
using detail::ItemTable;
using detail::kEvents;

// One table to read: its list, name, order, customer document kind and the caller's reader of the list.
struct TableRead {
  const char* list;
  const char* table;
  const char* order;
  std::string_view kind;
  const ListReader* reader = nullptr;
};

// A run of stored texts of one table, one after the other in one buffer, and, once parsed, their
// items.
struct RowRun {
  std::size_t table;
  std::size_t first;  // the list index of its first item
  std::string texts;
  std::vector<std::size_t> ends;  // where each text ends in texts
  std::vector<Json> items;
};

// Gives each table to read the reader of its list.
void attach(std::vector<TableRead>& reads, std::span<const ListReader> readers) {
  for (const ListReader& r : readers)
    for (TableRead& read : reads)
      if (r.list == read.list) read.reader = &r;
}

// Items of several tables in stored order, parsed, contracts and receipts in their public form. The
// texts are read on the caller's connection, and each run of them is parsed and checked (most of a
// large document's load) on the shared workers while the next rows are read.
std::vector<Json> read_tables(Connection& c, std::int64_t tenant_id, const std::vector<TableRead>& reads) {
  std::deque<RowRun> runs;  // a deque: runs keep their place while jobs fill them
  work::Group group;        // after runs: its end waits for the jobs before the runs go
  const auto hand_in = [&](RowRun& run) {
    group.run([&run, kind = reads[run.table].kind, reader = reads[run.table].reader, tenant_id] {
      run.items.reserve(run.ends.size());
      std::size_t begin = 0;
      for (const std::size_t end : run.ends) {
        Json item = json::parse(std::string_view(run.texts).substr(begin, end - begin));
        begin = end;
        run.items.push_back(kind.empty() ? std::move(item)
                                         : customer_doc_public(kind, tenant_id, std::move(item)));
      }
      std::string().swap(run.texts);
      if (reader != nullptr) reader->read(run.first, run.items);
    });
  };
  for (std::size_t t = 0; t < reads.size(); ++t) {
    Connection::Prepared st = c.prepare(std::string("SELECT payload_json FROM ") + reads[t].table +
                                        " WHERE tenant_id=? ORDER BY " + reads[t].order);
    st.bind(1, static_cast<std::int64_t>(tenant_id));
    RowRun* open = nullptr;
    std::size_t count = 0;
    while (st.step()) {
      if (open == nullptr) {
        open = &runs.emplace_back(RowRun{t, count, {}, {}, {}});
        open->ends.reserve(work::kRunLength);
      }
      ++count;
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

TableRead item_read(const ItemTable& t) { return {t.list, t.table, "sort_index,item_id", t.kind}; }

}  // namespace

Json load_company(Connection& c, std::int64_t tenant_id) {
  if (const auto row = c.query_one("SELECT payload_json FROM company_profiles WHERE tenant_id=?",
                                   Json::array({tenant_id}))) {
    return json::parse(value::text_form(row->at("payload_json")));
  }
  return Json::object();
}

TenantDocument load_normalized_data(Connection& c, std::int64_t tenant_id,
                                    std::span<const ListReader> readers) {
  TenantDocument out;
  Json data = Json::object();
  // Room for every member first: growing the object would copy the lists already in it.
  data.get_ref<Json::object_t&>().reserve(item_tables().size() + 2);
  data["company"] = load_company(c, tenant_id);
  std::vector<TableRead> reads;
  for (const ItemTable& t : item_tables()) reads.push_back(item_read(t));
  reads.push_back({kEvents.list, kEvents.table, "sort_index,seq", {}});
  attach(reads, readers);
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

Json load_assets_and_orders(Connection& c, std::int64_t tenant_id, std::span<const ListReader> readers) {
  std::vector<TableRead> reads{{"assets", "assets", "sort_index,item_id", {}},
                               {"orders", "orders", "sort_index,item_id", {}}};
  attach(reads, readers);
  std::vector<Json> lists = read_tables(c, tenant_id, reads);
  Json data = Json::object();
  data["assets"] = std::move(lists[0]);
  data["orders"] = std::move(lists[1]);
  return data;
}

Json load_technicians(Connection& c, std::int64_t tenant_id) {
  Json data = Json::object();
  const std::vector<TableRead> reads{{"techs", "techs", "sort_index,item_id", {}}};
  data["techs"] = std::move(read_tables(c, tenant_id, reads).front());
  security::ensure_technician_numbers(data);
  return std::move(data["techs"]);
}

}  // namespace tavek::store
