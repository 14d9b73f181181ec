// The package steps of an update against the command-line tools doing the same work: the download of
// a 50 MB package of 40 members over loopback HTTPS (against curl), its verification (against
// sha256sum of the package) and its staging (against unzip and sha256sum of the listed files). The
// service runs in a child process, so this process's peak memory is the update client's alone: its
// growth over one whole run of the steps is reported too (the package is never held whole in memory).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "bench/ratio_reporter.h"
#include "platform/process.h"
#include "tests/fakes/update_service/fake_update_service.h"
#include "tests/support/test_ca.h"
#include "update/apply.h"
#include "update/package_download.h"
#include "update/update_config.h"

namespace {

namespace fs = std::filesystem;
namespace us = tavek::fakes::update_service;
using namespace tavek;

constexpr int kMembers = 40;
// 50,000,000 bytes over 40 members gives 1,250,000 bytes each. The division is an integer one, so
// a count that does not divide evenly makes the package slightly smaller.
constexpr std::size_t kMemberBytes = 50 * 1000 * 1000 / kMembers;

// Filled once by start_world() and read by the benchmarks through the global pointer. It lives on
// the heap so that stop_world() decides when it ends, after the child has gone.
struct World {
  files::TempDir dir{"tavek-update-bench-"};
  std::string url;
  Json manifest;
  std::uint64_t size = 0;
  fs::path package;  // a downloaded copy, for the steps after the download
  std::vector<std::string> listed;
  pid_t service = -1;
  int hold = -1;  // the service runs until this pipe closes
};

World* world = nullptr;

// Even members are pseudo-random bytes that hardly compress, odd ones repetitive text that
// compresses well, so unpacking meets both kinds. The index is the seed, which makes each run
// build the same content.
std::string member_bytes(int i) {
  std::string s;
  s.reserve(kMemberBytes);
  if (i % 2 == 0) {
    std::mt19937_64 rng(static_cast<std::uint64_t>(i));
    while (s.size() + 8 <= kMemberBytes) {
      const std::uint64_t v = rng();
      s.append(reinterpret_cast<const char*>(&v), 8);
    }
    // With 1,250,000 bytes the loop ends exactly full (156,250 words of 8 bytes); the padding
    // matters only for a size that is not a multiple of 8.
    s.resize(kMemberBytes, 'x');
  } else {
    int line = 0;
    while (s.size() < kMemberBytes)
      s += "سطر " + std::to_string(++line) + ": the quick brown fox jumps over the lazy dog\n";
    // The last line usually overshoots, so the text is cut at the exact byte count, even in the
    // middle of a line.
    s.resize(kMemberBytes);
  }
  return s;
}

// The service in a child of its own, started before this process has any thread.
void start_world() {
  world = new World;
  // Called before the fork, so the child inherits whatever state this call set up.
  const auto& ca = testing::TestCa::shared();
  us::Package p;
  {
    us::PackageBuilder b;
    for (int i = 0; i < kMembers; ++i) {
      // Gives bin/part0.dat, web/page1.txt, bin/part2.dat and so on; the index keeps the names
      // distinct.
      const std::string name =
          (i % 2 == 0 ? "bin/part" : "web/page") + std::to_string(i) + (i % 2 == 0 ? ".dat" : ".txt");
      b.file(name, member_bytes(i));
      world->listed.push_back(name);
    }
    // The same two strings go to us::manifest below, so that package and manifest describe one
    // release.
    b.release_manifest("1.2.0", "RC3.0.1");
    p = b.build();
  }
  // to_parent carries the port number once. hold never carries data: its closing is the signal,
  // and the kernel also closes it if this process dies, so the child is not left running.
  int to_parent[2], hold[2];
  if (::pipe(to_parent) != 0 || ::pipe(hold) != 0) std::abort();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(to_parent[0]);
    ::close(hold[1]);
    {
      // The inner scope matters: the service is destroyed at its closing brace, whereas _exit runs
      // no destructors.
      us::FakeUpdateService svc;
      svc.put_package("p.zip", std::move(p.bytes));
      const int port = svc.port();
      // The raw int needs no encoding, as both ends are the same program on the same machine.
      if (::write(to_parent[1], &port, sizeof port) != sizeof port) ::_exit(1);
      char c;
      // Blocks until end of file. That comes only because the child has closed its own copy of the
      // write end; with it open, read would wait forever.
      while (::read(hold[0], &c, 1) > 0) {
      }
    }
    ::_exit(0);
  }
  ::close(to_parent[1]);
  ::close(hold[0]);
  world->service = child;
  world->hold = hold[1];
  int port = 0;
  // Also the wait for the service to be up. If the child exits early, read returns 0 and the run
  // aborts; this relies on the parent having closed its write end just above.
  if (::read(to_parent[0], &port, sizeof port) != sizeof port) std::abort();
  ::close(to_parent[0]);

