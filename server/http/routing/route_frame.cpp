#include "server/http/routing/route_frame.h"

#include <utility>

#include "base/errors.h"
#include "base/value.h"
#include "server/http/core/handler.h"

namespace tavek::http {

namespace {

void build_body(const RouteMatch& match) {
  if (!match.body && match.body_source) match.body = match.body_source();
}

}  // namespace

const Json& object_body(const RouteMatch& match) {
  static const Json empty = Json::object();
  build_body(match);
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
  build_body(match);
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

int refusal_status(RefusalKind kind) {
  switch (kind) {
    case RefusalKind::Invalid:
      return 400;
    case RefusalKind::Unauthorized:
      return 401;
    case RefusalKind::Forbidden:
      return 403;
    case RefusalKind::NotFound:
      return 404;
    case RefusalKind::Conflict:
      return 409;
    case RefusalKind::PreconditionRequired:
      return 428;
    case RefusalKind::TooMany:
      return 429;
    case RefusalKind::Failed:
      break;
  }
  return 500;
}

void answer_refusal(Handler& handler, const Refusal& refusal) {
  Json e = Json::object();
  e["error"] = std::string(refusal.what());
  for (const auto& [name, member] : refusal.members().items()) e[name] = member;
  handler.json(refusal_status(refusal.kind()), e);
}

}  // namespace tavek::http
