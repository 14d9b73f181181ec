// The order of the owner overview's activity: newest first by the entry's time, stable otherwise.
#include "server/store/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavek::store {
namespace {

// A time that is missing, null or empty gives an empty key, and a number is turned into text, so 5
// becomes "5". No form of entry makes the key function throw.
TEST(OverviewActivity, NewestFirstAndStable) {
  const struct {
    Json entry;
    const char* key;
  } keys[] = {{{{"at", "2025-06-10T08:00:00"}}, "2025-06-10T08:00:00"},
              {Json::object(), ""},
              {{{"at", nullptr}}, ""},
              {{{"at", ""}}, ""},
              {{{"at", 5}}, "5"}};
  for (const auto& k : keys) EXPECT_EQ(overview_entry_sort_key(k.entry), k.key);

  // Ids 3 and 6 share the newest time and 1 and 4 an older one, so each pair keeps its input
  // order. 2 and 5 have empty keys and go last.
  std::vector<Json> entries = {{{"id", 1}, {"at", "2025-06-09T10:00:00"}},
                               {{"id", 2}},
                               {{"id", 3}, {"at", "2025-06-10T10:00:00"}},
                               {{"id", 4}, {"at", "2025-06-09T10:00:00"}},
                               {{"id", 5}, {"at", nullptr}},
                               {{"id", 6}, {"at", "2025-06-10T10:00:00"}}};
  sort_overview_entries(entries);
  std::vector<int> ids;
  for (const Json& e : entries) ids.push_back(e["id"]);
  EXPECT_EQ(ids, (std::vector<int>{3, 6, 1, 4, 2, 5}));

  // The sort also takes a Json array. All times are equal, so ids 6 down to 1 must stay put.
  Json list = Json::array();
  for (int i = 6; i >= 1; --i) list.push_back({{"id", i}, {"at", "2025-01-01T00:00:00"}});
  sort_overview_entries(list);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(list[i]["id"], 6 - i);
}

}  // namespace
}  // namespace tavek::store
