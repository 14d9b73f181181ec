/*
 * Answers three questions about an unpacked SDK tree: where its root is, which jar is its
 * command-line jar and which release it holds. The jar search starts at the root, gathers
 * candidates from the whole tree, scores the resolved files by name, folder and manifest, and
 * keeps the best. The release is sought in path names, then in the jar's manifest, and last by
 * running the jar and reading its banner. The text parsers work on decoded code points and share
 * the matching helpers of the tool scan. Nothing is cached, so a jar lookup walks the tree again.
 */
#include "server/einvoice/toolchain/sdk_layout.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <vector>

#include "base/text.h"
#include "server/einvoice/number_rules.h"
#include "server/einvoice/toolchain/tool_scan.h"

namespace tavek::einvoice {

namespace fs = std::filesystem;

namespace {

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// Expects a lower-cased name. The tests are for substrings and add up:
// "cli-jar-with-dependencies.jar" gets 1000 + 220 + 180 = 1400, while "einvoice-cli-sources.jar"
// gets 220 + 80 - 500 = -200. The penalties are large enough to sink a source or documentation jar
// that otherwise looks right.
int name_score(const std::string& name) {
  int score = 0;
  if (name == "cli-jar-with-dependencies.jar") score += 1000;
  if (contains(name, "cli")) score += 220;
  if (contains(name, "with-dependencies")) score += 180;
  if (contains(name, "fatoora") || contains(name, "einvoice")) score += 80;
  if (contains(name, "validation")) score -= 260;
  if (contains(name, "source") || contains(name, "javadoc")) score -= 500;
  return score;
}

// Compares whole path parts, and either kind counts once: Lib/Java/x.jar gets 15, not 30, and a
// folder named Lib.Java gets nothing. Folders above the SDK root count as well, since the full
// path is read.
int location_score(const fs::path& p) {
  bool apps = false, lib = false;
  for (const fs::path& part : p) {
    const std::string c = detail::lower_name(part);
    apps = apps || c == "apps";
    lib = lib || c == "lib" || c == "java";
  }
  return (apps ? 40 : 0) + (lib ? 15 : 0);
}

// A line that begins with Main-Class, white space allowed before the colon.
bool has_main_class(std::u32string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!detail::at_line_start(s, i)) continue;
    std::size_t j = i;
    if (!detail::literal_at(s, j, "Main-Class")) continue;
    j = detail::skip_space(s, j);
    if (j < s.size() && s[j] == U':') return true;
  }
  return false;
}

// The value of the first "<name> : value" line, the way a multi-line pattern with \s* around the
// colon and a non-empty value up to the line end reads it.
std::optional<std::u32string> attribute(std::u32string_view s, std::string_view name) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!detail::at_line_start(s, i)) continue;
    std::size_t j = i;
    if (!detail::literal_at(s, j, name)) continue;
    j = detail::skip_space(s, j);
    // Without a colon after the name this is a longer attribute that only begins the same way, so
    // the search goes on.
    if (j >= s.size() || s[j] != U':') continue;
    const std::size_t colon = j;
    // The skipped white space includes line ends, so an empty value takes the text of the next
    // line, as \s* would.
    std::size_t v = detail::skip_space(s, colon + 1);
    if (v >= s.size()) {
      // Give back trailing white space until a character other than CR or LF can start the value.
      while (v > colon + 1 && (s[v - 1] == U'\r' || s[v - 1] == U'\n')) --v;
      // Nothing but line ends followed the colon, so there is no value to give.
      if (v == colon + 1) continue;
      // Steps back onto the last character that is no line end: for "Name: " and a line feed at
      // the end of the text, the value is the single space.
      --v;
    }
    std::size_t end = v;
    while (end < s.size() && s[end] != U'\r' && s[end] != U'\n') ++end;
    return std::u32string(s.substr(v, end - v));
  }
  return std::nullopt;
}

