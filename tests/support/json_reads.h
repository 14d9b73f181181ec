#pragma once
// Readings of JSON that the tests compare: the member names of an object in their order, and the
// records of a JSON-lines file.
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json_text.h"

namespace tavek::testing {

inline std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// One record a line; none when the file is missing.
inline std::vector<Json> json_lines(const std::filesystem::path& file) {
  std::vector<Json> out;
  const auto text = files::read(file);
  if (!text) return out;
  std::size_t start = 0;
  while (start < text->size()) {
    const std::size_t end = text->find('\n', start);
    out.push_back(json::parse(text->substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

}  // namespace tavek::testing
