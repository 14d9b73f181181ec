#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/value.h"
#include "base/work_pool.h"
#include "server/dates.h"
#include "server/security/codes.h"
#include "server/store/tenant_data.h"
#include "server/store/tenant_data_detail.h"

namespace tavek::store {

namespace {

using detail::item_tables;
using detail::ItemTable;
using detail::kEvents;

// Inserts one list with one kept statement; the caller's transaction is already open.
void insert_items(Connection& c, std::int64_t tenant_id, const ItemTable& t, const Json& items, bool events) {
  Connection::Prepared st = c.prepare(detail::insert_sql(t, events ? "seq" : "item_id"));
  const int first_side = 4;
  std::vector<std::string> sides(t.side.size());
  std::int64_t position = 0;
  for (const Json& original : items) {
    Json signed_doc;
    const Json* item = detail::stored_item(t, tenant_id, original, signed_doc);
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
      detail::write_changed_items(c, tenant_id, t, value::list_or_empty(data, t.list), false);
    detail::write_changed_items(c, tenant_id, kEvents, value::list_or_empty(data, kEvents.list), true);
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

}  // namespace tavek::store
