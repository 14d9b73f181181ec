#pragma once
// A temporary program folder whose update client asks the fake update service, trusting the tests'
// CA, with one signing key made once per test program.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/json_text.h"
#include "tests/fakes/update_service/fake_update_service.h"
#include "tests/support/test_ca.h"
#include "update/update_config.h"

namespace tavek::update::testing {

namespace us = fakes::update_service;

inline const us::SigningKey& signing_key() {
  static const us::SigningKey k = us::SigningKey::generate(3072);
  return k;
}

class UpdateWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    install_key(signing_key().jwk());
    configure(service.url());
  }

  // The installed client's settings; tweak(cfg) may shorten waits before it is installed.
  template <typename Tweak>
  void configure(const std::string& base, Tweak tweak) {
    UpdateConfig cfg =
        UpdateConfig::load({{"TAVEK_UPDATE_BASE_URL", base},
                            {"TAVEK_UPDATE_CA_FILE", tavek::testing::TestCa::shared().ca_file.string()}},
                           dir.path());
    cfg.check_timeout_ms = 5000;
    cfg.download_timeout_ms = 5000;
    tweak(cfg);
    install_update_config(cfg);
  }
  void configure(const std::string& base) {
    configure(base, [](UpdateConfig&) {});
  }

  void install_key(const Json& key) {
    files::write_in_place(dir / "update_signing_public_key.json", json::indented(key));
  }

  // A signed manifest answer for the channel.
  void offer(const std::string& channel, const Json& manifest) {
    service.set_token(channel, signing_key().token_of(manifest));
  }

  std::filesystem::path state_path() const { return dir / ".tavek_update_state.json"; }
  std::string state_text() const { return files::read(state_path()).value_or("<none>"); }

  files::TempDir dir{"tavek-update-"};
  us::FakeUpdateService service;
};

}  // namespace tavek::update::testing
