// The update check against the fake update service: what goes on the wire, what never does, every
// failure that ends in a written record, the failures that raise and leave the state file alone, and
// the records of current and newer releases.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "base/text.h"
#include "tests/support/ports.h"
#include "tests/update/update_world.h"
#include "update/update_check.h"

namespace tavek::update {
namespace {

using testing::signing_key;
using testing::UpdateWorld;
namespace us = fakes::update_service;

// This start marks failures found while verifying the token. Transport failures and unreadable
// answers must not carry it, which lets the tests below tell at which stage a check stopped.
constexpr const char* kPrefix = "فشل التحقق من توقيع التحديث: ";

// Names come out in the object's own order, so comparing the result checks the order of the
// record's keys as well as their presence.
std::vector<std::string> keys(const Json& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.items()) out.push_back(k);
  return out;
}

// Holds environment variables for one scope; the destructor removes them however the scope is
// left, so later tests do not see them.
class ScopedEnv {
 public:
  // The loop reads vars_ because vars has already been moved from.
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) : vars_(std::move(vars)) {
    for (const auto& [k, v] : vars_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : vars_) ::unsetenv(k.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

class UpdateCheck : public UpdateWorld {};

TEST_F(UpdateCheck, AsksWithTheExactQueryAndUserAgent) {
  offer("stable", us::manifest("stable", "1.1.0", "RC2.11.16"));
  offer("test", us::manifest("test", "1.1.0", "RC2.11.17"));
  const Json stable = check_for_update("stable");
  // The channel name is matched without regard to case: "Test" is asked for, and recorded, as
  // "test". On the next line the unknown name "beta" falls back to "stable" and still makes a
  // request, which is why three are expected.
  const Json test = check_for_update("Test");
  EXPECT_EQ(check_for_update("beta")["channel"], "stable");

  const auto reqs = service.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target,
            "/api/update/manifest?channel=stable&platform=linux-x64&version=1.1.0&build=RC2.11.16");
  EXPECT_EQ(reqs[1].target,
            "/api/update/manifest?channel=test&platform=linux-x64&version=1.1.0&build=RC2.11.16");
  EXPECT_EQ(reqs[0].header("User-Agent"), "TavekPro/1.1.0 RC2.11.16");
  EXPECT_EQ(test["channel"], "test");
  // A successful record has no "error" key and ends with the manifest; the failure tests below
  // expect a different list.
  EXPECT_EQ(keys(stable), (std::vector<std::string>{"ok", "checkedAt", "channel", "currentVersion",
                                                    "currentBuild", "available", "manifest"}));
}

TEST_F(UpdateCheck, ProxySettingsAreNeverUsed) {
  us::RecordingListener proxy;
  offer("stable", us::manifest("stable", "1.1.0", "RC2.11.16"));
  // Both spellings are set because HTTP clients differ in which one they read.
  ScopedEnv env({{"https_proxy", proxy.url()},
                 {"HTTPS_PROXY", proxy.url()},
                 {"http_proxy", proxy.url()},
                 {"ALL_PROXY", proxy.url()},
                 {"all_proxy", proxy.url()}});
  EXPECT_EQ(check_for_update("stable")["ok"], true);
  EXPECT_EQ(proxy.connections(), 0u);
  // Zero proxy connections would also hold if nothing had been sent, so this count proves that the
  // check went straight to the service.
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(UpdateCheck, AnAddressThatIsNotHttpsIsRefusedWithoutAConnection) {
  us::RecordingListener plain;
  for (const std::string& base :
       {plain.url(), std::string("   "), std::string("https://"), std::string("ftp://h")}) {
    configure(base);
    const Json r = check_for_update("stable");
    EXPECT_EQ(r["ok"], false) << base;
    EXPECT_EQ(r["error"], "رابط التحديث يجب أن يستخدم HTTPS") << base;
    EXPECT_EQ(state_text(), json::indented(r)) << base;
  }
  // The error record alone could also follow a failed attempt to talk to the listener; the zero
  // count shows that the address was refused before connecting.
  EXPECT_EQ(plain.connections(), 0u);
}

TEST_F(UpdateCheck, FailuresEndInAWrittenRecord) {
  us::FakeUpdateService untrusted(tavek::testing::TestCa::shared().untrusted);
  const std::string manifest_path = "/api/update/manifest";
  us::Fault status500;
  status500.status = 500;
  us::Fault redirect;
  redirect.status = 302;
  // The target is on the working service, so a client that followed the redirect would leave a
  // request for /elsewhere, which the last line of this test looks for.
  redirect.headers = {{"Location", service.url() + "/elsewhere"}};
  us::Fault held;
  // 3000 ms is well past the 600 ms wait configured in the loop, so the check gives up before any
  // answer arrives.
  held.delay_ms = 3000;
  held.body = "{}";
  us::Fault big;
  // This is well-formed JSON with a text token, just over 2 MiB long. If it were accepted,
  // verification would fail and the error would start with kPrefix, so the loop's prefix check
  // shows that the body was turned down earlier. The same reasoning covers the next two bodies.
  big.body = "{\"token\": \"" + std::string(2 * 1024 * 1024, 'A') + "\"}";
  us::Fault bom;
  bom.body = "\xEF\xBB\xBF{\"token\": \"x\"}";
  us::Fault bad_utf8;
  bad_utf8.body = "{\"token\": \"\xC3\x28\"}";
  us::Fault not_json;
  not_json.body = "<html>offline</html>";
  us::Fault drip;  // steady but never done: only the whole-request limit ends it
  // 202 bytes at one per 20 ms take about 4 s. Each gap is far below the 600 ms wait, so the 1500
  // ms deadline is what stops it.
  drip.body = std::string(200, ' ') + "{}";
  drip.drip_bytes = 1;
  drip.drip_ms = 20;

  struct Case {
    const char* what;
    std::string base;
    std::optional<us::Fault> fault;
  } cases[] = {
      {"refused", "https://127.0.0.1:" + std::to_string(tavek::testing::free_port()), std::nullopt},
      {"500", service.url(), status500},
      {"302", service.url(), redirect},
      {"headers held past the wait", service.url(), held},
      {"untrusted CA", untrusted.url(), std::nullopt},
      {"2 MiB answer", service.url(), big},
      {"byte-order mark", service.url(), bom},
      {"invalid UTF-8", service.url(), bad_utf8},
      {"not JSON", service.url(), not_json},
      {"whole-request limit", service.url(), drip},
  };
  for (const auto& c : cases) {
    if (c.fault) {
      us::Fault f = *c.fault;
      // A fault is used up by the one check of its case, so it cannot spill into the next. Cases
      // without a fault fail through their address alone.
      f.times = 1;
      service.script(manifest_path, f);
    }
    configure(c.base, [](UpdateConfig& cfg) {
      cfg.check_timeout_ms = 600;
      cfg.check_deadline_ms = 1500;
    });
    // The marker makes a skipped write visible: the state file must end up holding the new record,
    // not this text.
    files::write_in_place(state_path(), "previous");
    const Json r = check_for_update("stable");
    EXPECT_EQ(r["ok"], false) << c.what;
    EXPECT_TRUE(r["error"].is_string() && !r["error"].get<std::string>().empty()) << c.what;
    EXPECT_FALSE(text::starts_with(r["error"].get<std::string>(), kPrefix)) << c.what;
    // A failure record puts "error" after the channel and has neither "available" nor "manifest".
    EXPECT_EQ(keys(r), (std::vector<std::string>{"ok", "checkedAt", "channel", "error", "currentVersion",
                                                 "currentBuild"}))
        << c.what;
    EXPECT_EQ(state_text(), json::indented(r)) << c.what;
  }
  for (const auto& req : service.requests()) EXPECT_NE(req.path, "/elsewhere");
}

TEST_F(UpdateCheck, AnAnswerThatIsNotAnObjectRaisesAndLeavesTheStateFile) {
  // These bodies are valid JSON but not objects. Unlike the HTML body above, which ends in a
  // record, they make the check throw before the state file is touched.
  for (const char* body : {"[]", "null", "\"token\""}) {
    service.set_manifest_body("stable", body);
    files::write_in_place(state_path(), "previous");
    EXPECT_THROW(check_for_update("stable"), std::runtime_error) << body;
    EXPECT_EQ(state_text(), "previous") << body;
  }
}

TEST_F(UpdateCheck, VerificationFailuresCarryThePrefix) {
  // This token is properly signed for the running release, so in the three key cases the key file
  // is the only thing that can fail.
  const std::string good = signing_key().token_of(us::manifest("stable", "1.1.0", "RC2.11.16"));
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::string> key_file;  // none: no key file
    std::string error;                    // exact, or the start when it ends in "*"
  } cases[] = {
      {"empty token", "{\"token\": \"\"}", json::indented(signing_key().jwk()),
       std::string(kPrefix) + "invalid update manifest format"},
      {"no token", "{\"other\": 1}", json::indented(signing_key().jwk()),
       std::string(kPrefix) + "invalid update manifest format"},
      {"token that is not text", "{\"token\": 7}", json::indented(signing_key().jwk()),
       std::string(kPrefix) + "invalid update manifest format"},
      {"missing key", "{\"token\": \"" + good + "\"}", std::nullopt,
       std::string(kPrefix) + "مفتاح التحقق من تحديثات تافك برو غير مثبت في هذه النسخة"},
      {"broken key", "{\"token\": \"" + good + "\"}", "{not json",
       std::string(kPrefix) + "مفتاح التحديث المثبت غير صالح: *"},
      {"2048-bit key", "{\"token\": \"" + good + "\"}", json::indented(us::SigningKey::generate(2048).jwk()),
       std::string(kPrefix) + "مفتاح التحديث المثبت غير صالح: unsupported update public key"},
  };
  for (const auto& c : cases) {
    service.set_manifest_body("stable", c.body);
    // Removing the file first keeps a case without a key from using the one left by the case
    // before it.
    std::filesystem::remove(dir / "update_signing_public_key.json");
    if (c.key_file) files::write_in_place(dir / "update_signing_public_key.json", *c.key_file);
    const std::size_t before = service.requests().size();
    const Json r = check_for_update("stable");
    // The request goes out even when the key is missing or broken, so the key does not decide
    // whether the service is asked.
    EXPECT_EQ(service.requests().size(), before + 1) << c.what;
    EXPECT_EQ(r["ok"], false) << c.what;
    const std::string error = r["error"].get<std::string>();
    if (text::ends_with(c.error, "*")) {
      // The star is cut off before comparing, because the rest of the message varies.
      EXPECT_TRUE(text::starts_with(error, c.error.substr(0, c.error.size() - 1))) << c.what << ": " << error;
      // c.error still includes the star, so the message must run at least two bytes past the fixed
      // start; a bare start with no detail fails.
      EXPECT_GT(error.size(), c.error.size()) << c.what;
    } else {
      EXPECT_EQ(error, c.error) << c.what;
    }
    EXPECT_EQ(state_text(), json::indented(r)) << c.what;
  }
}

TEST_F(UpdateCheck, AManifestSignedForAnotherChannelRaises) {
  // The manifest is served for "test" but its signed content says "stable". The one below has no
  // channel at all. Both are correctly signed, so verification passes and the channel comparison
  // is what raises.
  offer("test", us::manifest("stable", "1.2.0", "RC1"));
  Json no_channel = us::manifest("stable", "1.2.0", "RC1");
  no_channel.erase("channel");
  offer("stable", no_channel);
  for (const char* channel : {"test", "stable"}) {
    files::write_in_place(state_path(), "previous");
    // The exception is caught by hand, since the message has to be checked as well as the type.
    try {
      check_for_update(channel);
      ADD_FAILURE() << channel << ": no failure";
    } catch (const UpdateError& e) {
      EXPECT_STREQ(e.what(), "قناة التحديث الموقعة لا تطابق الطلب");
    }
    EXPECT_EQ(state_text(), "previous");
  }
}

TEST_F(UpdateCheck, CurrentAndNewerReleasesThenAFailureRewritesTheRecord) {
  Json current = us::manifest("stable", "1.1.0", "RC2.11.16");
  // A field the client does not know must survive into the record; the compact texts are compared
  // below, so its position counts too.
  current["extra"] = "kept";
  offer("stable", current);
  const Json same = check_for_update("stable");
  EXPECT_EQ(same["ok"], true);
  EXPECT_EQ(same["available"], false);
  EXPECT_EQ(json::compact(same["manifest"]), json::compact(current));
  EXPECT_EQ(same["currentVersion"], "1.1.0");
  EXPECT_EQ(same["currentBuild"], "RC2.11.16");
  EXPECT_TRUE(text::ends_with(same["checkedAt"].get<std::string>(), "Z"));

  // Version 1.1.1 is above 1.1.0, so the release counts as newer even though its build, RC1, is
  // lower than RC2.11.16.
  offer("stable", us::manifest("stable", "1.1.1", "RC1"));
  const Json newer = check_for_update("stable");
  EXPECT_EQ(newer["available"], true);
  EXPECT_EQ(state_text(), json::indented(newer));

  us::Fault status500;
  status500.status = 503;
  // The newer release is still on offer behind this single 503, so the failure comes from the
  // answer's status and not from a missing manifest.
  status500.times = 1;
  service.script("/api/update/manifest", status500);
  const Json failed = check_for_update("stable");
  EXPECT_EQ(failed["ok"], false);
  const Json stored = json::parse(state_text());
  // The record before this one had both keys, so their absence shows that a failure replaces the
  // whole file instead of merging into it.
  EXPECT_FALSE(stored.contains("available"));
  EXPECT_FALSE(stored.contains("manifest"));
}

TEST_F(UpdateCheck, ChecksAtOnceLeaveAFileThatParses) {
  offer("stable", us::manifest("stable", "1.1.1", "RC1"));
  std::vector<std::thread> threads;
  // The threads share the fixture's settings and one state file. An exception leaving a thread
  // would end the whole test program, so every check has to succeed.
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { check_for_update("stable"); });
  for (auto& t : threads) t.join();
  // A file mixed from several writers would fail to parse here; all eight write an available
  // release, so the result does not depend on which came last.
  EXPECT_EQ(json::parse(state_text())["available"], true);
  std::size_t files_in_folder = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++files_in_folder;
  }
  EXPECT_EQ(files_in_folder, 2u);  // the key and the state file, no temporary left
}

}  // namespace
}  // namespace tavek::update
