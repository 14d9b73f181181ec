// The built updater program's command line, run from the "updater" folder of a program folder whose
// update service is the stand-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/files.h"
#include "platform/process.h"
#include "tests/support/test_support.h"
#include "tests/update/update_world.h"

namespace tavek::update {
namespace {

using testing::UpdateWorld;
namespace us = fakes::update_service;

// Runs the real program as a child process. The settings that UpdateWorld installs exist only
// inside the test process, so run() hands the service address and the CA file over again through
// the environment.
class UpdaterProgram : public UpdateWorld {
 protected:
  void SetUp() override {
    UpdateWorld::SetUp();
    fs::create_directories(dir / "updater");
    const fs::path built = tavek::testing::dist_dir() / "updater" / "TavekProUpdater";
    std::error_code ec;
    // A hard link saves copying the program, but it cannot cross file systems, so a failure falls
    // back to a copy. Sharing the file is fine here because no test of this fixture installs a
    // package.
    fs::create_hard_link(built, dir / "updater" / "TavekProUpdater", ec);
    if (ec) fs::copy_file(built, dir / "updater" / "TavekProUpdater");
  }

  platform::RunResult run(const std::vector<std::string>& args) {
    platform::RunOptions o;
    o.argv = {(dir / "updater" / "TavekProUpdater").string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir.path();
    // Starts from the test's own environment and overrides just the two update settings.
    platform::Environment env = platform::current_environment();
    env["TAVEK_UPDATE_BASE_URL"] = service.url();
    env["TAVEK_UPDATE_CA_FILE"] = tavek::testing::TestCa::shared().ca_file.string();
    o.env = env;
    o.timeout_seconds = 60;
    return platform::run(o);
  }
  // The channel that the last manifest request asked for.
  std::string asked_channel() const {
    // Looks at the newest request, so the last one must have been for a manifest. "channel=" has 8
    // characters: "?channel=test&x=1" gives "test". When no "&" follows, the length becomes huge
    // and substr() stops at the end of the text.
    const auto r = service.requests();
    if (r.empty()) return "<none>";
    const std::string& t = r.back().target;
    const auto at = t.find("channel=");
    return t.substr(at + 8, t.find('&', at) - at - 8);
  }
};

// Options must be written out in full, so "--chan=test" and "--apply" are refused, as are a
// missing channel name and a positional word. Help is answered with status 0 even after another
// option.
TEST_F(UpdaterProgram, ArgumentsItDoesNotUnderstandEndBeforeAnythingRuns) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool usage_on_out;
  };
  for (const Case& c :
       {Case{{"--x"}, 2, false}, Case{{"--channel"}, 2, false}, Case{{"--channel", "--check"}, 2, false},
        Case{{"--chan=test"}, 2, false}, Case{{"--apply"}, 2, false}, Case{{"pos"}, 2, false},
        Case{{"-h"}, 0, true}, Case{{"--check", "--help"}, 0, true}}) {
    SCOPED_TRACE(c.args.front());
    const auto r = run(c.args);
    ASSERT_TRUE(r.started) << r.start_error;
    EXPECT_EQ(r.exit_code, c.status);
    const std::string usage = "usage: TavekProUpdater [-h] [--check] [--apply-latest] [--channel CHANNEL]";
    if (c.usage_on_out) {
      // rfind() from position 0 asks whether the text begins with the usage line; more text may
      // follow it.
      EXPECT_EQ(r.out.rfind(usage, 0), 0u) << r.out;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind(usage, 0), 0u) << r.err;
    }
  }
  // Checked once after all the runs: none of them may have contacted the service or left a state
  // file.
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(fs::exists(state_path()));
}

// No arguments means a check of "stable". What is printed is the saved state itself, in one spaced
// line.
TEST_F(UpdaterProgram, WithoutArgumentsItChecksTheStableChannel) {
  offer("stable", us::manifest("stable", "1.1.1", "RC2.11.17"));
  auto r = run({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(asked_channel(), "stable");
  EXPECT_EQ(r.out, json::spaced(json::parse(state_text())) + "\n");
  EXPECT_EQ(json::parse(r.out)["available"], true);

  // A check that fails reports it inside the record and still ends well.
  us::Fault f;
  // The service now answers the manifest request with 500. The failure belongs in the printed
  // record as "ok": false, while the exit code stays 0.
  f.status = 500;
  service.script("/api/update/manifest", f);
  r = run({"--check"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(json::parse(r.out)["ok"], false) << r.out;
}

// Case is ignored, an unknown name falls back to "stable", and the last --channel counts: "test"
// followed by "beta" asks for "stable", not "test".
TEST_F(UpdaterProgram, ChannelNames) {
  // Both channels have an answer, so a wrong choice shows in the request itself and not as a
  // failed check.
  offer("stable", us::manifest("stable", "1.1.0", "RC2.11.16"));
  offer("test", us::manifest("test", "1.1.0", "RC2.11.16"));
  struct Case {
    std::vector<std::string> args;
    const char* asked;
  };
  for (const Case& c :
       {Case{{"--channel", "TEST"}, "test"}, Case{{"--channel=test"}, "test"},
        Case{{"--channel", "beta"}, "stable"}, Case{{"--channel", "test", "--channel=beta"}, "stable"}}) {
    SCOPED_TRACE(c.args.back());
    const auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(asked_channel(), c.asked);
  }
}

// With both options given, the reply is that of an installation and not a check record. The offer
// equals the installed release, so nothing is replaced.
TEST_F(UpdaterProgram, InstallWinsAndWritesArabicAsCharacters) {
  offer("stable", us::manifest("stable", "1.1.0", "RC2.11.16"));
  const auto r = run({"--check", "--apply-latest"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ok\": true, \"updated\": false, \"message\": \"لا يوجد تحديث أحدث\"}\n");
}

TEST_F(UpdaterProgram, AFailureIsOneErrorLineWithStatusTwo) {
  // A manifest signed for another channel makes the check raise.
  offer("test", us::manifest("stable", "1.1.1", "RC2.11.17"));
  const auto r = run({"--channel", "test"});
  EXPECT_EQ(r.exit_code, 2);
  const Json line = json::parse(r.out);
  // Exactly "ok" and "error": no part of a check record may slip into a failure line.
  EXPECT_EQ(line.size(), 2u);
  EXPECT_EQ(line["ok"], false);
  EXPECT_FALSE(line["error"].get<std::string>().empty());
  EXPECT_EQ(r.out, json::spaced(line) + "\n");
}

// The first run creates the lock file. The test then holds the lock itself, in the place of a
// second updater.
TEST_F(UpdaterProgram, OneInstallationAtATime) {
  offer("stable", us::manifest("stable", "1.1.0", "RC2.11.16"));
  auto r = run({"--apply-latest"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  const fs::path lock = dir / "updates" / ".tavek_updater.lock";
  EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all, fs::perms(0600));

  // flock() locks belong to the open file, so the one taken here shuts out the updater's own open
  // of the same path. It lasts until the descriptor is closed.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // Counted just before the refused run: an equal count afterwards shows that the lock is tried
  // before the service is asked.
  const std::size_t asked = service.requests().size();
  r = run({"--apply-latest"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "{\"ok\": false, \"error\": \"يوجد تحديث آخر قيد التنفيذ\"}\n");
  EXPECT_EQ(service.requests().size(), asked);
  // A check takes no lock.
  r = run({"--check"});
  EXPECT_EQ(r.exit_code, 0);
  ::close(fd);
}

}  // namespace
}  // namespace tavek::update
