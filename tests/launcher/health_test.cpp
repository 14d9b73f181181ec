// Whether a health report names this installation: version, build and identity exactly, the run
// profile trimmed and case-folded against the launcher's own.
#include "launcher/health.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/json_text.h"

namespace tavek::launcher {
namespace {

// Builds health reports as JSON text, sets the launcher's own run profile through the environment,
// and checks whether the parsed report is taken for this installation. The fixed identity here
// feeds both the matching reports and the comparison. The test changes a process-wide variable, so
// it keeps the earlier value and restores it after the last case.
const Installation kInst{"/nonexistent", "0123456789abcdef0123456789abcdef01234567"};

// A report that matches in all respects; more must begin with a comma, as it follows the last
// member.
std::string report(const std::string& more = "") {
  return R"({"ok": true, "version": "1.1.0", "build": "RC2.11.16", "instanceId": ")" + kInst.INSTANCE_ID +
         "\"" + more + "}";
}

// A missing, null or empty runProfile counts as "normal", and so does a blank profile on the
// launcher's side. A reported profile of three blanks does not, and matches neither an unset nor a
// blank launcher profile.
TEST(CurrentInstance, ComparedMemberByMember) {
  const char* saved = std::getenv("TAVEK_RUN_PROFILE");
  // Copied because the loop changes the variable the pointer came from.
  const std::string keep = saved ? saved : "";
  const struct {
    std::optional<std::string> body;  // none: no answer
    std::optional<const char*> profile;
    bool current;
  } cases[] = {
      {report(), std::nullopt, true},
      {std::nullopt, std::nullopt, false},
      {"{}", std::nullopt, false},
      {"null", std::nullopt, false},
      {"false", std::nullopt, false},
      {"0", std::nullopt, false},
      {"\"\"", std::nullopt, false},
      {"[]", std::nullopt, false},
      {"true", std::nullopt, false},
      {"5", std::nullopt, false},
      {"\"report\"", std::nullopt, false},
      {"[" + report() + "]", std::nullopt, false},
      {R"({"version": "1.1.0", "build": "RC2.11.16"})", std::nullopt, false},
      {R"({"version": "1.1.0 ", "build": "RC2.11.16", "instanceId": ")" + kInst.INSTANCE_ID + "\"}",
       std::nullopt, false},
      {R"({"version": "1.1.0", "build": "RC2.11.16", "instanceId": "0123456789ABCDEF0123456789abcdef01234567"})",
       std::nullopt, false},
      {report(R"(, "runProfile": null)"), std::nullopt, true},
      {report(R"(, "runProfile": "")"), std::nullopt, true},
      {report(R"(, "runProfile": "normal")"), "  ", true},
      {report(R"(, "runProfile": " Developer ")"), "developer", true},
      {report(R"(, "runProfile": "developer")"), " DEVELOPER ", true},
      {report(), "developer", false},
      {report(R"(, "runProfile": "   ")"), std::nullopt, false},
      {report(R"(, "runProfile": "   ")"), "   ", false},
      {report(R"(, "runProfile": "subscription_test")"), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.value_or("(no answer)") + " / " + c.profile.value_or("(unset)"));
    ::unsetenv("TAVEK_RUN_PROFILE");
    if (c.profile) ::setenv("TAVEK_RUN_PROFILE", *c.profile, 1);
    // Stays empty for no answer, which differs from a body of "null" that parses to a value.
    std::optional<Json> h;
    if (c.body) h = json::parse(*c.body);
    EXPECT_EQ(health_is_current_instance(h, kInst), c.current);
  }
  ::unsetenv("TAVEK_RUN_PROFILE");
  if (saved) ::setenv("TAVEK_RUN_PROFILE", keep.c_str(), 1);
}

}  // namespace
}  // namespace tavek::launcher
