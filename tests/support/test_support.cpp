#include "tests/support/test_support.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tavek::testing {

std::filesystem::path data_path(const std::string& name) {
  return std::filesystem::path(TAVEK_TEST_DATA_DIR) / name;
}

std::string read_data(const std::string& name) { return read_file_text(data_path(name)); }

std::string read_file_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::vector<std::string>> read_data_table(const std::string& name) {
  std::istringstream in(read_data(name));
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> cells;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      cells.push_back(line.substr(start, tab - start));
    cells.push_back(line.substr(start));
    rows.push_back(std::move(cells));
  }
  return rows;
}

std::filesystem::path fake_path(const std::string& name) {
  return std::filesystem::path(TAVEK_TEST_FAKES_DIR) / name;
}

std::filesystem::path dist_dir() { return std::filesystem::path(TAVEK_DIST_DIR); }

std::filesystem::path repository_path(const std::string& relative) {
  // The test data folder is tests/data of the repository.
  return std::filesystem::path(TAVEK_TEST_DATA_DIR).parent_path().parent_path() / relative;
}

}  // namespace tavek::testing