  world->url = "https://127.0.0.1:" + std::to_string(port) + "/packages/p.zip";
  world->size = p.size;
  world->manifest = us::manifest("stable", "1.2.0", "RC3.0.1");
  world->manifest["packageUrl"] = world->url;
  world->manifest["packageSha256"] = p.sha256;
  world->manifest["packageSize"] = p.size;
  // Swapping with a temporary gives the 50 MB buffer back now, which clear() need not do. The
  // child has its own copy since the fork.
  std::string().swap(p.bytes);

  update::UpdateConfig cfg =
      update::UpdateConfig::load({{"TAVEK_UPDATE_CA_FILE", ca.ca_file.string()}}, world->dir.path());
  // download() takes no configuration argument, so the one naming the test CA has to be installed
  // before the first call.
  update::install_update_config(cfg);
  fs::create_directories(world->dir / "updates");
  world->package = world->dir / "package.zip";
  update::download(world->url, world->package, world->size);
}

// The order is fixed: closing the pipe ends the child's read loop, and only then can waitpid
// return. Waiting first would hang.
void stop_world() {
  ::close(world->hold);
  ::waitpid(world->service, nullptr, 0);
  delete world;
}

// The measured time includes starting the process. A tool that fails marks its benchmark as
// failed, with its error output in the message, so its time is not taken for a result.
void run_tool(benchmark::State& state, const std::vector<std::string>& argv) {
  platform::RunOptions o;
  o.argv = argv;
  o.timeout_seconds = 120;
  const platform::RunResult r = platform::run(o);
  if (!r.ok()) state.SkipWithError((argv.front() + " failed: " + r.start_error + r.err).c_str());
}

void BM_Download(benchmark::State& state) {
  const fs::path dest = world->dir / "updates" / "dl.zip";
  for (auto _ : state) update::download(world->url, dest, world->size);
  // The total over all iterations, from which the library derives bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * world->size));
}

void BM_Verify(benchmark::State& state) {
  for (auto _ : state) update::verify_package_zip(world->package, world->manifest);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * world->size));
}

// Each iteration stages into a new empty folder. Creating and removing it happens with the clock
// paused, so only stage_package is measured.
void BM_Stage(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path staging = files::make_temp_dir("stage-", world->dir.path());
    state.ResumeTiming();
    benchmark::DoNotOptimize(update::stage_package(world->package, staging));
    state.PauseTiming();
    fs::remove_all(staging);
    state.ResumeTiming();
  }
}

// With -f an HTTP error makes curl exit with a failure, so a short error answer cannot pass for a
// fast download.
void BM_RefCurl(benchmark::State& state) {
  const std::string dest = (world->dir / "curl.zip").string();
  for (auto _ : state)
    run_tool(state, {"curl", "-s", "-f", "--cacert", testing::TestCa::shared().ca_file.string(), "-o", dest,
                     world->url});
}

