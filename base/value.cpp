#include "base/value.h"

namespace tavek::value {

bool is_blank(const Json* v) {
  if (v == nullptr) return true;
  switch (v->type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return true;
    case Json::value_t::boolean:
      return !v->get<bool>();
    case Json::value_t::number_integer:
      return v->get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return v->get<std::uint64_t>() == 0;
    case Json::value_t::number_float:
      return v->get<double>() == 0.0;  // NaN is not blank
    case Json::value_t::string:
      return v->get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return v->empty();
  }
  return false;
}

std::string text_form(const Json* v, NullText null_text) {
  if (v == nullptr || v->is_null()) return null_text == NullText::None ? "None" : "";
  switch (v->type()) {
    case Json::value_t::string:
      return v->get<std::string>();
    case Json::value_t::boolean:
      return v->get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(v->get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v->get<std::uint64_t>());
    case Json::value_t::number_float:
      return json::format_double(v->get<double>());
    default:
      return json::spaced(*v);
  }
}

const Json* member(const Json& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

}  // namespace tavek::value
