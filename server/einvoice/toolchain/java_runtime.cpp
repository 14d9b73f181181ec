/*
 * Finds installed Java runtimes, runs them to learn their versions and picks one for the SDK.
 * zatca_java_status takes the candidates from gather, drops repeats by resolved path, passes the
 * rest to zatca_probe_java and ranks what answered. The order of gathering matters: the first way
 * a file is reached gives it its source label, and the first runtime that ran is the fallback when
 * none is supported.
 */
#include "server/einvoice/toolchain/java_runtime.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <tuple>
#include <vector>

#include "base/text.h"
#include "server/einvoice/toolchain/tool_scan.h"

namespace tavek::einvoice {

namespace fs = std::filesystem;

namespace {

// Limits one scan call, that is one folder with one name prefix, not the whole search.
constexpr std::size_t kScanMatches = 6;
constexpr std::size_t kFallbackChars = 120;

bool supported(std::int64_t major) { return major >= 11 && major < 15; }

bool ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Stops at INT64_MAX before the multiplication could overflow. Such a value lies far outside the
// supported range, so an absurd version is just unsupported.
std::int64_t to_int(std::u32string_view digits) {
  std::int64_t v = 0;
  for (char32_t c : digits) {
    if (v > (INT64_MAX - 9) / 10) return INT64_MAX;
    v = v * 10 + (c - U'0');
  }
  return v;
}

struct VersionPhrase {
  std::u32string groups[3];
  int count = 0;
};

// version, white space, a double quote, then up to three dot-separated ASCII digit groups.
std::optional<VersionPhrase> version_phrase(std::u32string_view s) {
  // Tries each position, so text ahead of the phrase, or an earlier "version" without a quoted
  // number, does not hide it.
  for (std::size_t start = 0; start < s.size(); ++start) {
    std::size_t i = start;
    if (!detail::literal_at(s, i, "version")) continue;
    const std::size_t after_space = detail::skip_space(s, i);
    if (after_space == i || after_space >= s.size() || s[after_space] != U'"') continue;
    i = after_space + 1;
    VersionPhrase v;
    while (v.count < 3) {
      std::size_t j = i;
      if (v.count > 0) {
        // Groups after the first need a dot with digits behind it; otherwise the groups already
        // read stand. Thus version "11.0.21" gives 11, 0 and 21, and version "17-ea" gives just
        // 17.
        if (j >= s.size() || s[j] != U'.') break;
        ++j;
      }
      const std::size_t digits_start = j;
      while (j < s.size() && ascii_digit(s[j])) ++j;
      if (j == digits_start) break;
      v.groups[v.count++] = std::u32string(s.substr(digits_start, j - digits_start));
      i = j;
    }
    if (v.count > 0) return v;
  }
  return std::nullopt;
}

fs::path java_home_of(const std::string& java_path) {
  return fs::path(java_path).parent_path().parent_path();
}

struct Candidate {
  fs::path path;
  std::string source;
};

// Base folder / pattern with one "*" component, its first matches in listing order.
void scan(const fs::path& base, const fs::path& before, const std::string& prefix, const fs::path& after,
          std::vector<Candidate>& out) {
  const fs::path dir = base / before;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that is missing or cannot be read adds no candidates and is not an error.
  if (ec) return;
  std::size_t taken = 0;
  for (const fs::directory_iterator end; it != end && taken < kScanMatches; it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!text::starts_with(name, prefix)) continue;
    const fs::path hit = it->path() / after;
    std::error_code exists_ec;
    // Folders without the java file are skipped before counting, so they do not use up the limit.
    if (!fs::exists(hit, exists_ec)) continue;
    out.push_back({hit, "auto-scan"});
    ++taken;
  }
}

// Candidates are listed from the explicit settings to the scanned folders, and their order carries
// into the results. path_hit stays empty unless a java is found on PATH.
std::vector<Candidate> gather(const ToolchainSettings& s, fs::path& path_hit) {
  std::vector<Candidate> out;
  if (std::string v = text::trim(detail::env_value(s, "TAVEK_ZATCA_JAVA")); !v.empty())
    out.push_back({v, "TAVEK_ZATCA_JAVA"});
  if (std::string v = text::trim(detail::env_value(s, "JAVA_HOME")); !v.empty())
    out.push_back({fs::path(v) / "bin" / "java", "JAVA_HOME"});
  std::optional<fs::path> hit = detail::find_program(s, "java");
  if (!hit) hit = detail::find_program(s, "java.exe");
  if (hit) {
    path_hit = *hit;
    out.push_back({*hit, "PATH"});
  }
  std::vector<fs::path> bases;
  try {
    // If the local data folder cannot be determined, the search goes on with the remaining bases.
    bases.push_back(detail::local_app_data(s));
  } catch (const std::exception&) {
  }
  for (const char* var : {"PROGRAMFILES", "PROGRAMFILES(X86)"})
    if (std::string v = text::trim(detail::env_value(s, var)); !v.empty()) bases.emplace_back(v);
  const fs::path bin_java = fs::path("bin") / "java";
  for (const fs::path& base : bases) {
    for (const char* vendor : {"Programs/Microsoft", "Microsoft", "Eclipse Adoptium", "Java"}) {
      for (int major = 11; major <= 14; ++major)
        scan(base, vendor, std::string("jdk-").append(std::to_string(major)), bin_java, out);
    }
  }
  if (!s.system_jdk_dir.empty()) {
    for (int major = 11; major <= 14; ++major) {
      scan(s.system_jdk_dir, {}, std::string("jdk-").append(std::to_string(major)), bin_java, out);
      scan(s.system_jdk_dir, {}, std::string("java-").append(std::to_string(major)).append("-"), bin_java,
           out);
    }
  }
  return out;
}

// One key per file: links resolved where they exist, so one runtime reached twice runs once.
std::string identity(const fs::path& p) {
  // A path that cannot be resolved falls back to its lower-cased text.
  if (auto r = detail::resolved(p)) return r->string();
  return text::lower(p.string());
}

}  // namespace

