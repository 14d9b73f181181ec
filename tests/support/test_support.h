#pragma once
// Helpers shared by the test programs.
#include <filesystem>
#include <string>
#include <vector>

namespace tavek::testing {

// A file of tests/data/.
std::filesystem::path data_path(const std::string& name);
// The whole text of a file of tests/data/ (fails the test when missing).
std::string read_data(const std::string& name);
// The lines of a tab-separated file of tests/data/, comment lines ("#") and empty lines left out,
// each split at its tabs.
std::vector<std::vector<std::string>> read_data_table(const std::string& name);
// A built stand-in peer of tests/fakes/.
std::filesystem::path fake_path(const std::string& name);
// The program folder of this build (build-*/dist).
std::filesystem::path dist_dir();
// A file of the repository itself (README.md, docs/...), by its path from the repository's root.
std::filesystem::path repository_path(const std::string& relative);
// The whole text of a file (fails the test when missing).
std::string read_file_text(const std::filesystem::path& file);

}  // namespace tavek::testing
