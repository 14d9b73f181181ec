#include "server/store/receipts.h"

#include <cmath>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/clock.h"
#include "base/text.h"
#include "base/value.h"
#include "server/dates.h"
#include "server/store/stored_texts.h"
#include "server/store/tenant_data.h"

namespace tavek::store {

namespace {

// A receipt's id as matched against item_id; a missing or null id is the empty text.
std::string receipt_id(const Json& receipt) {
  const Json* id = value::member(receipt, "id");
  return id == nullptr || id->is_null() ? std::string() : id_text(*id);
}

bool two_digits(std::string_view s, std::size_t at, int& out) {
  if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
  out = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

double naive_seconds(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<double>(timegm(&tm));
}

// HH:MM[:SS[.fff]][+HH:MM|-HH:MM] after the date.
bool parse_time(std::string_view s, int& hour, int& minute, int& second, double& fraction,
                std::optional<int>& offset) {
  std::size_t i = 0;
  if (!two_digits(s, 0, hour) || s.size() < 5 || s[2] != ':' || !two_digits(s, 3, minute)) return false;
  i = 5;
  if (i < s.size() && s[i] == ':') {
    if (!two_digits(s, i + 1, second)) return false;
    i += 3;
    if (i < s.size() && s[i] == '.') {
      std::size_t j = i + 1;
      double scale = 0.1;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        fraction += (s[j] - '0') * scale;
        scale /= 10;
        ++j;
      }
      if (j == i + 1) return false;
      i = j;
    }
  }
  if (hour > 23 || minute > 59 || second > 59) return false;
  if (i == s.size()) return true;
  if (s[i] != '+' && s[i] != '-') return false;
  int oh = 0;
  int om = 0;
  if (s.size() != i + 6 || !two_digits(s, i + 1, oh) || s[i + 3] != ':' || !two_digits(s, i + 4, om))
    return false;
  if (oh > 23 || om > 59) return false;
  offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  return true;
}

std::optional<detail::ReceiptTime> parse_registration(std::string text) {
  for (std::size_t at = text.find('Z'); at != std::string::npos; at = text.find('Z', at + 6))
    text.replace(at, 1, "+00:00");
  const std::size_t split = text.find_first_of("T ");
  const auto date = server::parse_iso_date(std::string_view(text).substr(0, split));
  if (!date) return std::nullopt;
  int hour = 0;
  int minute = 0;
  int second = 0;
  double fraction = 0;
  std::optional<int> offset;
  if (split != std::string::npos &&
      !parse_time(std::string_view(text).substr(split + 1), hour, minute, second, fraction, offset)) {
    return std::nullopt;
  }
  detail::ReceiptTime t;
  t.wall_seconds = naive_seconds(date->year, date->month, date->day, hour, minute, second) + fraction;
  t.utc_offset_seconds = offset;
  return t;
}

}  // namespace

namespace detail {

std::optional<ReceiptTime> receipt_registered_at(const Json& obj) {
  if (!obj.is_object()) return std::nullopt;
  for (const char* member : {"serverRecordedAt", "createdAt"}) {
    const std::string text = text::trim(value::text_form(value::member(obj, member)));
    if (text.empty()) continue;
    if (auto t = parse_registration(text)) return t;
  }
  return std::nullopt;
}

std::optional<double> receipt_age_seconds(const Json& obj) {
  const auto t = receipt_registered_at(obj);
  if (!t) return std::nullopt;
  const double now = clock::now();
  double age = 0;
  if (t->utc_offset_seconds) {
    age = now - (t->wall_seconds - *t->utc_offset_seconds);
  } else {
    const std::tm local = clock::local_tm(now);
    const double local_wall = naive_seconds(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                            local.tm_hour, local.tm_min, local.tm_sec) +
                              (now - std::floor(now));
    age = local_wall - t->wall_seconds;
  }
  return age > 0 ? age : 0.0;
}

}  // namespace detail

void stamp_new_customer_receipts(Connection& c, std::int64_t tenant_id, Json& incoming) {
  if (!incoming.is_object()) return;
  const auto it = incoming.find("customerReceipts");
  if (it == incoming.end() || !it->is_array()) return;
  std::unordered_set<std::string> stored;
  for (const Row& row :
       c.query("SELECT item_id FROM customer_receipts WHERE tenant_id=?", Json::array({tenant_id})))
    stored.insert(value::text_form(row.at("item_id")));
  const std::string stamp = server::now_iso();
  for (Json& receipt : *it) {
    if (!receipt.is_object()) continue;
    const std::string id = receipt_id(receipt);
    if (!id.empty() && stored.count(id) == 0) receipt["serverRecordedAt"] = stamp;
  }
}

void hydrate_existing_customer_receipt_server_fields(Connection& c, std::int64_t tenant_id, Json& incoming) {
  if (!incoming.is_object()) return;
  const auto it = incoming.find("customerReceipts");
  if (it == incoming.end() || !it->is_array() || it->empty()) return;
  // The stored serverRecordedAt of each stored receipt whose text is an object, trimmed ("" when it
  // has none); a later row with the same id replaces an earlier one.
  std::unordered_map<std::string, std::string> stored;
  for (auto& [key, recorded] : parse_stored_texts<std::optional<std::string>>(
           c, "SELECT item_id,payload_json FROM customer_receipts WHERE tenant_id=?", tenant_id,
           [](const Row& row) { return value::text_form(row.at("item_id")); },
           [](std::string_view text) -> std::optional<std::string> {
             auto doc = json::try_parse(text.empty() ? std::string_view("{}") : text);
             if (!doc || !doc->is_object()) return std::nullopt;
             return text::trim(value::text_form(value::member(*doc, "serverRecordedAt")));
           }))
    if (recorded) stored[std::move(key)] = std::move(*recorded);
  for (Json& receipt : *it) {
    if (!receipt.is_object()) continue;
    const auto found = stored.find(receipt_id(receipt));
    if (found != stored.end() && !found->second.empty()) receipt["serverRecordedAt"] = found->second;
  }
}

Json customer_document_sync_metadata(const Json& data) {
  Json out = Json::object();
  out["contracts"] = Json::array();
  out["customerReceipts"] = Json::array();
  if (!data.is_object()) return out;
  for (const char* list : {"contracts", "customerReceipts"}) {
    const Json* items = value::member(data, list);
    if (items == nullptr || !items->is_array()) continue;
    for (const Json& item : *items) {
      if (!item.is_object()) continue;
      const Json* id = value::member(item, "id");
      if (id == nullptr || id->is_null() || (id->is_string() && id->get_ref<const std::string&>().empty()))
        continue;
      Json entry = Json::object();
      entry["id"] = *id;
      for (const char* member :
           {"serverRecordedAt", "serverHash", "serverIntegrity", "serverVerificationRef"}) {
        if (const Json* v = value::member(item, member)) entry[member] = *v;
      }
      out[list].push_back(std::move(entry));
    }
  }
  return out;
}

}  // namespace tavek::store
