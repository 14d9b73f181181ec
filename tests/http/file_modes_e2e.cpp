// What the programs write while they run is the running user's alone, not only what a start leaves:
// after an adoption, sign-ins of all three roles, a document save, the mobile-access switch with a
// public address, a backup and update checks by the server and by the updater, every file and folder
// the programs made in the program folder and the per-user folders is owner-only, under a umask that
// would leave them readable by everyone, and the programs and the web folder keep their modes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json_text.h"
#include "platform/process.h"
#include "tests/fakes/update_service/fake_update_service.h"
#include "tests/http/server_program.h"
#include "tests/support/test_ca.h"

namespace tavek::testing {
namespace {

namespace us = fakes::update_service;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

// Every file and folder below root, the shipped ones (named relative to root) left out.
std::vector<fs::path> written_below(const fs::path& root, const std::vector<std::string>& shipped) {
  std::vector<fs::path> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (std::find(shipped.begin(), shipped.end(), rel) != shipped.end()) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    out.push_back(it->path());
  }
  return out;
}

TEST(RunTimeFileModes, WhatTheProgramsWriteIsOwnerOnly) {
  ::umask(022);
  const us::SigningKey key = us::SigningKey::generate(2048);
  us::FakeUpdateService service;
  service.set_token("stable", key.token_of(us::manifest("stable", "1.1.1", "RC1")));

  ProgramFolder folder;
  folder.add_earlier_installation();
  files::write_in_place(folder / "update_signing_public_key.json", json::indented(key.jwk()));
  fs::create_directory(folder / "updater");
  fs::permissions(folder / "updater", fs::perms(0755));
  fs::copy_file(dist_dir() / "updater" / "TavekProUpdater", folder / "updater" / "TavekProUpdater");

  const std::uint16_t port = free_port();
  auto env = folder.environment(port);
  env["TAVEK_UPDATE_BASE_URL"] = service.url() + "/";
  env["TAVEK_UPDATE_CA_FILE"] = TestCa::shared().ca_file.string();
  {
    RunningServer s(folder, port, env);
    ASSERT_TRUE(s.started()) << s.process().out() << s.process().err();
    ASSERT_TRUE(fs::exists(folder / ".tavek_remote_access.json")) << "no adoption: " << s.process().out();

    const std::string owner = owner_token(s, kEarlierOwnerKey);
    const std::string code =
        create_institution(s, owner, "مؤسسة جديدة", "first-code").value("tenantCode", std::string());
    const std::string token = institution_token(s, code, "first-code");
    Json data = json::parse(s.send(api_request("GET", "/api/client/data", token)).body).at("data");
    data["techs"] = Json::array({{{"id", "t1"}, {"name", "خالد"}, {"status", "active"}}});
    ASSERT_GT(save_document(s, token, data), 0);
    const Json account = {{"enabled", true}, {"accessCode", "pass1234"}};
    ASSERT_EQ(s.send(api_request("PUT", "/api/client/tech-accounts/t1", token, &account)).status, 200);
    EXPECT_FALSE(s.token("/api/tech/login",
                         Json{{"subscriber_id", code}, {"technician_id", "1"}, {"password", "pass1234"}})
                     .empty());
    const RawReply mobile = s.send(api_post("/api/client/mobile-access", token,
                                            Json{{"enabled", true}, {"publicUrl", kEarlierPublicUrl}}));
    ASSERT_EQ(mobile.status, 200) << mobile.raw;
    ASSERT_EQ(s.send(api_post("/api/client/backup", token, Json::object())).status, 200);
    const RawReply update = s.send(api_request("GET", "/api/client/update", token));
    ASSERT_EQ(update.status, 200) << update.raw;
    s.process().signal(SIGINT);
    ASSERT_EQ(s.process().wait_exit(), 0) << s.process().err();
  }
  platform::RunOptions check;
  check.argv = {(folder / "updater" / "TavekProUpdater").string(), "--check"};
  check.cwd = folder.path();
  check.env = env;
  check.timeout_seconds = 60;
  const platform::RunResult checked = platform::run(check);
  ASSERT_TRUE(checked.ok()) << checked.out << checked.err;

  for (const char* name : {".tavek_update_state.json", ".tavek_mobile_access.json",
                           ".tavek_remote_access.json", ".tavek_instance_id"})
    EXPECT_TRUE(fs::exists(folder / name)) << name;
  std::vector<fs::path> written = written_below(folder.path(), {"web", "TavekProServer", "updater"});
  const std::vector<fs::path> in_home = written_below(folder.home(), {});
  written.insert(written.end(), in_home.begin(), in_home.end());
  for (const fs::path& p : written) EXPECT_EQ(mode_of(p) & 077, 0u) << p << " " << std::oct << mode_of(p);

  for (const auto& entry : fs::directory_iterator(folder / "web"))
    EXPECT_EQ(mode_of(entry.path()), mode_of(dist_dir() / "web" / entry.path().filename())) << entry.path();
  EXPECT_NE(mode_of(folder / "TavekProServer") & 0055, 0u);
  EXPECT_NE(mode_of(folder / "updater" / "TavekProUpdater") & 0055, 0u);
}

}  // namespace
}  // namespace tavek::testing