// "R3.4.1", "v3.4", "sdk-238-R3.4.4": the first two- or three-part number not glued to an ASCII
// digit on either side (its digits may be of any script), an R before it dropped.
std::optional<std::u32string> name_version(std::u32string_view s) {
  auto digit = [&](std::size_t k) { return k < s.size() && text::decimal_digit_value(s[k]) >= 0; };
  auto run_end = [&](std::size_t k) {
    while (digit(k)) ++k;
    return k;
  };
  auto number_at = [&](std::size_t q) -> std::optional<std::u32string> {
    if (!digit(q)) return std::nullopt;
    std::size_t k = run_end(q);
    if (k >= s.size() || s[k] != U'.' || !digit(k + 1)) return std::nullopt;
    k = run_end(k + 1);
    if (k < s.size() && s[k] == U'.' && digit(k + 1)) k = run_end(k + 1);
    return std::u32string(s.substr(q, k - q));
  };
  // A number may begin at the start of the text or right after a character that is not an ASCII
  // digit, so "12.5" is never read as "2.5". In "sdk-238-R3.4.4" the try after the first hyphen
  // fails for want of a dot; the one after the second drops the R and returns "3.4.4".
  for (std::size_t start = 0; start <= s.size(); ++start) {
    std::optional<std::size_t> prefixes[2];
    if (start == 0) prefixes[0] = 0;
    if (start < s.size() && !(s[start] >= U'0' && s[start] <= U'9')) prefixes[1] = start + 1;
    for (const auto& p : prefixes) {
      if (!p) continue;
      std::size_t q = *p;
      if (q < s.size() && (s[q] == U'R' || s[q] == U'r')) {
        if (auto n = number_at(q + 1)) return n;
      }
      if (auto n = number_at(q)) return n;
    }
  }
  return std::nullopt;
}

// "ZATCA E-Invoice Java SDK 3.0.8", words apart by any white space, any letter case.
std::optional<std::u32string> banner_version(std::u32string_view s) {
  static constexpr std::string_view words[] = {"ZATCA", "E-Invoice", "Java", "SDK"};
  auto ascii_digit = [&](std::size_t k) { return k < s.size() && s[k] >= U'0' && s[k] <= U'9'; };
  for (std::size_t start = 0; start < s.size(); ++start) {
    std::size_t i = start;
    bool ok = true;
    for (std::string_view w : words) {
      if (!detail::literal_at(s, i, w)) {
        ok = false;
        break;
      }
      const std::size_t after = detail::skip_space(s, i);
      // White space is required after each word, the last one included, so "SDK3.0.8" does not
      // match.
      if (after == i) {
        ok = false;
        break;
      }
      i = after;
    }
    if (!ok || !ascii_digit(i)) continue;
    std::size_t k = i;
    while (ascii_digit(k)) ++k;
    int parts = 0;
    while (parts < 2 && k < s.size() && s[k] == U'.' && ascii_digit(k + 1)) {
      ++k;
      while (ascii_digit(k)) ++k;
      ++parts;
    }
    if (parts >= 1) return std::u32string(s.substr(i, k - i));
  }
  return std::nullopt;
}

// A version counts only when the shared number rules can read it; detection uses this to decide
// whether to try the next source.
bool has_version(const std::string& t) { return !zatca_version_tuple(Json(t)).empty(); }

}  // namespace

fs::path zatca_sdk_root(const fs::path& sdk) {
  if (sdk.empty()) throw std::invalid_argument("no SDK path given");
  const fs::path p = fs::weakly_canonical(fs::absolute(sdk));
  // Only folders above the path are tested, not the path itself. The climb ends where a folder is
  // its own parent, which is the top of the file system.
  for (fs::path dir = p.parent_path();; dir = dir.parent_path()) {
    if (detail::is_folder(dir / "Apps") && detail::is_folder(dir / "Configuration")) return dir;
    if (dir == dir.parent_path()) break;
  }
  // Matches the usual layout: /x/sdk/Apps/fatoora.bat gives /x/sdk.
  return p.parent_path().parent_path();
}

