#include "server/http/routing/route_frame.h"

#include <utility>

#include "base/errors.h"
#include "base/value.h"
#include "server/http/core/handler.h"

namespace tavek::http {

const Json& object_body(const RouteMatch& match) {
  static const Json empty = Json::object();
  if (!match.body) return empty;
  if (!match.body->is_object()) throw ValueError("صيغة JSON غير صحيحة");
  return *match.body;
}

const Json& body_member(const Json& body, std::string_view name) {
  static const Json null_value = nullptr;
  const Json* v = value::member(body, name);
  return v ? *v : null_value;
}

Json take_body_member(RouteMatch& match, std::string_view name) {
  if (!match.body || !match.body->is_object()) return nullptr;
  const auto it = match.body->find(name);
  if (it == match.body->end()) return nullptr;
  return std::move(*it);
}

std::string body_text(const Json& body, std::string_view name) {
  const Json& v = body_member(body, name);
  if (v.is_string()) return v.get<std::string>();
  return value::is_blank(v) ? std::string() : value::text_form(v);
}

void refuse(Handler& handler, int status, std::string_view message) {
  Json e = Json::object();
  e["error"] = std::string(message);
  handler.json(status, e);
}

}  // namespace tavek::http
