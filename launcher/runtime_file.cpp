/*
 * Reads and writes the small JSON files that link one launch to the next. A record passes through
 * read_object, then the identity check, then the port check, and the first that fails ends the
 * read with nothing. Writing goes the other way: runtime_text builds the record from the same
 * version, build and identity that names_this_installation later compares, so the two must change
 * together.
 */
#include "launcher/runtime_file.h"

#include <cmath>

#include "base/clock.h"
#include "base/files.h"
#include "base/instance_id.h"
#include "base/text.h"
#include "base/value.h"

namespace tavek::launcher {

namespace {

// A missing file, invalid JSON and JSON that is not an object all give the same empty result, so
// callers need only one test.
std::optional<Json> read_object(const fs::path& path) {
  auto raw = files::read(path);
  if (!raw) return std::nullopt;
  auto parsed = json::try_parse(*raw);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

// A member's text for comparison: missing as "", a string as it is, an integer in decimal; nothing
// for any other type, which therefore never matches.
std::optional<std::string> compared_text(const Json& record, const char* name) {
  const Json* m = value::member(record, name);
  if (!m) return std::string();
  if (m->is_string()) return m->get<std::string>();
  if (m->is_number_integer()) return value::text_form(*m);
  return std::nullopt;
}

}  // namespace

std::string ensure_instance_id(const fs::path& base) {
  return instance_id::current_instance_id(base / INSTANCE_FILE);
}

bool names_this_installation(const Json& record, const Installation& inst) {
  const std::pair<const char*, std::string> expected[] = {
      {"version", expected_version()}, {"build", expected_build()}, {"instanceId", inst.INSTANCE_ID}};
  // All three must match; the first difference ends the comparison.
  for (const auto& [name, want] : expected) {
    const std::optional<std::string> have = compared_text(record, name);
    if (!have || *have != want) return false;
  }
  return true;
}

std::optional<long long> runtime_port(const Json& record) {
  const Json* m = value::member(record, "port");
  // Gives 0 rather than nothing; read_runtime still turns it down, as 0 lies outside the known
  // ports.
  if (!m) return 0;
  if (m->is_number_integer()) return value::whole_number(*m);
  if (m->is_number_float()) {
    const double d = m->get<double>();
    // Must come before the cast: converting NaN, an infinity or a value beyond long long's range
    // is undefined behaviour. Within the bound, 8765.9 becomes 8765.
    if (!std::isfinite(d) || std::fabs(d) > 1e15) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (m->is_string()) {
    auto n = text::parse_int(m->get<std::string>());
    if (n) return *n;
  }
  return std::nullopt;
}

std::optional<Json> read_runtime(const Installation& inst) {
  try {
    auto record = read_object(inst.file(RUNTIME_FILE));
    if (!record) return std::nullopt;
    // INSTANCE_ID must be settled before this call, or a record of this very folder would not
    // match.
    if (!names_this_installation(*record, inst)) return std::nullopt;
    auto port = runtime_port(*record);
    if (!port || !is_known_port(*port)) return std::nullopt;
    return record;
  } catch (...) {
    return std::nullopt;
  }
}

std::string runtime_text(const Installation& inst, int port, pid_t pid, double updated) {
  Json record = Json::object();
  record["version"] = expected_version();
  record["build"] = expected_build();
  record["port"] = port;
  record["pid"] = pid;
  record["instanceId"] = inst.INSTANCE_ID;
  record["updated"] = updated;
  return json::write(record, {json::Style::Spaced, true});
}

void write_runtime(const Installation& inst, int port, std::optional<pid_t> pid) noexcept {
  try {
    const std::string text = runtime_text(inst, port, pid.value_or(0), clock::now());
    // The text is complete before the file is touched, and the result of the write is ignored: a
    // launch goes on without a record.
    files::try_atomic_write(inst.file(RUNTIME_FILE), text, files::kOwnerOnly);
  } catch (...) {
  }
}

bool mobile_access_configured(const Installation& inst) noexcept {
  try {
    auto doc = read_object(inst.file(MOBILE_ACCESS_FILE));
    // An unreadable document stops the test before it is dereferenced and counts as switched off.
    return doc && value::is_set(value::member(*doc, "enabled"));
  } catch (...) {
    return false;
  }
}

}  // namespace tavek::launcher