std::string zatca_sdk_cli_jar(const fs::path& sdk) {
  fs::path root;
  try {
    root = zatca_sdk_root(sdk);
  } catch (const std::exception&) {
    return {};
  }
  std::vector<fs::path> candidates;
  // The well-known places go first, so they win a full tie in the stable sort below and remain
  // candidates even if the walk cannot list the root. The walk finds them again, and the duplicate
  // check drops the second sighting.
  for (const fs::path& preferred : {root / "Apps" / "cli-jar-with-dependencies.jar",
                                    root / "Lib" / "Java" / "cli-jar-with-dependencies.jar",
                                    root / "Lib" / "java" / "cli-jar-with-dependencies.jar",
                                    root / "Lib.Java" / "cli-jar-with-dependencies.jar"}) {
    if (detail::is_regular(preferred)) candidates.push_back(preferred);
  }
  std::vector<fs::path> found;
  const bool listed = walk_tree(root, [&](const fs::directory_entry& e) {
    if (text::ends_with(detail::lower_name(e.path().filename()), ".jar")) found.push_back(e.path());
    return true;
  });
  if (listed) candidates.insert(candidates.end(), found.begin(), found.end());

  struct Ranked {
    int score;
    std::size_t length;
    std::string path;
  };
  std::vector<Ranked> ranked;
  std::set<std::string> seen;
  for (const fs::path& c : candidates) {
    const auto r = detail::resolved(c);
    if (!r || !detail::is_regular(*r)) continue;
    // Keyed on the resolved path in lower case, so a jar reached through links or another spelling
    // is ranked once, as first seen.
    if (!seen.insert(text::lower(r->string())).second) continue;
    // The usual jar under Apps with a Main-Class line gets 1400 + 40 + 100 = 1540. Reading the
    // manifest opens the archive, so it happens only after the duplicate check; an unreadable one
    // just earns no bonus.
    int score = name_score(detail::lower_name(r->filename())) + location_score(*r);
    if (auto manifest = jar_manifest(*r); manifest && has_main_class(detail::decode_dropping(*manifest)))
      score += 100;
    ranked.push_back({score, text::length(r->string()), r->string()});
  }
  // On equal scores the shorter path wins, and after that the order of the candidates.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    return a.score != b.score ? a.score > b.score : a.length < b.length;
  });
  // A best score of zero or less means no jar: "validation.jar" under Apps with a Main-Class line
  // still ends at -260 + 40 + 100 = -120.
  if (ranked.empty() || ranked.front().score <= 0) return {};
  return ranked.front().path;
}

std::string zatca_sdk_version(const std::string& sdk, const std::string& jar, const ToolchainSettings& s) {
  // The order is the precedence: a version in the launcher's path beats one in the jar's path, the
  // root or the configured SDK folder.
  std::vector<std::string> texts{sdk, jar};
  if (!sdk.empty()) {
    try {
      texts.push_back(zatca_sdk_root(sdk).string());
    } catch (const std::exception&) {
    }
  }
  texts.push_back(s.sdk_dir.string());
  for (const std::string& t : texts) {
    // The dereference relies on decode_replacing returning text that decode_strict accepts,
    // whatever bytes the path holds.
    if (auto v = name_version(*text::decode_strict(text::decode_replacing(t)))) return text::encode_utf8(*v);
  }
  if (jar.empty()) return {};
  const auto manifest = jar_manifest(jar);
  if (!manifest) return {};
  const std::u32string m = detail::decode_dropping(*manifest);
  // An attribute that is absent or does not read as a version passes the turn to the next name.
  // The result is the parsed version's text, not the raw value.
  for (const char* name : {"Implementation-Version", "Bundle-Version", "Specification-Version"}) {
    const auto value = attribute(m, name);
    if (!value) continue;
    const VersionTriple v = zatca_version_tuple(Json(text::encode_utf8(*value)));
    if (!v.empty()) return v.text();
  }
  return {};
}

std::string zatca_sdk_runtime_version(const std::string& sdk, const std::string& jar_given,
                                      const std::optional<JavaStatus>& java_given,
                                      const ToolchainSettings& s) {
  if (sdk.empty()) return {};
  const JavaStatus java = java_given ? *java_given : zatca_java_status(s);
  const std::string jar = jar_given.empty() ? zatca_sdk_cli_jar(sdk) : jar_given;
  const std::string java_path = text::trim(java.javaPath);
  if (jar.empty() || java_path.empty()) return {};
  platform::RunOptions run;
  run.argv = {java_path, "-Dfile.encoding=UTF-8", "-jar", jar, "-h"};
  run.env = s.env;
  run.timeout_seconds = s.sdk_help_timeout;
  // Merged output lets the banner be found whether the CLI prints it to standard output or
  // standard error.
  run.merge_output = true;
  const platform::RunResult r = platform::run(run);
  // The exit code is not consulted: a help run that ends with an error still counts if its banner
  // can be read.
  if (!r.started || r.timed_out) return {};
  const auto v = banner_version(*text::decode_strict(text::decode_replacing(r.out)));
  return v ? text::encode_utf8(*v) : std::string();
}

SdkVersion zatca_sdk_detect_version(const std::string& sdk, const std::string& jar,
                                    const std::optional<JavaStatus>& java, const ToolchainSettings& s) {
  if (std::string v = zatca_sdk_version(sdk, jar, s); has_version(v)) return {v, "manifest/path"};
  if (std::string v = zatca_sdk_runtime_version(sdk, jar, java, s); has_version(v))
    return {v, "runtime-banner"};
  return {"", "unknown"};
}

}  // namespace tavek::einvoice
