// Which offered release counts as newer than the installed 1.1.0 / RC2.11.16.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "update/update_check.h"
#include "update/update_config.h"

namespace tavek::update {
namespace {

TEST(VersionCompare, IsNewerThanTheInstalledRelease) {
  // No settings are given, so the configuration supplies the installed release that every row is
  // compared with.
  install_update_config(UpdateConfig::load({}, "/opt/tavek"));
  struct Case {
    const char* version;
    std::optional<std::string> build;
    bool newer;
  } cases[] = {
      {"1.1.1", "RC1", true},
      {"1.1.0", "RC2.11.17", true},
      {"1.1.0", "RC2.11.16.1", true},
      {"1.1.0", "RC2.12", true},
      {"1.1.0", "RC3", true},
      {"1.1.0", "RC2.11.16", false},
      {"1.1.0", "GA2.11.16", false},
      {"1.1.0.0", "RC2.11.17", true},
      {"1.1.0", "RC2.11.16.0", true},
      {"1.1.0", "RC2.11", false},
      {"1.1.0", std::nullopt, false},
      {"1.0.9", "RC9.99.99", false},
      {"1.1", "RC9", false},
      {" 01.1.0\t", "RC2.11.17", true},
      {"1.2.0-beta", "RC9", false},
      {"V1.2.0", "RC9", false},
      {"1.1.0.", "RC9", false},
      // Digits of any script count, and runs of any length compare without overflow.
      {"١.١.١", "RC1", true},
      {"1.1.0", "RC٢.١١.١٧", true},
      {"1.1.0", "RC2.11.1234567890123456789012345678901234567890", true},
      {"1.1.1234567890123456789012345678901234567890", "RC1", true},
      {"1.0.1234567890123456789012345678901234567890", "RC9", false},
  };
  for (const auto& c : cases) {
    const Json version(c.version);
    const Json build = c.build ? Json(*c.build) : Json();
    // An absent build is passed as a null pointer, not as a JSON null.
    EXPECT_EQ(is_newer(&version, c.build ? &build : nullptr), c.newer)
        << c.version << " " << c.build.value_or("-");
  }
  EXPECT_FALSE(is_newer(nullptr, nullptr));
  EXPECT_EQ(detail::build_tuple(nullptr).size(), 0u);
  // "0002" loses its zeros, "x" adds nothing and "11" stays. The parts are kept as text, so their
  // length has no limit set by an integer type.
  const Json digits("RC0002.x.11");
  EXPECT_EQ(detail::build_tuple(&digits), (std::vector<std::string>{"2", "11"}));
}

}  // namespace
}  // namespace tavek::update
