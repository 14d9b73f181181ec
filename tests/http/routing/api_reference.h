#pragma once
// docs/api.md as the reference tests read it: its route sections ("### `METHOD /api/...`" up to the
// next heading) and, for a section, the route of the server's tables that it documents.
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/http/routing/route_tables.h"
#include "tests/support/test_support.h"

namespace tavek::http::reference {

struct Section {
  std::string method;
  std::string path;                // as written, with {name} segments
  std::vector<std::string> lines;  // the section's own lines up to the next heading
  int line = 0;                    // the heading's line; lines[i] is line + 1 + i
  std::string text() const {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
  }
};

struct Reference {
  std::vector<Section> sections;
  std::vector<std::string> unreadable;  // route headings not in the form "### `METHOD /api/...`"
};

inline const Reference& api_reference() {
  static const Reference ref = [] {
    Reference r;
    std::istringstream in(testing::read_file_text(testing::repository_path("docs/api.md")));
    static const std::regex heading(R"(^### `(GET|POST|PUT) (/api/[^`\s]*)`$)");
    std::string line;
    int number = 0;
    Section* open = nullptr;
    while (std::getline(in, line)) {
      ++number;
      if (line.rfind("#", 0) == 0) {
        open = nullptr;
        std::smatch m;
        if (std::regex_match(line, m, heading)) {
          r.sections.push_back({m[1], m[2], {}, number});
          open = &r.sections.back();
        } else if (line.rfind("### ", 0) == 0 && line.find("/api/") != std::string::npos) {
          r.unreadable.push_back(std::to_string(number) + ": " + line);
        }
        continue;
      }
      if (open != nullptr) open->lines.push_back(line);
    }
    return r;
  }();
  return ref;
}

inline const std::map<std::string, const RouteTable*>& tables() {
  static const std::map<std::string, const RouteTable*> t = {
      {"GET", &get_routes()}, {"POST", &post_routes()}, {"PUT", &put_routes()}};
  return t;
}

// A route as the reference writes it, with "{}" for the segment that its match leaves open.
inline std::string route_form(const Route& r) {
  return r.kind == MatchKind::Exact ? r.pattern : r.pattern + "{}" + r.suffix;
}

inline std::string name_of(const std::string& method, const Route& r) { return method + " " + route_form(r); }

inline std::string with_segments(const std::string& path, const std::string& segment) {
  static const std::regex name(R"(\{[^}/]*\})");
  return std::regex_replace(path, name, segment);
}

// The route of the table that a documented path stands for: its form exactly, or for a prefix route
// (which answers whatever follows its prefix) its form followed by more open segments.
inline const Route* documented_route(const RouteTable& table, const std::string& path) {
  static const std::regex open_segments(R"((/\{\})+)");
  const std::string form = with_segments(path, "{}");
  for (const Route& r : table.routes()) {
    const std::string own = route_form(r);
    if (form == own) return &r;
    if (r.kind == MatchKind::Prefix && form.rfind(own, 0) == 0 &&
        std::regex_match(form.substr(own.size()), open_segments))
      return &r;
  }
  return nullptr;
}

// The sections that document a route of a table.
inline std::vector<const Section*> sections_of(const std::string& method, const Route& route) {
  std::vector<const Section*> out;
  for (const Section& s : api_reference().sections)
    if (s.method == method && documented_route(*tables().at(method), s.path) == &route) out.push_back(&s);
  return out;
}

}  // namespace tavek::http::reference
