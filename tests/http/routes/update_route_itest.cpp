// GET /api/client/update with the real update check behind it, on requests built in memory, against
// the fake update service.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "server/run_time_state.h"
#include "server/security/session_timings.h"
#include "server/security/sessions.h"
#include "tests/fakes/update_service/fake_update_service.h"
#include "tests/http/http_world.h"
#include "tests/support/test_ca.h"
#include "update/update_check.h"
#include "update/update_config.h"

namespace tavek::http {
namespace {

namespace us = fakes::update_service;

const us::SigningKey& signing_key() {
  static const us::SigningKey k = us::SigningKey::generate(3072);
  return k;
}

class UpdateRoute : public testing::HttpWorld {
 protected:
  void SetUp() override {
    HttpWorld::SetUp();
    server::reset_run_time_state();
    make_database(1);
    use_profile("normal");
    files::write_in_place(cfg().BASE / "update_signing_public_key.json", json::indented(signing_key().jwk()));
  }
  // The server's settings and the update client's, from one environment, as the program settles them.
  void use_profile(const std::string& profile) {
    install({{"TAVEK_RUN_PROFILE", profile},
             {"TAVEK_UPDATE_BASE_URL", service.url()},
             {"TAVEK_UPDATE_CA_FILE", tavek::testing::TestCa::shared().ca_file.string()}});
    update::install_update_config(update::UpdateConfig::load(cfg().env, cfg().BASE));
  }

  Reply get(const std::string& target) {
    const std::string token =
        security::new_session(security::session_stores().client_sessions, 1, security::CLIENT_SESSION_HOURS,
                              security::CLIENT_IDLE_MINUTES);
    return run(make("GET", target, {{"Host", "localhost"}, {"Authorization", "Bearer " + token}}));
  }
  std::string state_text() const {
    return files::read(cfg().BASE / ".tavek_update_state.json").value_or("<none>");
  }

  us::FakeUpdateService service;
};

TEST_F(UpdateRoute, AnswersTheRealRecord) {
  service.set_token("stable", signing_key().token_of(us::manifest("stable", "1.1.1", "RC1")));
  const Reply r = get("/api/client/update?channel=test");
  ASSERT_EQ(r.status(), 200);
  const Json body = json::parse(r.body());
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["channel"], "stable");
  EXPECT_EQ(body["available"], true);
  EXPECT_EQ(body["manifest"]["version"], "1.1.1");
  EXPECT_EQ(json::indented(body), state_text());
  EXPECT_EQ(service.requests().at(0).header("User-Agent"), "TavekPro/1.1.0 RC2.11.16");
}

TEST_F(UpdateRoute, AsksTheChannelTheRunProfileAllows) {
  for (const char* channel : {"stable", "test"})
    service.set_token(channel, signing_key().token_of(us::manifest(channel, "1.1.1", "RC1")));
  struct Case {
    const char* profile;
    const char* query;
    const char* asked;
  } cases[] = {
      {"developer", "?channel=TEST", "test"},
      {"subscription_test", "?channel=test", "test"},
      {"normal", "?channel=test", "stable"},
      {"developer", "?channel=beta", "stable"},
      {"developer", "?channel=+test+", "test"},
      {"developer", "?channel=%20Test%09", "test"},
      {"developer", "?channel=", "stable"},
      {"developer", "", "stable"},
      {"developer", "?channel=test&channel=stable", "test"},
      {"developer", "?channel=stable&channel=test", "stable"},
      {"developer", "?channel=&channel=test", "test"},
  };
  for (const Case& c : cases) {
    use_profile(c.profile);
    const std::size_t asked_before = service.requests().size();
    const Reply r = get(std::string("/api/client/update") + c.query);
    EXPECT_EQ(r.status(), 200) << c.profile << c.query << r.body();
    ASSERT_EQ(service.requests().size(), asked_before + 1) << c.profile << c.query;
    const std::string target = service.requests().back().target;
    EXPECT_TRUE(text::starts_with(target, std::string("/api/update/manifest?channel=") + c.asked + "&"))
        << c.profile << c.query << " " << target;
    EXPECT_EQ(json::parse(r.body())["channel"], c.asked) << c.profile << c.query;
  }
}

TEST_F(UpdateRoute, AManifestOfAnotherChannelIsAnInternalFailure) {
  use_profile("developer");
  service.set_token("test", signing_key().token_of(us::manifest("stable", "1.1.1", "RC1")));
  files::write_in_place(cfg().BASE / ".tavek_update_state.json", "previous");
  const Reply r = get("/api/client/update?channel=test");
  EXPECT_EQ(r.status(), 500);
  EXPECT_TRUE(
      text::starts_with(json::parse(r.body())["error"].get<std::string>(), "حدث خطأ داخلي. رقم التتبع: "))
      << r.body();
  EXPECT_EQ(state_text(), "previous");
}

TEST_F(UpdateRoute, WithoutAKeyTheFailureRecordIsTheAnswer) {
  std::filesystem::remove(cfg().BASE / "update_signing_public_key.json");
  service.set_token("stable", signing_key().token_of(us::manifest("stable", "1.1.1", "RC1")));
  const Reply r = get("/api/client/update");
  ASSERT_EQ(r.status(), 200);
  const Json body = json::parse(r.body());
  EXPECT_EQ(body["ok"], false);
  EXPECT_EQ(body["error"],
            "فشل التحقق من توقيع التحديث: مفتاح التحقق من تحديثات تافك برو غير مثبت في هذه النسخة");
  EXPECT_EQ(service.requests().size(), 1u);
  // The failure is passed on as it was recorded.
  EXPECT_EQ(json::indented(body), state_text());
}

}  // namespace
}  // namespace tavek::http
