// docs/api.md against the route tables the server runs: every route of the GET, POST and PUT tables
// has a section, every section names a route that exists and that the table's own matcher sends the
// documented path to, and the section of a route behind a session gate gives that gate's 401 text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "server/http/routing/route_tables.h"

namespace tavek::http {
namespace {

namespace fs = std::filesystem;

struct Section {
  std::string method;
  std::string path;  // as written, with {name} segments
  std::string text;  // the heading's own text up to the next heading
  int line = 0;
};

struct Reference {
  std::vector<Section> sections;
  std::vector<std::string> unreadable;  // route headings not in the form "### `METHOD /api/...`"
};

fs::path api_reference_file() {
  // The test data folder is tests/data of the repository.
  return fs::path(TAVEK_TEST_DATA_DIR).parent_path().parent_path() / "docs" / "api.md";
}

const Reference& reference() {
  static const Reference ref = [] {
    Reference r;
    std::ifstream in(api_reference_file());
    if (!in) throw std::runtime_error("cannot read " + api_reference_file().string());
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
      if (open != nullptr) open->text += line + "\n";
    }
    return r;
  }();
  return ref;
}

const std::map<std::string, const RouteTable*>& tables() {
  static const std::map<std::string, const RouteTable*> t = {
      {"GET", &get_routes()}, {"POST", &post_routes()}, {"PUT", &put_routes()}};
  return t;
}

// A route as the reference writes it, with "{}" for the segment that its match leaves open.
std::string route_form(const Route& r) {
  return r.kind == MatchKind::Exact ? r.pattern : r.pattern + "{}" + r.suffix;
}

std::string with_segments(const std::string& path, const std::string& segment) {
  static const std::regex name(R"(\{[^}/]*\})");
  return std::regex_replace(path, name, segment);
}

// The route of the table that a documented path stands for: its form exactly, or for a prefix route
// (which answers whatever follows its prefix) its form followed by more open segments.
const Route* documented_route(const RouteTable& table, const std::string& path) {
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

std::string name_of(const std::string& method, const Route& r) { return method + " " + route_form(r); }

TEST(ApiReference, RouteHeadingsAreReadable) {
  for (const std::string& line : reference().unreadable) ADD_FAILURE() << "docs/api.md line " << line;
  EXPECT_FALSE(reference().sections.empty());
}

TEST(ApiReference, EverySectionNamesARouteThatAnswersItsPath) {
  for (const Section& s : reference().sections) {
    SCOPED_TRACE("docs/api.md line " + std::to_string(s.line) + ": " + s.method + " " + s.path);
    const RouteTable& table = *tables().at(s.method);
    const Route* route = documented_route(table, s.path);
    if (route == nullptr) {
      ADD_FAILURE() << "no such route";
      continue;
    }
    // The table tests its routes in order: an earlier route must not take the documented path.
    RouteMatch match;
    EXPECT_EQ(table.find(with_segments(s.path, "7"), match), route)
        << "the path goes to another route than " << name_of(s.method, *route);
  }
}

TEST(ApiReference, EveryRouteHasASectionWithItsSessionRefusal) {
  for (const auto& [method, table] : tables()) {
    for (const Route& route : table->routes()) {
      SCOPED_TRACE(name_of(method, route));
      std::vector<const Section*> sections;
      for (const Section& s : reference().sections) {
        if (s.method == method && documented_route(*table, s.path) == &route) sections.push_back(&s);
      }
      if (sections.empty()) {
        ADD_FAILURE() << "missing from docs/api.md";
        continue;
      }
      if (route.role == Role::None) continue;
      const std::string refusal = "\"" + table->refusal_text(route) + "\"";
      for (const Section* s : sections) {
        EXPECT_NE(s->text.find(refusal), std::string::npos)
            << "docs/api.md line " << s->line << " does not give the 401 " << refusal;
      }
    }
  }
}

}  // namespace
}  // namespace tavek::http
