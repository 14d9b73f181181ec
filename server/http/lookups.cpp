/*
 * Searches JSON lists of orders and technicians and sorts overview entries. Ids are compared in
 * the text form of store::id_text. A finder that returns an entry gives a pointer into the
 * caller's own list, or null when nothing matches or the value is not an array; the pointer holds
 * only while that list is neither changed nor destroyed.
 */
#include "server/http/lookups.h"

#include <algorithm>
#include <optional>

#include "base/value.h"
#include "server/store/tenant_data.h"

namespace tavek::http {
namespace {

// No key rather than an empty one, so an element without an id cannot match even an empty wanted
// text.
std::optional<std::string> match_key(const Json* id) {
  if (id == nullptr || id->is_null()) return std::nullopt;
  return store::id_text(*id);
}

bool id_is(const Json& element, std::string_view wanted) {
  if (!element.is_object()) return false;
  const std::optional<std::string> key = match_key(value::member(element, "id"));
  return key && *key == wanted;
}

template <typename List>
auto find_by_id(List& list, std::string_view id) -> decltype(&*list.begin()) {
  if (!list.is_array()) return nullptr;
  for (auto& element : list)
    if (id_is(element, id)) return &element;
  return nullptr;
}

// Text form with a blank value read as "".
std::string text_or_empty(const Json* v) { return value::is_blank(v) ? std::string() : value::text_form(v); }

}  // namespace

const Json* find_document_order(const Json& orders, std::string_view order_id) {
  return find_by_id(orders, order_id);
}

Json* find_document_order(Json& orders, std::string_view order_id) { return find_by_id(orders, order_id); }

const Json* find_technician_order(const Json& views, std::string_view order_id) {
  return find_by_id(views, order_id);
}

std::string overview_entry_sort_key(const Json& entry) { return text_or_empty(value::member(entry, "at")); }

// Orders by the text of "at", largest first, so blank entries end up last and equal texts keep
// their order. Keys "a", "", "b" at 0, 1, 2 give the index order 2, 0, 1. The keys are taken
// before any entry is moved, since a moved entry has no "at" left to read.
void sort_overview_entries(std::vector<Json>& entries) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(overview_entry_sort_key(entries[i]), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Json> sorted;
  sorted.reserve(entries.size());
  for (const auto& [key, index] : keys) sorted.push_back(std::move(entries[index]));
  entries = std::move(sorted);
}

void sort_overview_entries(Json& entries) {
  if (!entries.is_array()) return;
  std::vector<Json> list(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  sort_overview_entries(list);
  entries = Json::array();
  for (Json& e : list) entries.push_back(std::move(e));
}

const Json* find_technician_by_number(const Json& techs, std::string_view number) {
  if (!techs.is_array()) return nullptr;
  for (const Json& tech : techs)
    if (tech.is_object() && text_or_empty(value::member(tech, "techNumber")) == number) return &tech;
  return nullptr;
}

std::string find_technician_name(const Json& techs, const Json* tech_id) {
  if (value::is_blank(tech_id)) return "";
  const Json* tech = find_by_id(techs, store::id_text(*tech_id));
  return tech == nullptr ? std::string() : text_or_empty(value::member(*tech, "name"));
}

// A missing or blank status counts as active. An inactive match does not end the search: with two
// entries of id 7, the first "off" and the second without a status, the second is returned.
const Json* find_active_technician(const Json& techs, const Json* to_tech_id) {
  const std::optional<std::string> wanted = match_key(to_tech_id);
  if (!wanted || !techs.is_array()) return nullptr;
  for (const Json& tech : techs) {
    if (!id_is(tech, *wanted)) continue;
    const Json* status = value::member(tech, "status");
    if ((value::is_blank(status) ? std::string("active") : value::text_form(status)) == "active")
      return &tech;
  }
  return nullptr;
}

}  // namespace tavek::http
