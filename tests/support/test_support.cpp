#include "tests/support/test_support.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tavek::testing {

std::filesystem::path data_path(const std::string& name) { return std::filesystem::path(TAVEK_TEST_DATA_DIR) / name; }

std::string read_data(const std::string& name) {
  std::ifstream in(data_path(name), std::ios::binary);
  if (!in) throw std::runtime_error("missing test data: " + name);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::filesystem::path fake_path(const std::string& name) { return std::filesystem::path(TAVEK_TEST_FAKES_DIR) / name; }

std::filesystem::path dist_dir() { return std::filesystem::path(TAVEK_DIST_DIR); }

}  // namespace tavek::testing
