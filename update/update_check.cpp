/*
 * Asks the update service for a channel's manifest, verifies its signature and decides whether it
 * is newer than the installed release. check_for_update fetches the answer through urlopen, checks
 * its token with the key from load_update_public_key, and stores the outcome in the state file. A
 * failed fetch or verification becomes a stored record with "ok" false, while an answer that is
 * not an object, or a manifest for another channel, is raised. Versions and builds are compared as
 * sequences of decimal strings of any length.
 */
#include "update/update_check.h"

#include <utility>

#include "base/files.h"
#include "base/http_client.h"
#include "base/text.h"
#include "base/url_parts.h"
#include "base/value.h"
#include "update/manifest_verify.h"
#include "update/update_config.h"

namespace tavek::update {

namespace {

constexpr const char* kHttpsOnly = "رابط التحديث يجب أن يستخدم HTTPS";
constexpr const char* kKeyMissing = "مفتاح التحقق من تحديثات تافك برو غير مثبت في هذه النسخة";
constexpr const char* kKeyInvalid = "مفتاح التحديث المثبت غير صالح: ";
constexpr const char* kVerifyFailed = "فشل التحقق من توقيع التحديث: ";
constexpr const char* kChannelMismatch = "قناة التحديث الموقعة لا تطابق الطلب";

// The scheme and host of an address, as the opener judges them.
bool is_https_with_host(const std::string& url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string::npos) return false;
  if (text::ascii_lower(url.substr(0, colon)) != "https") return false;
  if (url.compare(colon, 3, "://") != 0) return false;
  const std::size_t start = colon + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // User information is cut at the last "@" and the port after that: "u:p@name:8443" becomes
  // "name:8443" and then "name".
  const std::size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  std::string host = authority;
  if (!host.empty() && host.front() == '[') {
    // A bracketed host contains colons itself, so it ends at "]". Without a closing bracket, find
    // gives npos, npos + 1 wraps to 0, and the empty host is refused.
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return !host.empty() && host != "[]";
}

// Invalid UTF-8 is decoded again with replacement characters, so malformed text reaches the tuple
// parsers as characters that are not digits.
std::u32string code_points(const std::string& s) {
  if (auto cps = text::decode_strict(s)) return *cps;
  return *text::decode_strict(text::decode_replacing(s));
}

detail::Number digits_number(const std::u32string& run) {
  std::string n;
  for (char32_t cp : run) {
    const int d = text::decimal_digit_value(cp);
    // Dropping leading zeros gives each number a single spelling, which compare_number depends on:
    // "007" becomes "7" and "000" becomes "0". Digits of other scripts are turned into ASCII.
    if (n.empty() && d == 0) continue;
    n.push_back(static_cast<char>('0' + d));
  }
  return n.empty() ? "0" : n;
}

int compare_number(const detail::Number& a, const detail::Number& b) {
  // Without leading zeros the longer number is the larger, so "10" beats "9" although it sorts
  // before it as text. Numbers of equal length compare correctly as text, and no size can
  // overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

template <typename Seq>
int compare_tuples(const Seq& a, const Seq& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = compare_number(a[i], b[i])) return c;
  }
  // When the shared part is equal, the longer sequence is greater: 5 is less than 5, 0.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Absent and null both become empty text, so neither is parsed as the word "null".
std::string value_text(const Json* v) { return v && !v->is_null() ? value::text_form(v) : std::string(); }

Json failure_record(const std::string& channel, const std::string& error, const UpdateConfig& cfg) {
  Json r = Json::object();
  r["ok"] = false;
  r["checkedAt"] = now_iso_utc();
  r["channel"] = channel;
  r["error"] = error;
  r["currentVersion"] = cfg.CURRENT_VERSION;
  r["currentBuild"] = cfg.CURRENT_BUILD;
  return r;
}

// Stores the record and hands it back, so the caller's result and the state file agree.
Json written(Json record, const UpdateConfig& cfg) {
  detail::write_json_atomic(cfg.UPDATE_STATE, record);
  return record;
}

}  // namespace

namespace detail {

// Accepts three or four numbers separated by dots, with surrounding spaces. "1.10.3" gives 1, 10,
// 3, 0, while "1.2", "v1.2.3" and "1.2.3-beta" give four zeros. An unreadable version therefore
// ranks lowest and cannot exceed a real one.
std::array<Number, 4> version_tuple(const Json* value) {
  const std::u32string s = code_points(value_text(value));
  std::array<Number, 4> zero = {"0", "0", "0", "0"};
  std::size_t i = 0;
  while (i < s.size() && text::is_trim_space(s[i])) ++i;
  std::array<Number, 4> out = zero;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != U'.') {
        // Only the fourth part may be missing; its place in out is already "0".
        if (part == 3) break;
        return zero;
      }
      // A fourth part needs its digits; "1.1.0." does not match.
      ++i;
    }
    const std::size_t begin = i;
    while (i < s.size() && text::decimal_digit_value(s[i]) >= 0) ++i;
    if (i == begin) return zero;
    out[part] = digits_number(s.substr(begin, i - begin));
  }
  while (i < s.size() && text::is_trim_space(s[i])) ++i;
  return i == s.size() ? out : zero;
}