Json JavaStatus::to_json() const {
  Json out = Json::object();
  out["javaFound"] = javaFound;
  out["javaPath"] = javaPath;
  out["javaVersion"] = javaVersion;
  out["javaMajor"] = javaMajor;
  out["javaSupported"] = javaSupported;
  out["javaSource"] = javaSource;
  out["javaAutoSelected"] = javaAutoSelected;
  out["javaHome"] = javaHome;
  return out;
}

std::optional<JavaStatus> zatca_probe_java(const std::string& java_path, const std::string& source,
                                           const ToolchainSettings& s) {
  const std::string path = text::trim(java_path);
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  platform::RunOptions run;
  // The file just checked is the one started: a bare name would otherwise be looked up on PATH.
  run.argv = {path.find('/') == std::string::npos ? std::string("./").append(path) : path, "-version"};
  run.env = s.env;
  run.timeout_seconds = s.java_probe_timeout;
  // Java prints its version on standard error, so both streams are read together.
  run.merge_output = true;
  const platform::RunResult r = platform::run(run);
  if (!r.started || r.timed_out) return std::nullopt;
  const auto resolved = detail::resolved(path);
  if (!resolved) return std::nullopt;

  const std::string output = text::trim(text::decode_replacing(r.out));
  JavaStatus st;
  st.javaFound = true;
  st.javaPath = resolved->string();
  // The dereference relies on decode_replacing having already replaced invalid bytes, so the
  // strict decoding has valid text to work on.
  if (auto v = version_phrase(*text::decode_strict(output))) {
    std::string joined;
    for (int k = 0; k < v->count; ++k) {
      if (k) joined += '.';
      joined += text::encode_utf8(v->groups[k]);
    }
    st.javaVersion = joined;
    st.javaMajor = to_int(v->groups[0]);
    // Releases before Java 9 put the major second: "1.8.0" gives 1, 8 and 0, so the major becomes
    // 8.
    if (st.javaMajor == 1 && v->count > 1) st.javaMajor = to_int(v->groups[1]);
  } else {
    // The major stays 0 here, so a runtime with unreadable output counts as found but not
    // supported.
    st.javaVersion = text::cut(output, kFallbackChars);
  }
  st.javaSupported = supported(st.javaMajor);
  st.javaSource = source.empty() ? "detected" : source;
  return st;
}

JavaStatus zatca_java_status(const ToolchainSettings& s) {
  fs::path path_hit;
  std::vector<JavaStatus> results;
  std::set<std::string> seen;
  for (const Candidate& c : gather(s, path_hit)) {
    // The key is recorded before the probe, so a file that fails to run is not tried again through
    // another route.
    if (c.path.empty() || !seen.insert(identity(c.path)).second) continue;
    if (auto st = zatca_probe_java(c.path.string(), c.source, s)) results.push_back(std::move(*st));
  }
  // These pointers refer into results, which must not grow from here on.
  std::vector<const JavaStatus*> good;
  for (const JavaStatus& r : results)
    if (r.javaSupported) good.push_back(&r);
  JavaStatus chosen;
  if (!good.empty()) {
    // An override sorts first, then the distance from 11, then the path. With 14 from JAVA_HOME,
    // 17 on PATH and 11 from a scan, 17 has already been left out and 11 wins over 14;
    // javaAutoSelected then becomes true because PATH leads to another file.
    auto key = [](const JavaStatus* r) {
      const std::int64_t major = r->javaMajor == 0 ? 99 : r->javaMajor;
      return std::make_tuple(r->javaSource == "TAVEK_ZATCA_JAVA" ? 0 : 1, std::llabs(major - 11), major,
                             std::string_view(r->javaPath));
    };
    std::stable_sort(good.begin(), good.end(), [&](auto* a, auto* b) { return key(a) < key(b); });
    chosen = *good.front();
    // The PATH hit is often a link (/usr/bin/java); the same runtime reached through it is not
    // another one.
    chosen.javaAutoSelected = !path_hit.empty() && identity(chosen.javaPath) != identity(path_hit);
  } else if (!results.empty()) {
    // No runtime is supported, but one that ran is still returned so that its path and version can
    // be shown; javaSupported stays false.
    chosen = results.front();
    chosen.javaAutoSelected = false;
  } else {
    return JavaStatus{};
  }
  // The probe leaves javaHome empty, so it is derived here from the resolved path:
  // /opt/jdk/bin/java gives /opt/jdk.
  chosen.javaHome = java_home_of(chosen.javaPath).string();
  return chosen;
}

}  // namespace tavek::einvoice
