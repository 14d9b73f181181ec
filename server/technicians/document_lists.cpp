/*
 * Finds orders and technicians by comparing the text form of an id, with one shared linear scan
 * behind most of the lookups. Results are pointers into the caller's list, so they last only while
 * that list lives and is not restructured. Nothing is indexed or cached between calls.
 */
#include "server/technicians/document_lists.h"

#include <optional>

#include "base/value.h"
#include "server/store/tenant_data.h"

namespace tavek::technicians {
namespace {

// Keeps "no id" apart from any text, so a missing id cannot match even an empty wanted key.
std::optional<std::string> match_key(const Json* id) {
  if (id == nullptr || id->is_null()) return std::nullopt;
  return store::id_text(*id);
}

bool id_is(const Json& element, std::string_view wanted) {
  if (!element.is_object()) return false;
  const std::optional<std::string> key = match_key(value::member(element, "id"));
  return key && *key == wanted;
}

// The return type follows the list's constness, so one body serves both the read-only and the
// mutable lookup.
template <typename List>
auto find_by_id(List& list, std::string_view id) -> decltype(&*list.begin()) {
  if (!list.is_array()) return nullptr;
  for (auto& element : list)
    if (id_is(element, id)) return &element;
  return nullptr;
}

}  // namespace

const Json* find_document_order(const Json& orders, std::string_view order_id) {
  return find_by_id(orders, order_id);
}

Json* find_document_order(Json& orders, std::string_view order_id) { return find_by_id(orders, order_id); }

const Json* find_technician_order(const Json& views, std::string_view order_id) {
  return find_by_id(views, order_id);
}

const Json* find_technician_by_number(const Json& techs, std::string_view number) {
  if (!techs.is_array()) return nullptr;
  for (const Json& tech : techs)
    if (tech.is_object() && value::text_or_empty(tech, "techNumber") == number) return &tech;
  return nullptr;
}

std::string find_technician_name(const Json& techs, const Json* tech_id) {
  if (value::is_blank(tech_id)) return "";
  const Json* tech = find_by_id(techs, store::id_text(*tech_id));
  return tech == nullptr ? std::string() : value::text_or_empty(*tech, "name");
}

const Json* find_active_technician(const Json& techs, const Json* to_tech_id) {
  const std::optional<std::string> wanted = match_key(to_tech_id);
  if (!wanted || !techs.is_array()) return nullptr;
  for (const Json& tech : techs) {
    // An inactive match does not end the search: with two entries of id 7, the first "stopped" and
    // the second "active", the second is returned.
    if (!id_is(tech, *wanted)) continue;
    const Json* status = value::member(tech, "status");
    if ((value::is_blank(status) ? std::string("active") : value::text_form(status)) == "active")
      return &tech;
  }
  return nullptr;
}

}  // namespace tavek::technicians
