/*
 * Reads single members of user-filled records as trimmed text, digits or upper-case text, treating
 * a missing member like a blank one.
 */
#include "server/einvoice/record_fields.h"

#include "base/text.h"
#include "base/value.h"
#include "server/einvoice/number_rules.h"

namespace tavek::einvoice::detail {

namespace {

std::string set_text(const Json* v) {
  return value::is_blank(v) ? std::string() : text::trim(value::text_form(v));
}

}  // namespace

std::string field_text(const Json& record, std::string_view key) {
  return set_text(value::member(record, key));
}

std::string first_present_text(const Json& record, std::string_view key, std::string_view fallback) {
  const Json* first = value::member(record, key);
  // A first value that is set but blank after trimming does not fall back to the second key.
  return set_text(value::is_set(first) ? first : value::member(record, fallback));
}

std::string field_digits(const Json& record, std::string_view key) {
  const Json* v = value::member(record, key);
  return v == nullptr ? std::string() : zatca_digits(*v);
}

std::string field_upper(const Json& record, std::string_view key, std::string_view fallback) {
  const Json* v = value::member(record, key);
  // The default is returned as given, neither trimmed nor upper-cased.
  if (value::is_blank(v)) return std::string(fallback);
  return text::upper(text::trim(value::text_form(v)));
}

}  // namespace tavek::einvoice::detail
