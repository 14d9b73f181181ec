#include "server/http/routing/router.h"

#include "base/text.h"
#include "base/url_parts.h"
#include "server/http/core/handler.h"
#include "server/http/routing/gates.h"
#include "server/http/routing/route_frame.h"

namespace tavek::http {

namespace {

// The path's segments, slashes at either end dropped first.
std::vector<std::string> pieces(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return text::split(path, '/');
}

bool matches(const Route& r, const std::string& path, RouteMatch& m) {
  switch (r.kind) {
    case MatchKind::Exact:
      return path == r.pattern;
    case MatchKind::Prefix:
      return text::starts_with(path, r.pattern);
    case MatchKind::PrefixSuffix:
      return text::starts_with(path, r.pattern) && text::ends_with(path, r.suffix);
    case MatchKind::FullMatch: {
      auto piece = url::piece_between(path, r.pattern, r.suffix);
      if (!piece) return false;
      m.groups.emplace_back(*piece);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string RouteMatch::segment(std::size_t index) const {
  auto p = pieces(path);
  return index < p.size() ? p[index] : std::string();
}

std::string RouteMatch::last_segment() const { return pieces(path).back(); }

RouteTable& RouteTable::exact(std::string path, Role role, RouteFn fn) {
  routes_.push_back({MatchKind::Exact, std::move(path), {}, role, std::move(fn), {}});
  return *this;
}

RouteTable& RouteTable::prefix(std::string prefix, Role role, RouteFn fn) {
  routes_.push_back({MatchKind::Prefix, std::move(prefix), {}, role, std::move(fn), {}});
  return *this;
}

RouteTable& RouteTable::prefix_suffix(std::string prefix, std::string suffix, Role role, RouteFn fn) {
  routes_.push_back({MatchKind::PrefixSuffix, std::move(prefix), std::move(suffix), role, std::move(fn), {}});
  return *this;
}

RouteTable& RouteTable::full_match(std::string prefix, std::string suffix, Role role, RouteFn fn) {
  routes_.push_back({MatchKind::FullMatch, std::move(prefix), std::move(suffix), role, std::move(fn), {}});
  return *this;
}

RouteTable& RouteTable::refusal(std::string text) {
  if (!routes_.empty()) routes_.back().refusal = std::move(text);
  return *this;
}

RouteTable& RouteTable::role_refusal(Role role, std::string text) {
  role_refusals_[role] = std::move(text);
  return *this;
}

RouteTable& RouteTable::reads_body() {
  reads_body_ = true;
  return *this;
}

RouteTable& RouteTable::own_body() {
  if (!routes_.empty()) routes_.back().own_body = true;
  return *this;
}

std::string RouteTable::refusal_text(const Route& route) const {
  if (!route.refusal.empty()) return route.refusal;
  auto it = role_refusals_.find(route.role);
  if (it != role_refusals_.end()) return it->second;
  return std::string(default_refusal(route.role));
}

const Route* RouteTable::find(const std::string& path, RouteMatch& match) const {
  match.path = path;
  for (const auto& r : routes_) {
    match.groups.clear();
    if (matches(r, path, match)) return &r;
  }
  return nullptr;
}

void RouteTable::dispatch(Handler& handler, const std::string& path) const {
  RouteMatch match;
  match.path = path;
  for (const Route& route : routes_) {
    if (reads_body_ && !route.own_body) handler.body_text();
    match.groups.clear();
    if (matches(route, path, match)) {
      run_gate(handler, route.role, refusal_text(route), match);
      if (reads_body_ && !route.own_body) match.body_source = [&handler] { return handler.body(); };
      route.handler(handler, match);
      return;
    }
  }
  if (reads_body_) handler.body_text();
  answer_unknown_api(handler);
}

void answer_unknown_api(Handler& handler) {
  Json e = Json::object();
  e["error"] = "API غير موجود";
  handler.json(404, e);
}

}  // namespace tavek::http
