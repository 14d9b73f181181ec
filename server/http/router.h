#pragma once
// Route tables of the JSON API. A table is an ordered list of routes; the first route whose test
// matches the request path answers, even when it then refuses the caller, and a path that no route
// matches gets the JSON 404. Routes see the Handler, so they can be run without sockets.
#include <cstddef>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"

namespace tavek::http {

class Handler;

enum class MatchKind {
  Exact,         // the path equals the pattern
  Prefix,        // the path starts with the pattern (an id follows)
  PrefixSuffix,  // the path starts with the pattern and ends with the suffix (an id between)
  Regex,         // the whole path matches the pattern
};

// Which session gate the route runs before anything else.
enum class Role { None, Institution, Owner, Technician };

struct RouteMatch {
  std::string path;
  std::vector<std::string> groups;  // sub-matches of a Regex route
  std::optional<Json> body;         // the request body, when the table read it before matching

  // Pieces of the path between "/" after leading and trailing "/" are removed; "" when missing.
  std::string segment(std::size_t index) const;
  // The last such piece (the id of a prefix route).
  std::string last_segment() const;
};

using RouteFn = std::function<void(Handler&, const RouteMatch&)>;

struct Route {
  MatchKind kind = MatchKind::Exact;
  std::string pattern;
  std::string suffix;
  Role role = Role::None;
  RouteFn handler;
  std::regex compiled;
};

class RouteTable {
 public:
  RouteTable& exact(std::string path, Role role, RouteFn fn);
  RouteTable& prefix(std::string prefix, Role role, RouteFn fn);
  RouteTable& prefix_suffix(std::string prefix, std::string suffix, Role role, RouteFn fn);
  RouteTable& regex(std::string pattern, Role role, RouteFn fn);
  // From the route at this index on (and for the 404), the body is read once, before the path is
  // compared, so a malformed or oversized body is refused even on an unknown path.
  RouteTable& read_body_from(std::size_t index);

  // The route that answers the path, or none; fills the match.
  const Route* find(const std::string& path, RouteMatch& match) const;
  // Runs the route that answers the path, or writes the 404.
  void dispatch(Handler& handler, const std::string& path) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
  std::optional<std::size_t> body_from_;
};

// The three tables of the API, built once.
const RouteTable& get_routes();
const RouteTable& post_routes();
const RouteTable& put_routes();

// {"error": "API غير موجود"} with 404.
void answer_unknown_api(Handler& handler);

}  // namespace tavek::http
