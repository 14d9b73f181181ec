#pragma once
// Stored item texts parsed on the shared workers: a save reads whole tables of its tenant's stored
// items under the process-wide lock, and parsing their texts is most of that reading.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/value.h"
#include "base/work_pool.h"
#include "server/store/db.h"

namespace tavek::store {

// For each row that sql (selecting item_id and payload_json, bound to the tenant) gives, in its
// order: key_of(row) and parse(the row's payload_json in its text form). The texts are parsed in
// runs on the shared workers while the next rows are read, so parse may only read its argument.
template <class Result, class KeyOf, class Parse>
std::vector<std::pair<std::string, Result>> parse_stored_texts(Connection& c, std::string_view sql,
                                                               std::int64_t tenant_id, const KeyOf& key_of,
                                                               const Parse& parse) {
  struct Run {
    std::vector<std::string> keys;
    std::vector<std::string> texts;
    std::vector<Result> results;
  };
  std::deque<Run> runs;  // a deque: runs keep their place while jobs fill them
  work::Group group;     // after runs: its end waits for the jobs before the runs go
  const auto parse_run = [&parse](Run& run) {
    run.results.reserve(run.texts.size());
    for (const std::string& text : run.texts) run.results.push_back(parse(std::string_view(text)));
  };
  const auto hand_in = [&group, &parse_run](Run& run) { group.run([&run, &parse_run] { parse_run(run); }); };
  std::size_t rows = 0;
  {
    Connection::Prepared st = c.prepare(sql);
    st.bind(1, tenant_id);
    Run* open = nullptr;
    while (st.step()) {
      if (open == nullptr) open = &runs.emplace_back();
      const Row row = st.row();
      open->keys.push_back(key_of(row));
      open->texts.push_back(value::text_form(row.at("payload_json")));
      ++rows;
      if (open->keys.size() == work::kRunLength) {
        hand_in(*open);
        open = nullptr;
      }
    }
    // A table of one run is parsed here: waking a worker for it would cost more than it saves.
    if (open != nullptr) {
      if (runs.size() == 1)
        parse_run(*open);
      else
        hand_in(*open);
    }
  }
  group.wait();
  std::vector<std::pair<std::string, Result>> out;
  out.reserve(rows);
  for (Run& run : runs)
    for (std::size_t i = 0; i < run.keys.size(); ++i)
      out.emplace_back(std::move(run.keys[i]), std::move(run.results[i]));
  return out;
}

}  // namespace tavek::store
