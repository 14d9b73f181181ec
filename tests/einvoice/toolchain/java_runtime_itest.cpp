/*
 * Runs the Java runtime search against fake runtimes that report a chosen version, placed where an
 * override, JAVA_HOME, PATH or a folder scan can reach them. Each test points a copy of the
 * settings at those places, then reads the chosen runtime from zatca_java_status or probes one
 * path with zatca_probe_java. The table covers the choice between candidates; the later tests
 * cover hanging runtimes, duplicates, links and relative names. The last one uses the machine's
 * own Java and is skipped without it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "server/einvoice/toolchain/java_runtime.h"
#include "tests/einvoice/toolchain/toolchain_world.h"

namespace tavek::einvoice {
namespace {

namespace fs = std::filesystem;

class JavaTest : public testing::ToolchainWorld {
 protected:
  // The table's cases share one world, so a runtime left by an earlier case would be a candidate
  // in the next one. Every folder in which a case plants a runtime has to be listed here.
  void reset() {
    for (const fs::path& p : {bin(), jvm(), *this / "jdks", *this / "pf", *this / "local"}) fs::remove_all(p);
    fs::create_directories(bin());
    fs::create_directories(jvm());
  }
};

TEST_F(JavaTest, SelectionTable) {
  struct Expect {
    std::string path;  // relative to the world; "" for none
    std::string version;
    std::int64_t major;
    bool supported;
    std::string source;
    bool auto_selected;
  };
  // arrange plants the runtimes and changes the settings the case will use; expect is then
  // compared field by field.
  struct Case {
    const char* name;
    std::function<void(ToolchainSettings&)> arrange;
    Expect expect;
  };
  // Runtimes under pf count only in the cases that set PROGRAMFILES, whereas those under local are
  // found without a setting made in the case.
  const fs::path pf = *this / "pf";
  const fs::path local = *this / "local";
  const std::vector<Case> cases = {
      {"a supported override wins over a lower major",
       [&](ToolchainSettings& s) {
         // The blanks around the path must be trimmed before it is used. The override's 14 is
         // chosen although an 11 is there to be scanned, so a supported override is taken ahead of
         // the lowest-major rule.
         s.env["TAVEK_ZATCA_JAVA"] = " " + fake_java(*this / "jdks" / "jdk-14", "14.0.2").string() + " ";
         fake_java(local / "Programs" / "Microsoft" / "jdk-11.0.21", "11.0.21");
       },
       {"jdks/jdk-14/bin/java", "14.0.2", 14, true, "TAVEK_ZATCA_JAVA", false}},
      {"an override naming a folder is passed over",
       [&](ToolchainSettings& s) {
         s.env["TAVEK_ZATCA_JAVA"] = (*this / "jdks").string();
         fake_java(pf / "Java" / "jdk-12.0.1", "12.0.1");
         s.env["PROGRAMFILES"] = pf.string();
       },
       {"pf/Java/jdk-12.0.1/bin/java", "12.0.1", 12, true, "auto-scan", false}},
      {"the lowest supported major whatever its source",
       [&](ToolchainSettings& s) {
         // JAVA_HOME names the folder two levels above the executable, hence the two parent steps
         // from bin/java. Unlike the override it gets no preference: its 14 loses to the scanned
         // 11.
         s.env["JAVA_HOME"] =
             fake_java(*this / "jdks" / "jdk-14", "14.0.2").parent_path().parent_path().string();
         fake_java(pf / "Eclipse Adoptium" / "jdk-11.0.20", "11.0.20");
         s.env["PROGRAMFILES"] = pf.string();
       },
       {"pf/Eclipse Adoptium/jdk-11.0.20/bin/java", "11.0.20", 11, true, "auto-scan", false}},
      {"a newer java first on PATH: a scanned JDK is chosen instead",
       [&](ToolchainSettings& s) {
         // The only case with the auto-selected flag set: PATH leads to an unsupported 21, and a
         // different runtime is chosen in its place. A scanned runtime does not set the flag by
         // itself, as the cases without a java on PATH show.
         const fs::path j21 = fake_java(*this / "jdks" / "jdk-21", "21.0.1");
         s.env["PATH"] = j21.parent_path().string();
         fake_java(local / "Microsoft" / "jdk-11.0.21", "11.0.21");
       },
       {"local/Microsoft/jdk-11.0.21/bin/java", "11.0.21", 11, true, "auto-scan", true}},
      {"the PATH java itself is chosen",
       [&](ToolchainSettings& s) {
         // 11 beats the scanned 13 as the lower major, and since it is the very java on PATH the
         // flag stays false.
         s.env["PATH"] = fake_java(*this / "jdks" / "jdk-11", "11.0.2").parent_path().string();
         fake_java(pf / "Java" / "jdk-13.0.1", "13.0.1");
         s.env["PROGRAMFILES"] = pf.string();
       },
       {"jdks/jdk-11/bin/java", "11.0.2", 11, true, "PATH", false}},
      {"the system JDK folder is scanned",
       [&](ToolchainSettings&) {
         // 17 is not supported, so 13 is chosen. Across the table 11 to 14 count as supported, and
         // 8, 17 and 21 do not.
         fake_java(jvm() / "java-17-openjdk-amd64", "17.0.9");
         fake_java(jvm() / "java-13-openjdk-amd64", "13.0.5");
       },
       {"jvm/java-13-openjdk-amd64/bin/java", "13.0.5", 13, true, "auto-scan", false}},
      {"a Java 8: found, not supported",
       [&](ToolchainSettings& s) {
         // Old version strings start with "1.", so the major of 1.8.0_392 is the second number, 8,
         // and the update suffix is dropped from the version. With no supported candidate the
         // runtime is still reported as found.
         s.env["JAVA_HOME"] = (*this / "jdks" / "jre8").string();
         fake_java(*this / "jdks" / "jre8", "", "java version \"1.8.0_392\"\nJava(TM) SE Runtime\n");
       },
       {"jdks/jre8/bin/java", "1.8.0", 8, false, "JAVA_HOME", false}},
      {"a bare major",
       [&](ToolchainSettings& s) {
         // A version without dots is accepted, and its one number is both the version and the
         // major.
         s.env["PATH"] =
             fake_java(*this / "jdks" / "j21", "", "openjdk version \"21\"\n").parent_path().string();
       },
       {"jdks/j21/bin/java", "21", 21, false, "PATH", false}},
      {"output without a version phrase",
       [&](ToolchainSettings& s) {
         // Without a version phrase the output itself serves as the version, trimmed and cut to
         // 120 characters, so 130 letters come back as 120. The major stays 0, which makes the
         // runtime found but unsupported.
         s.env["PATH"] = fake_java(*this / "jdks" / "odd", "", "  " + std::string(130, 'z') + "\n")
                             .parent_path()
                             .string();
       },
       {"jdks/odd/bin/java", std::string(120, 'z'), 0, false, "PATH", false}},
      {"two JDK 11: the smaller path",
       [&](ToolchainSettings& s) {
         // Majors are equal, so the paths decide, compared as text: "jdk-11.0.10" sorts before
         // "jdk-11.0.9" because '1' is less than '9'. The version numbers themselves are not
         // compared.
         fake_java(pf / "Java" / "jdk-11.0.9", "11.0.9");
         fake_java(pf / "Java" / "jdk-11.0.10", "11.0.10");
         s.env["PROGRAMFILES"] = pf.string();
       },
       {"pf/Java/jdk-11.0.10/bin/java", "11.0.10", 11, true, "auto-scan", false}},
      {"no candidate", [&](ToolchainSettings&) {}, {"", "", 0, false, "", false}},
  };
  for (const Case& c : cases) {
    reset();
    // Taken afresh for each case, so variables set by one arrange do not reach the next.
    ToolchainSettings s = settings();
    c.arrange(s);
    const JavaStatus st = zatca_java_status(s);
    const Expect& e = c.expect;
    // The status reports resolved paths, so the expected one is resolved too, in case the world's
    // folder lies behind a link. This needs the file to exist, so it has to come after arrange.
    const std::string path = e.path.empty() ? "" : canonical(*this / e.path);
    EXPECT_EQ(st.javaFound, !e.path.empty()) << c.name;
    EXPECT_EQ(st.javaPath, path) << c.name;
    EXPECT_EQ(st.javaVersion, e.version) << c.name;
    EXPECT_EQ(st.javaMajor, e.major) << c.name;
    EXPECT_EQ(st.javaSupported, e.supported) << c.name;
    EXPECT_EQ(st.javaSource, e.source) << c.name;
    EXPECT_EQ(st.javaAutoSelected, e.auto_selected) << c.name;
    EXPECT_EQ(st.javaHome, path.empty() ? "" : fs::path(path).parent_path().parent_path().string()) << c.name;
    // The keys are compared as a list, which fixes their order in the JSON as well as their names.
    const Json j = st.to_json();
    std::vector<std::string> keys;
    for (const auto& item : j.items()) keys.push_back(item.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"javaFound", "javaPath", "javaVersion", "javaMajor", "javaSupported",
                                        "javaSource", "javaAutoSelected", "javaHome"}));
  }
}

TEST_F(JavaTest, HangingRuntimeIsGivenUpAndOthersStillCount) {
  const fs::path hang = fake_java(*this / "jdks" / "hang", "11.0.1");
  // The fake reads this file beside itself and sleeps 30 seconds, far beyond the probe timeout set
  // below.
  files::atomic_write(hang.parent_path() / "fake-java-sleep", "30");
  fake_java(*this / "pf" / "Java" / "jdk-12", "12.0.2");
  ToolchainSettings s = settings();
  s.env["TAVEK_ZATCA_JAVA"] = hang.string();
  s.env["PROGRAMFILES"] = (*this / "pf").string();
  s.java_probe_timeout = 2;  // long enough for the other runtime on a busy machine
  // The direct probe gives no value after the timeout. The status call then has to pass over the
  // same runtime, although it is the override and would report a supported 11, and go on to the
  // scanned 12.
  EXPECT_FALSE(zatca_probe_java(hang.string(), "x", s).has_value());
  const JavaStatus st = zatca_java_status(s);
  EXPECT_EQ(st.javaMajor, 12);
  EXPECT_EQ(st.javaSource, "auto-scan");
}

// JAVA_HOME and PATH lead to the same file. It is reported under JAVA_HOME, and the probe count
// shows that the second route did not start it again.
TEST_F(JavaTest, OneRuntimeReachedTwiceIsProbedOnce) {
  const fs::path java = fake_java(*this / "jdks" / "jdk-11", "11.0.2");
  ToolchainSettings s = settings();
  s.env["JAVA_HOME"] = (*this / "jdks" / "jdk-11").string();
  s.env["PATH"] = java.parent_path().string();
  const JavaStatus st = zatca_java_status(s);
  EXPECT_EQ(st.javaSource, "JAVA_HOME");
  EXPECT_FALSE(st.javaAutoSelected);
  EXPECT_EQ(probes(java), 1);
}

// The java on PATH is a link to a runtime that the folder scan finds as well. The two must be
// compared by resolved path; otherwise the chosen file would look different from the one on PATH
// and the flag would be set.
TEST_F(JavaTest, LinkOnPathToTheChosenRuntimeIsNotAnotherRuntime) {
  const fs::path java = fake_java(jvm() / "java-11-openjdk-amd64", "11.0.22");
  fs::create_symlink(java, bin() / "java");
  const JavaStatus st = zatca_java_status(settings());
  EXPECT_EQ(st.javaPath, canonical(java));
  EXPECT_EQ(st.javaSource, "PATH");
  EXPECT_FALSE(st.javaAutoSelected);
  // Run once, through the link (the fake logs beside the path it was started as).
  EXPECT_EQ(probes(bin() / "java") + probes(java), 1);
}

TEST_F(JavaTest, ProbeStartsTheFileItChecked) {
  const fs::path here = fake_java(*this / "jdks" / "jdk-11", "11.0.3");
  ToolchainSettings s = settings();
  // PATH holds a 21 while the working folder holds an 11, so the version tells which was started.
  // A bare name handed to the system would be looked up on PATH and run the 21, not the file that
  // was checked.
  s.env["PATH"] = fake_java(*this / "jdks" / "jdk-21", "21.0.1").parent_path().string();
  const fs::path saved = fs::current_path();
  fs::current_path(here.parent_path());
  const auto st = zatca_probe_java("java", "", s);
  // Put back before the assertions, since a failing ASSERT leaves the test at once and later tests
  // would run in the wrong folder.
  fs::current_path(saved);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->javaVersion, "11.0.3");
  // An empty source argument is reported as "detected".
  EXPECT_EQ(st->javaSource, "detected");
  EXPECT_EQ(st->javaPath, canonical(here));
  // A blank name and a path that is a folder both give no value instead of an error.
  EXPECT_FALSE(zatca_probe_java("  ", "", s).has_value());
  EXPECT_FALSE(zatca_probe_java((*this / "jdks").string(), "", s).has_value());
}

// Needs the distribution's Java runtime (default-jre-headless); skipped where it is missing.
TEST_F(JavaTest, DebianJavaOnPathIsFoundAndUnsupported) {
  if (!fs::exists("/usr/bin/java")) GTEST_SKIP() << "no /usr/bin/java on this machine";
  ToolchainSettings s = settings();
  s.env["PATH"] = "/usr/bin:/bin";
  const JavaStatus st = zatca_java_status(s);
  // /usr/bin/java is normally a link, and the status reports the file behind it, from which the
  // home folder is derived too.
  const std::string real = fs::canonical("/usr/bin/java").string();
  EXPECT_TRUE(st.javaFound);
  EXPECT_EQ(st.javaPath, real);
  EXPECT_EQ(st.javaSource, "PATH");
  // Tied to a distribution whose default runtime is 17; a machine with another major at this path
  // fails here instead of skipping.
  EXPECT_EQ(st.javaMajor, 17);
  EXPECT_FALSE(st.javaSupported);
  // The java on PATH is unsupported, yet the flag stays false because no other runtime was chosen
  // in its place.
  EXPECT_FALSE(st.javaAutoSelected);
  EXPECT_EQ(st.javaHome, fs::path(real).parent_path().parent_path().string());
}

}  // namespace
}  // namespace tavek::einvoice
