// The update client's settings and its JSON files: the program folder rule, the service address,
// the UTC stamp, the forgiving reader and the atomic writer.
#include "update/update_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "base/errors.h"
#include "base/files.h"

namespace tavek::update {
namespace {

namespace fs = std::filesystem;

// Only a folder named exactly "updater", in any letter case, is replaced by its parent. Names that
// merely begin with it, such as updater2, are program folders themselves.
TEST(UpdateConfig, ProgramFolderRule) {
  struct Case {
    const char* folder;
    const char* base;
  } cases[] = {
      {"/opt/tavek/updater", "/opt/tavek"},
      {"/opt/tavek/Updater", "/opt/tavek"},
      {"/opt/tavek/UPDATER", "/opt/tavek"},
      {"/opt/tavek/updater2", "/opt/tavek/updater2"},
      {"/opt/tavek/updater_old", "/opt/tavek/updater_old"},
      {"/opt/tavek", "/opt/tavek"},
  };
  for (const auto& c : cases) {
    // The empty environment keeps variables set on the machine out of the result.
    const UpdateConfig cfg = UpdateConfig::load({}, c.folder);
    EXPECT_EQ(cfg.BASE, fs::path(c.base)) << c.folder;
    EXPECT_EQ(cfg.UPDATE_STATE, fs::path(c.base) / ".tavek_update_state.json") << c.folder;
  }
  const UpdateConfig cfg = UpdateConfig::load({}, "/opt/tavek");
  EXPECT_EQ(cfg.UPDATE_PUBLIC_KEY, fs::path("/opt/tavek/update_signing_public_key.json"));
  EXPECT_EQ(cfg.UPDATES_DIR, fs::path("/opt/tavek/updates"));
  EXPECT_EQ(cfg.ROLLBACK_DIR, fs::path("/opt/tavek/update_rollback"));
  EXPECT_EQ(cfg.BACKUP_DIR, fs::path("/opt/tavek/update_data_backups"));
  EXPECT_EQ(cfg.CURRENT_VERSION, "1.1.0");
  EXPECT_EQ(cfg.CURRENT_BUILD, "RC2.11.16");
  EXPECT_EQ(cfg.PLATFORM, "linux-x64");
}

TEST(UpdateConfig, ServiceAddressAndCaFile) {
  struct Case {
    const char* what;
    std::optional<std::string> value;
    std::string base;
  } cases[] = {
      {"unset", std::nullopt, "https://updates.tavekpro.invalid"},
      {"empty", "", "https://updates.tavekpro.invalid"},
      {"blanks and slashes", " https://h// ", "https://h"},
      {"blanks only", "   ", ""},
      {"kept as given", "http://plain.example:81/base", "http://plain.example:81/base"},
  };
  for (const auto& c : cases) {
    platform::Environment env;
    if (c.value) env["TAVEK_UPDATE_BASE_URL"] = *c.value;
    EXPECT_EQ(UpdateConfig::load(env, "/opt/t").UPDATE_BASE_URL, c.base) << c.what;
  }
  EXPECT_EQ(UpdateConfig::load({}, "/opt/t").UPDATE_CA_FILE, "");
  EXPECT_EQ(UpdateConfig::load({{"TAVEK_UPDATE_CA_FILE", "/etc/ca.pem"}}, "/opt/t").UPDATE_CA_FILE,
            "/etc/ca.pem");
}

// Text that is not a number and values out of range, such as 0 and 601, fall back to 40 seconds
// instead of being moved to the nearest limit. Outer blanks and fractions are accepted.
TEST(UpdateConfig, HealthWaitSetting) {
  const std::pair<std::optional<std::string>, double> cases[] = {
      {std::nullopt, 40}, {"", 40}, {"6", 6}, {" 2.5 ", 2.5}, {"0", 40}, {"601", 40}, {"soon", 40},
  };
  for (const auto& [value, seconds] : cases) {
    platform::Environment env;
    if (value) env["TAVEK_UPDATE_HEALTH_SECONDS"] = *value;
    // Exact comparison of doubles works because 2.5, 6 and 40 have exact binary forms.
    EXPECT_EQ(UpdateConfig::load(env, "/opt/t").health_wait_seconds, seconds) << value.value_or("unset");
  }
}

TEST(UpdateConfig, NowIsoIsUtcToTheSecond) {
  // 2026-03-01T09:05:07.9Z
  clock::FixedClock at(1772355907.9);
  EXPECT_EQ(now_iso_utc(), "2026-03-01T09:05:07Z");
}

// Any JSON value is accepted, not just objects. A missing or unreadable file gives the caller's
// default, or an empty object when there is none. A byte-order mark counts as unreadable even in
// front of valid JSON.
TEST(UpdateConfig, ReaderGivesTheValueOrTheDefault) {
  files::TempDir dir;
  struct Case {
    const char* what;
    std::optional<std::string> bytes;  // none: no file
    std::optional<Json> fallback;
    Json expected;
  } cases[] = {
      {"array", "[1, 2]", std::nullopt, Json::array({1, 2})},
      {"number", "7", Json("d"), Json(7)},
      {"byte-order mark", "\xEF\xBB\xBF{}", Json("d"), Json("d")},
      {"empty file", "", Json("d"), Json("d")},
      {"syntax error", "{\"a\": }", Json("d"), Json("d")},
      {"not UTF-8", "\"\xff\"", Json("d"), Json("d")},
      {"missing with a default", std::nullopt, Json::array(), Json::array()},
      {"missing without a default", std::nullopt, std::nullopt, Json::object()},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case has its own file name, so the missing-file cases cannot find a file written
    // earlier.
    const fs::path p = dir / ("f" + std::to_string(i++) + ".json");
    if (c.bytes) files::write_in_place(p, *c.bytes);
    EXPECT_EQ(detail::safe_json_read(p, c.fallback), c.expected) << c.what;
    if (c.bytes) {
      // Reading must leave the file as it was, even when its content is broken.
      EXPECT_EQ(*files::read(p), *c.bytes) << c.what;
    }
  }
}

TEST(UpdateConfig, WriterKeepsArabicAndOrderAndFailsCleanly) {
  files::TempDir dir;
  Json r = Json::object();
  // "z" goes in before "a", so a writer that sorted its keys would fail the comparison below.
  r["z"] = "فشل التحقق";
  r["a"] = Json::array({1, Json::object()});
  const fs::path p = dir / ".tavek_update_state.json";
  files::write_in_place(p, "old");
  detail::write_json_atomic(p, r);
  // The expected text fixes the format: Arabic unescaped, two-space indents, an empty object on
  // one line and no newline at the end.
  EXPECT_EQ(*files::read(p), "{\n  \"z\": \"فشل التحقق\",\n  \"a\": [\n    1,\n    {}\n  ]\n}");
  // One entry means that the old file was replaced and no temporary file stayed beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  const fs::path missing = dir / "no-such-folder";
  // The writer does not create a missing folder: it throws and leaves nothing behind, either there
  // or in the parent.
  EXPECT_ANY_THROW(detail::write_json_atomic(missing / "state.json", r));
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(UpdateConfig, UpdateErrorIsNotABadRequest) {
  UpdateError e("رسالة");
  EXPECT_STREQ(e.what(), "رسالة");
  // The cast goes through the common base to test the object's real type: a handler for ValueError
  // must not catch an UpdateError.
  EXPECT_EQ(dynamic_cast<const ValueError*>(static_cast<const std::runtime_error*>(&e)), nullptr);
}

}  // namespace
}  // namespace tavek::update