// Collects each run of digits and ignores what lies between: "b12-rc03" gives 12, 3. Text without
// digits gives an empty sequence, which ranks below any other.
std::vector<Number> build_tuple(const Json* value) {
  const std::u32string s = code_points(value_text(value));
  std::vector<Number> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (text::decimal_digit_value(s[i]) < 0) {
      ++i;
      continue;
    }
    const std::size_t begin = i;
    while (i < s.size() && text::decimal_digit_value(s[i]) >= 0) ++i;
    out.push_back(digits_number(s.substr(begin, i - begin)));
  }
  return out;
}

void urlopen(const std::string& url, const OpenOptions& options, const BodyFn& on_data) {
  if (!is_https_with_host(url)) throw UpdateError(kHttpsOnly);
  const UpdateConfig& cfg = update_config();
  http_client::Request req;
  req.method = "GET";
  req.url = url;
  req.headers.push_back({"User-Agent", "TavekPro/" + cfg.CURRENT_VERSION + " " + cfg.CURRENT_BUILD});
  req.connect_timeout_ms = options.idle_timeout_ms;
  req.idle_timeout_ms = options.idle_timeout_ms;
  req.total_timeout_ms = options.total_timeout_ms;
  req.ca_file = cfg.UPDATE_CA_FILE;
  req.proxy = http_client::Proxy::None;
  req.schemes = http_client::Schemes::Https;
  http_client::BodySink sink;
  int status = 0;
  sink.on_head = [&](int s, const std::vector<http_client::Header>&) {
    status = s;
    // Returning false refuses the body, so on_open is called for a 2xx answer only and a caller
    // does not prepare a target for an error page.
    if (s < 200 || s > 299) return false;
    if (options.on_open) options.on_open();
    return true;
  };
  sink.on_data = on_data;
  const http_client::Reply reply = http_client::perform(req, sink);
  // Takes the status from the reply when on_head was not called or gave none.
  if (status == 0) status = reply.status;
  if (status < 200 || status > 299) throw HttpStatusError("HTTP status " + std::to_string(status));
}

}  // namespace detail

Json load_update_public_key() {
  const UpdateConfig& cfg = update_config();
  std::error_code ec;
  // Tested outside the try block so that a missing key keeps its own message and does not get the
  // prefix for an invalid one.
  if (!fs::exists(cfg.UPDATE_PUBLIC_KEY, ec)) throw UpdateError(kKeyMissing);
  try {
    std::optional<std::string> bytes = files::read(cfg.UPDATE_PUBLIC_KEY);
    if (!bytes) throw std::runtime_error("the key file cannot be read");
    return validate_public_key(json::parse(*bytes));
  } catch (const std::exception& e) {
    throw UpdateError(std::string(kKeyInvalid) + e.what());
  }
}