void BM_RefSha256sum(benchmark::State& state) {
  for (auto _ : state) run_tool(state, {"sha256sum", world->package.string()});
}

void BM_RefUnzipAndSha256sum(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path out = files::make_temp_dir("unzip-", world->dir.path());
    // One sha256sum process gets all the files: the program name and 40 paths make 41 arguments,
    // put together while the clock is paused.
    std::vector<std::string> sums = {"sha256sum"};
    for (const auto& name : world->listed) sums.push_back((out / name).string());
    state.ResumeTiming();
    run_tool(state, {"unzip", "-q", "-d", out.string(), world->package.string()});
    run_tool(state, sums);
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
}

// Real time is needed because curl, unzip and sha256sum work in other processes, whose CPU time
// would not show in this one. The function names are also the keys main() looks up, so a rename
// must be made in both places.
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1)->Repetitions(3);
BENCHMARK(BM_RefCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1)->Repetitions(3);
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1)->Repetitions(3);
BENCHMARK(BM_RefSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1)->Repetitions(3);
BENCHMARK(BM_Stage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1)->Repetitions(3);
BENCHMARK(BM_RefUnzipAndSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1)->Repetitions(3);

// Reads one value in KiB: for "VmRSS:   20480 kB" stol skips the blanks, stops at the unit and
// returns 20480. A missing field gives -1.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string want = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(want, 0) == 0) return std::stol(line.substr(want.size()));
  }
  return -1;
}

// The peak resident memory that one whole run of the steps adds: the peak is reset first, where the kernel
// allows it.
std::string memory_growth() {
  // The temporary stream closes at the end of this statement, so the reset reaches the kernel
  // before VmRSS is read. If the reset is refused, the peak still includes the setup and the
  // growth reads too high.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kib("VmRSS");
  const fs::path dest = world->dir / "updates" / "mem.zip";
  update::download(world->url, dest, world->size);
  update::verify_package_zip(dest, world->manifest);
  const fs::path staging = files::make_temp_dir("stage-", world->dir.path());
  update::stage_package(dest, staging);
  // Read before the clean-up, so that only the three steps count. A start of 20480 KiB and a peak
  // of 30720 KiB print as 10.00 MiB.
  const long peak = status_kib("VmHWM");
  fs::remove_all(staging);
  char line[160];
  std::snprintf(
      line, sizeof line,
      "peak resident memory growth of download, verification and staging: %.2f MiB (target under 32)",
      static_cast<double>(peak - before) / 1024.0);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  start_world();
  // First, while the heap holds nothing of the timed runs that the steps could reuse.
  const std::string memory = memory_growth();
  tavek::bench::RatioReporter reporter;
  const bool ok = tavek::bench::run_benchmarks(argc, argv, reporter);
  if (ok) {
    std::printf("%s\n", memory.c_str());
    reporter.print_ratio("download", "BM_Download", "BM_RefCurl");
    reporter.print_ratio("verification", "BM_Verify", "BM_RefSha256sum");
    reporter.print_ratio("staging", "BM_Stage", "BM_RefUnzipAndSha256sum");
    // The overall ratio compares summed times, so a long step weighs more than a short one: 300 ms
    // against 200 ms gives 1.5, whatever the single ratios are.
    const double ours =
        reporter.time_of("BM_Download") + reporter.time_of("BM_Verify") + reporter.time_of("BM_Stage");
    const double ref = reporter.time_of("BM_RefCurl") + reporter.time_of("BM_RefSha256sum") +
                       reporter.time_of("BM_RefUnzipAndSha256sum");
    // The sums are stored under names of their own so that print_ratio can look them up like
    // benchmark results.
    reporter.record("package steps", ours);
    reporter.record("tools", ref);
    reporter.print_ratio("package steps (target at most 2.0)", "package steps", "tools");
  }
  // Runs after failed benchmarks too, so the child is ended and reaped either way.
  stop_world();
  return ok ? 0 : 1;
}
