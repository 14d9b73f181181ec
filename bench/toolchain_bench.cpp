// The toolchain status against its floor in the same run. The status walks an SDK tree of 2,000
// files with 20 jars, probes three java candidates and reads the jars' manifests; the reference
// does the three java -version runs, one walk of the tree and one manifest read by hand. The java
// stand-ins are shell scripts written here (benchmark builds carry no test fakes).
#include <benchmark/benchmark.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "bench/ratio_reporter.h"
#include "platform/process.h"
#include "server/einvoice/toolchain/tool_scan.h"
#include "server/einvoice/toolchain/toolchain.h"

namespace {

namespace fs = std::filesystem;
using namespace tavek;

// Spelt out because `"literal" + std::to_string(n)` trips a false -Wrestrict in g++ 12.
std::string tag(const char* text, int n) { return std::string(text).append(std::to_string(n)); }

// The settings and paths point into dir, which is declared first so that it is built before them
// and destroyed after them.
struct World {
  files::TempDir dir{"tavek-toolchain-bench-"};
  einvoice::ToolchainSettings settings;
  std::vector<fs::path> javas;
  fs::path jar;

  World() {
    const fs::path sdk = dir / "program" / "ZATCA_SDK";
    fs::create_directories(sdk / "Configuration");
    // The 21 files left out are the fatoora script and the 20 jars made below, so the SDK tree
    // holds 1,979 + 1 + 20 = 2,000 files. The remainder by 40 spreads the XML files over d0 to
    // d39, about 50 in each.
    for (int i = 0; i < 2000 - 21; ++i) {
      const fs::path f = sdk / "Data" / tag("d", i % 40) / tag("f", i).append(".xml");
      fs::create_directories(f.parent_path());
      files::write_in_place(f, "<x/>");
    }
    fs::create_directories(sdk / "Apps");
    files::write_in_place(sdk / "Apps" / "fatoora", "#!/bin/sh\n", 0755);
    for (int i = 0; i < 20; ++i) {
      const fs::path j = i == 0 ? sdk / "Apps" / "cli-jar-with-dependencies.jar"
                                : sdk / "Lib" / tag("lib", i).append(".jar");
      fs::create_directories(j.parent_path());
      int err = 0;
      zip_t* z = zip_open(j.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
      // Static because zip_source_buffer keeps a pointer and libzip reads the bytes only in
      // zip_close. The length leaves out the terminating zero. BM_ToolchainStatus expects the same
      // 3.0.8, so change both together.
      static const char kManifest[] =
          "Manifest-Version: 1.0\nMain-Class: a.B\nImplementation-Version: 3.0.8\n";
      zip_file_add(z, "META-INF/MANIFEST.MF", zip_source_buffer(z, kManifest, sizeof kManifest - 1, 0), 0);
      zip_close(z);
      if (i == 0) jar = j;
    }
    const char* homes[] = {"bin-path", "local/Programs/Microsoft/jdk-11", "local/Java/jdk-12"};
    for (const char* h : homes) {
      // "bin-path" holds java directly, as a PATH entry does; the other two are JDK homes with
      // java under bin, such as local/Java/jdk-12/bin/java.
      const fs::path java =
          fs::path(h).filename() == "bin-path" ? dir / h / "java" : dir / h / "bin" / "java";
      fs::create_directories(java.parent_path());
      // The version goes to stderr, as a real java -version prints it, which is why the reference
      // run merges the outputs.
      files::write_in_place(java, "#!/bin/sh\necho 'openjdk version \"11.0.2\"' >&2\n", 0755);
      javas.push_back(java);
    }
    settings.env = {{"PATH", (dir / "bin-path").string() + ":/usr/bin:/bin"},
                    {"HOME", (dir / "home").string()},
                    {"LOCALAPPDATA", (dir / "local").string()}};
    settings.sdk_dir = sdk;
    settings.system_jdk_dir = dir / "no-jvm";
  }
};

// Built on the first call and shared, so both benchmarks work on the same tree.
World& world() {
  static World w;
  return w;
}

void BM_ToolchainStatus(benchmark::State& state) {
  for (auto _ : state) {
    einvoice::ToolchainStatus st = einvoice::zatca_sdk_status(world().settings);
    // A wrong answer is reported as an error, so a status that fails early cannot pass for a fast
    // one.
    if (st.sdkVersion != "3.0.8" || !st.java.javaSupported) state.SkipWithError("unexpected status");
    benchmark::DoNotOptimize(st);
  }
}

void BM_ThreeProbesOneWalkOneManifest(benchmark::State& state) {
  for (auto _ : state) {
    for (const fs::path& java : world().javas) {
      platform::RunOptions run;
      run.argv = {java.string(), "-version"};
      run.env = world().settings.env;
      run.merge_output = true;
      run.timeout_seconds = 8;
      benchmark::DoNotOptimize(platform::run(run));
    }
    std::size_t entries = 0;
    // Counting gives the walk a result that DoNotOptimize can keep alive.
    einvoice::walk_tree(world().settings.sdk_dir, [&](const fs::directory_entry&) {
      ++entries;
      return true;
    });
    benchmark::DoNotOptimize(entries);
    benchmark::DoNotOptimize(einvoice::jar_manifest(world().jar));
  }
}

BENCHMARK(BM_ToolchainStatus)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ThreeProbesOneWalkOneManifest)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  tavek::bench::RatioReporter reporter;
  // Both timings must exist before the ratio, which finds them by name: renaming a benchmark
  // function means changing its string here.
  if (!tavek::bench::run_benchmarks(argc, argv, reporter)) return 1;
  reporter.print_ratio("toolchain status / its floor", "BM_ToolchainStatus",
                       "BM_ThreeProbesOneWalkOneManifest");
  return 0;
}