namespace detail {

bool is_newer_than(const Json* version, const Json* build, const Json* than_version, const Json* than_build) {
  const int v = compare_tuples(version_tuple(version), version_tuple(than_version));
  // The build decides only between equal versions: 1.2.0 build 1 is newer than 1.1.0 build 50.
  // Equal releases give false, so the installed one is not offered again.
  if (v != 0) return v > 0;
  return compare_tuples(build_tuple(build), build_tuple(than_build)) > 0;
}

}  // namespace detail

bool is_newer(const Json* version, const Json* build) {
  const Json current_version(update_config().CURRENT_VERSION);
  const Json current_build(update_config().CURRENT_BUILD);
  return detail::is_newer_than(version, build, &current_version, &current_build);
}

Json check_for_update(const std::string& requested) {
  const UpdateConfig& cfg = update_config();
  // Anything other than "test", in any letter case, is treated as "stable", including empty or
  // misspelt names.
  const std::string channel = text::lower(requested) == "test" ? "test" : "stable";
  const std::string url = cfg.UPDATE_BASE_URL + "/api/update/manifest?channel=" + url::form_encode(channel) +
                          "&platform=" + url::form_encode(cfg.PLATFORM) +
                          "&version=" + url::form_encode(cfg.CURRENT_VERSION) +
                          "&build=" + url::form_encode(cfg.CURRENT_BUILD);

  Json answer;
  try {
    std::string body;
    detail::OpenOptions o;
    o.idle_timeout_ms = cfg.check_timeout_ms;
    o.total_timeout_ms = cfg.check_deadline_ms;
    detail::urlopen(url, o, [&](std::string_view piece) {
      // Checked before appending, so the collected body never grows beyond manifest_cap, whatever
      // length the service announces.
      if (body.size() + piece.size() > cfg.manifest_cap) {
        throw std::runtime_error("update service answer exceeds " + std::to_string(cfg.manifest_cap) +
                                 " bytes");
      }
      body.append(piece);
      return true;
    });
    if (!text::is_valid_utf8(body)) throw std::runtime_error("update service answer is not valid UTF-8");
    answer = json::parse(body);
  } catch (const std::exception& e) {
    return written(failure_record(channel, e.what(), cfg), cfg);
  }

  if (!answer.is_object()) throw std::runtime_error("update service answer is not a JSON object");
  const Json* token_member = value::member(answer, "token");
  // A missing or blank token is passed on as empty text, which leaves the verdict to
  // verify_update_token.
  const Json token = value::is_set(token_member) ? *token_member : Json("");

  Json manifest;
  try {
    // Key loading shares this try block, so a missing or invalid key is also stored as a failed
    // verification, with its own message after the prefix.
    const Json key = load_update_public_key();
    manifest = verify_update_token(token, key);
  } catch (const std::exception& e) {
    return written(failure_record(channel, std::string(kVerifyFailed) + e.what(), cfg), cfg);
  }

  const Json* signed_channel = value::member(manifest, "channel");
  // The signature shows who issued the manifest, not that it answers this request. Without this
  // comparison a validly signed test release could be offered on the stable channel. The mismatch
  // is raised and leaves the state file as it was.
  if (!signed_channel || signed_channel->is_null() || value::text_form(signed_channel) != channel) {
    throw UpdateError(kChannelMismatch);
  }

  Json r = Json::object();
  r["ok"] = true;
  r["checkedAt"] = now_iso_utc();
  r["channel"] = channel;
  r["currentVersion"] = cfg.CURRENT_VERSION;
  r["currentBuild"] = cfg.CURRENT_BUILD;
  r["available"] = is_newer(value::member(manifest, "version"), value::member(manifest, "build"));
  // The move has to come after the comparison above, which still reads the version and build from
  // the manifest.
  r["manifest"] = std::move(manifest);
  return written(std::move(r), cfg);
}

}  // namespace tavek::update
