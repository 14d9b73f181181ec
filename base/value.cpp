#include "base/value.h"

#include <cmath>
#include <limits>
#include <utility>

#include "base/text.h"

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

std::optional<std::int64_t> whole_number(const Json* v, bool saturate) {
  using Limits = std::numeric_limits<std::int64_t>;
  if (v == nullptr) return std::nullopt;
  const auto limit = [saturate](bool negative) -> std::optional<std::int64_t> {
    if (!saturate) return std::nullopt;
    return negative ? Limits::min() : Limits::max();
  };
  switch (v->type()) {
    case Json::value_t::boolean:
      return v->get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return v->get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const std::uint64_t u = v->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(Limits::max())) return limit(false);
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      const double d = std::trunc(v->get<double>());
      if (!std::isfinite(d)) return std::nullopt;
      // 2^63 is exact as a double; everything from there on does not fit.
      if (d >= 9223372036854775808.0) return limit(false);
      if (d < -9223372036854775808.0) return limit(true);
      return static_cast<std::int64_t>(d);
    }
    case Json::value_t::string: {
      const std::string& s = v->get_ref<const std::string&>();
      if (auto n = text::parse_int(s)) return n;
      if (!saturate) return std::nullopt;
      // Only a well-formed number that is too long saturates; anything else stays unreadable.
      const std::string t = text::trim(s);
      std::string_view digits = t;
      const bool negative = !digits.empty() && digits.front() == '-';
      if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
      if (digits.empty()) return std::nullopt;
      for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
      return limit(negative);
    }
    default:
      return std::nullopt;
  }
}

const Json* member(const Json& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

void set_member(Json& v, std::string_view name, Json item) {
  Json::object_t& members = v.get_ref<Json::object_t&>();
  for (auto& [key, existing] : members)
    if (key == name) {
      existing = std::move(item);
      return;
    }
  if (members.size() == members.capacity()) {
    Json::object_t grown;
    grown.reserve(2 * members.size() + 1);
    for (auto& [key, existing] : members) grown.emplace_back(key, std::move(existing));
    members.swap(grown);
  }
  members.emplace_back(std::string(name), std::move(item));
}

const Json& member_or_null(const Json& v, std::string_view name) {
  static const Json null_value;
  const Json* m = member(v, name);
  return m != nullptr ? *m : null_value;
}

const Json& list_or_empty(const Json& v, std::string_view name) {
  static const Json empty_list = Json::array();
  const Json* m = member(v, name);
  return m != nullptr && m->is_array() ? *m : empty_list;
}

std::string member_text(const Json& v, std::string_view name) { return text_form(member(v, name)); }

std::string text_or_empty(const Json* v) { return is_blank(v) ? std::string() : text_form(v); }

}  // namespace tavek::value
