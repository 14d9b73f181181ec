#pragma once
// The update check: ask the update service for the channel's signed manifest, verify it with the
// installed public key, decide whether its release is newer than the installed one, record the
// outcome in the state file and return it. Also the HTTPS opener that the package download shares,
// the loading of the key and the comparison of versions and builds.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"

namespace tavek::update {

// The normalised key from BASE/update_signing_public_key.json; UpdateError when it is missing or
// refused. Read again on every call.
Json load_update_public_key();

// version, build: the candidate's values, possibly absent (nullptr).
bool is_newer(const Json* version, const Json* build);

// The UpdateState record, failures included; raises for an answer that is not a JSON object
// (std::runtime_error), a manifest signed for another channel (UpdateError) and a failed write of
// the state file, which then stays as it was.
Json check_for_update(const std::string& channel = "stable");

namespace detail {

// Whole numbers of any length, as their decimal digits without leading zeros ("0" for zero).
using Number = std::string;
std::array<Number, 4> version_tuple(const Json* value);
std::vector<Number> build_tuple(const Json* value);
// The comparison of is_newer between any two releases.
bool is_newer_than(const Json* version, const Json* build, const Json* than_version, const Json* than_build);

// A 2xx answer's body, handed to on_data piece by piece; return false to stop reading.
using BodyFn = std::function<bool(std::string_view piece)>;
// Called once the answer is known to be a success, before its first body byte.
using OpenedFn = std::function<void()>;

struct OpenOptions {
  std::int64_t idle_timeout_ms = 8000;
  // The whole request; 0: no limit.
  std::int64_t total_timeout_ms = 0;
  OpenedFn on_open;
};

// GET over HTTPS only, direct, with the updater's User-Agent, redirects never followed. UpdateError
// "رابط التحديث يجب أن يستخدم HTTPS" for another scheme or no host, before any connection; an
// http_client::Error for transport failures; HttpStatusError for an answer other than 2xx.
void urlopen(const std::string& url, const OpenOptions& options, const BodyFn& on_data);

class HttpStatusError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace detail

}  // namespace tavek::update
