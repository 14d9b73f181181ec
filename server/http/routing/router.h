#pragma once
// Route tables of the JSON API. A table is an ordered list of routes; the first route whose test
// matches the request path answers, even when it then refuses the caller, and a path that no route
// matches gets the JSON 404. Before a matched route's handler runs, the table runs the gate of the
// route's role (gates.h), so a handler only ever sees a caller that passed it. Routes see the
// Handler, so they can be run without sockets.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"
#include "server/technicians/tech_sessions.h"

namespace tavek::http {

class Handler;

enum class MatchKind {
  Exact,         // the path equals the pattern
  Prefix,        // the path starts with the pattern (an id follows)
  PrefixSuffix,  // the path starts with the pattern and ends with the suffix (anything between)
  FullMatch,     // pattern, one non-empty piece without "/", suffix, and nothing else; the piece is
                 // captured
};

// Which session gate the route runs before anything else. Routes whose session is optional, or
// comes in the body, use None and resolve it themselves.
enum class Role { None, Institution, Owner, Technician };

struct RouteMatch {
  std::string path;
  std::vector<std::string> groups;  // the captured piece of a FullMatch route
  // The request body: built from its checked text the first time a route reads it (object_body,
  // take_body_member), so a route that never reads it never builds it.
  mutable std::optional<Json> body;
  std::function<Json()> body_source;
  // What the route's gate established.
  std::optional<std::int64_t> tenant_id;         // Institution
  std::optional<technicians::TechSession> tech;  // Technician

  // Pieces of the path between "/" after leading and trailing "/" are removed; "" when missing.
  std::string segment(std::size_t index) const;
  // The last such piece (the id of a prefix route).
  std::string last_segment() const;
};

// A route may move a large body member out of the match (take_body_member); most only read it.
using RouteFn = std::function<void(Handler&, RouteMatch&)>;

struct Route {
  MatchKind kind = MatchKind::Exact;
  std::string pattern;
  std::string suffix;
  Role role = Role::None;
  RouteFn handler;
  std::string refusal;  // the route's own 401 text; "" takes the table's text for the role
  // In a table that reads the body, a route that reads its own after its gate instead (the body
  // is then not read before the route's path is compared).
  bool own_body = false;
};

class RouteTable {
 public:
  RouteTable& exact(std::string path, Role role, RouteFn fn);
  RouteTable& prefix(std::string prefix, Role role, RouteFn fn);
  RouteTable& prefix_suffix(std::string prefix, std::string suffix, Role role, RouteFn fn);
  // prefix + one non-empty piece without "/" + suffix, matched as a whole (a hand-written matcher:
  // request lines may be 64 KiB long, and a backtracking expression over them would exhaust the
  // stack).
  RouteTable& full_match(std::string prefix, std::string suffix, Role role, RouteFn fn);
  // The 401 text of the route added last, where it differs from the table's.
  RouteTable& refusal(std::string text);
  // The table's 401 text for a role (the defaults are the institution, owner and technician texts
  // of gates.h).
  RouteTable& role_refusal(Role role, std::string text);
  // The table reads the body once and checks it as JSON, before it compares the path with a route
  // that does not read its own, and before the 404: a malformed or oversized body is refused even on
  // an unknown path. Its value is built only when the matched route reads it, after the gate.
  RouteTable& reads_body();
  // The route added last reads its own body, after its gate (own_body).
  RouteTable& own_body();

  // The route that answers the path, or none; fills the match.
  const Route* find(const std::string& path, RouteMatch& match) const;
  // Runs the route that answers the path (its gate first), or writes the 404.
  void dispatch(Handler& handler, const std::string& path) const;

  const std::vector<Route>& routes() const { return routes_; }
  // The 401 text a route answers with when its gate refuses.
  std::string refusal_text(const Route& route) const;

 private:
  std::vector<Route> routes_;
  std::map<Role, std::string> role_refusals_;
  bool reads_body_ = false;
};

// {"error": "API غير موجود"} with 404.
void answer_unknown_api(Handler& handler);

}  // namespace tavek::http
