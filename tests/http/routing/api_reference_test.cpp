// docs/api.md against the route tables the server runs: every route of the GET, POST and PUT tables
// has a section, every section names a route that exists and that the table's own matcher sends the
// documented path to, and the section of a route behind a session gate gives that gate's 401 text.
#include "tests/http/routing/api_reference.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavek::http {
namespace {

using namespace reference;

TEST(ApiReference, RouteHeadingsAreReadable) {
  for (const std::string& line : api_reference().unreadable) ADD_FAILURE() << "docs/api.md line " << line;
  EXPECT_FALSE(api_reference().sections.empty());
}

TEST(ApiReference, EverySectionNamesARouteThatAnswersItsPath) {
  for (const Section& s : api_reference().sections) {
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
      const std::vector<const Section*> sections = sections_of(method, route);
      if (sections.empty()) {
        ADD_FAILURE() << "missing from docs/api.md";
        continue;
      }
      if (route.role == Role::None) continue;
      const std::string refusal = "\"" + table->refusal_text(route) + "\"";
      for (const Section* s : sections) {
        EXPECT_NE(s->text().find(refusal), std::string::npos)
            << "docs/api.md line " << s->line << " does not give the 401 " << refusal;
      }
    }
  }
}

}  // namespace
}  // namespace tavek::http
