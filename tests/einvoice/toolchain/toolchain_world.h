#pragma once
// A world for the toolchain lookups: a temporary folder holding a program folder with its SDK
// folder, a PATH folder, a home folder, JDK-shaped folders with copies of the fake java, and jars.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/files.h"
#include "server/einvoice/toolchain/toolchain_settings.h"
#include "tests/support/test_support.h"

namespace tavek::einvoice::testing {

namespace fs = std::filesystem;

class ToolchainWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    fs::create_directories(home());
    fs::create_directories(jvm());
  }

  // Environment of the lookups: nothing of the real machine.
  ToolchainSettings settings() const {
    ToolchainSettings s;
    s.env = {
        {"PATH", bin().string()}, {"HOME", home().string()}, {"LOCALAPPDATA", (dir_ / "local").string()}};
    s.sdk_dir = sdk_dir();
    s.system_jdk_dir = jvm();
    return s;
  }

  fs::path sdk_dir() const { return dir_ / "program" / "ZATCA_SDK"; }
  fs::path bin() const { return dir_ / "bin"; }
  fs::path home() const { return dir_ / "home"; }
  fs::path jvm() const { return dir_ / "jvm"; }
  fs::path operator/(const fs::path& p) const { return dir_ / p; }

  static fs::path touch(const fs::path& p, const std::string& content = "x", mode_t mode = 0755) {
    fs::create_directories(p.parent_path());
    files::atomic_write(p, content, mode);
    return p;
  }

  // A ZIP archive with the given manifest text (none when nullopt) and one class entry.
  static fs::path jar(const fs::path& p, const std::optional<std::string>& manifest = "Main-Class: a.B\n") {
    fs::create_directories(p.parent_path());
    int err = 0;
    zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(z, nullptr);
    static const char kClass[] = "class";
    zip_file_add(z, "a/B.class", zip_source_buffer(z, kClass, sizeof kClass - 1, 0), ZIP_FL_OVERWRITE);
    std::string* text = manifest ? new std::string(*manifest) : nullptr;
    if (text) {
      zip_source_t* src = zip_source_buffer(z, text->data(), text->size(), 0);
      zip_file_add(z, "META-INF/MANIFEST.MF", src, ZIP_FL_OVERWRITE);
    }
    EXPECT_EQ(zip_close(z), 0);
    delete text;
    return p;
  }

  // A copy of the fake java at <folder>/bin/java reporting the version (or the whole output).
  static fs::path fake_java(const fs::path& folder, const std::string& version = "11.0.21",
                            const std::optional<std::string>& output = std::nullopt) {
    const fs::path java = folder / "bin" / "java";
    fs::create_directories(java.parent_path());
    fs::copy_file(tavek::testing::fake_path("java"), java, fs::copy_options::overwrite_existing);
    files::atomic_write(java.parent_path() / "fake-java-version", version);
    if (output) files::atomic_write(java.parent_path() / "fake-java-output", *output);
    return java;
  }

  static int probes(const fs::path& java) {
    const auto log = files::read(java.parent_path() / "probes.log");
    if (!log) return 0;
    int n = 0;
    for (char c : *log) n += c == '\n';
    return n;
  }

  static std::string canonical(const fs::path& p) { return fs::canonical(p).string(); }

  files::TempDir dir_{"tavek-toolchain-"};
};

}  // namespace tavek::einvoice::testing
