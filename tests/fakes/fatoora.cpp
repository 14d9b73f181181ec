// Stand-in for the authority's SDK command line. "-h" prints the banner; every run appends one JSON
// line to its log: the arguments, the working folder, the five variables the server sets for the
// SDK, and whether the certificate and key that SDK_CONFIG names exist, with their modes.
//
// Knobs come from fake-sdk.json beside the jar it runs for (TAVEK_FAKE_SDK_JAR, set by the fake
// java) or beside itself, members "banner", "exit", "sleep" (seconds) and "log"; a variable
// TAVEK_FAKE_SDK_BANNER, _EXIT, _SLEEP or _LOG overrides its member.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/json_text.h"

namespace fs = std::filesystem;
using tavek::Json;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

Json knobs() {
  const std::string jar = env("TAVEK_FAKE_SDK_JAR");
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  for (const fs::path& dir : {jar.empty() ? fs::path() : fs::path(jar).parent_path(), self.parent_path()}) {
    if (dir.empty()) continue;
    if (auto text = tavek::files::read(dir / "fake-sdk.json")) {
      if (auto parsed = tavek::json::try_parse(*text); parsed && parsed->is_object()) return *parsed;
    }
  }
  return Json::object();
}

std::string knob(const Json& k, const char* member, const char* variable, const std::string& fallback) {
  if (std::string v = env(variable); !v.empty()) return v;
  if (k.contains(member))
    return k[member].is_string() ? k[member].get<std::string>() : tavek::json::compact(k[member]);
  return fallback;
}

Json file_facts(const Json& config, const char* member) {
  Json out = Json::object();
  const std::string path = config.is_object() && config.contains(member) && config[member].is_string()
                               ? config[member].get<std::string>()
                               : std::string();
  struct stat st {};
  const bool exists = !path.empty() && ::stat(path.c_str(), &st) == 0;
  out["path"] = path;
  out["exists"] = exists;
  out["mode"] = exists ? Json(static_cast<int>(st.st_mode & 07777)) : Json(nullptr);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const Json k = knobs();
  Json line = Json::object();
  Json args = Json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  line["argv"] = args;
  std::error_code ec;
  line["cwd"] = fs::current_path(ec).string();
  Json vars = Json::object();
  for (const char* name : {"JAVA_HOME", "FATOORA_HOME", "TAVEK_ZATCA_SDK_ROOT", "SDK_CONFIG", "PATH"}) {
    const char* v = std::getenv(name);
    vars[name] = v ? Json(v) : Json(nullptr);
  }
  line["env"] = vars;
  line["jar"] = env("TAVEK_FAKE_SDK_JAR");
  Json config;
  if (auto text = tavek::files::read(env("SDK_CONFIG")))
    config = tavek::json::try_parse(*text).value_or(Json());
  line["cert"] = file_facts(config, "certPath");
  line["key"] = file_facts(config, "privateKeyPath");

  if (const std::string log = knob(k, "log", "TAVEK_FAKE_SDK_LOG", ""); !log.empty())
    tavek::files::append(log, tavek::json::compact(line) + "\n");
  if (const double sleep = std::atof(knob(k, "sleep", "TAVEK_FAKE_SDK_SLEEP", "0").c_str()); sleep > 0)
    std::this_thread::sleep_for(std::chrono::duration<double>(sleep));
  bool help = false;
  for (int i = 1; i < argc; ++i) help = help || std::string(argv[i]) == "-h";
  if (help) {
    std::printf("%s\n", knob(k, "banner", "TAVEK_FAKE_SDK_BANNER", "ZATCA E-Invoice Java SDK 3.0.8").c_str());
    std::printf("usage: fatoora [options]\n");
  }
  std::fflush(stdout);
  return std::atoi(knob(k, "exit", "TAVEK_FAKE_SDK_EXIT", "0").c_str());
}
