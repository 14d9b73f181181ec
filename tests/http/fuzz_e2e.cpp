// The built server under mutated but signed-in requests, to every route of its GET, POST and PUT
// tables (taken from the tables themselves, so a new route is fuzzed from the day it is added),
// directly and relayed through the technicians' gateway stand-in. The world: the owner, two
// institutions with clients, assets with plans, contracts, receipts, orders and technicians, a third
// institution whose sign-in the mutated sign-ins aim at, every role signed in, and tokens that were
// signed out. Requests carry wrong types, huge numbers and strings, deep nesting, invalid UTF-8,
// missing and repeated members, ids beyond 64 bits, other roles' and signed-out tokens.
//
// It passes when the server answers every request and stays up, no answer is the error guard's 500
// (an internal failure whose cause only the error log knows), the sanitizers report nothing, both
// institutions' documents still load, the database passes its integrity check, and neither
// institution ever reads or changes the other's data: the second institution is only read (by
// itself, and through ids the first sends), its rows stay byte for byte as they were, and no answer
// to one institution carries the other's marks.
//
// TAVEK_FUZZ_SECONDS sets the length of the run (default 60); TAVEK_FUZZ_SEED its seed (default
// random, printed). tests/http/fuzz runs it longer.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json_text.h"
#include "server/http/routing/route_tables.h"
#include "tests/fakes/gateway/fake_gateway.h"
#include "tests/fakes/update_service/fake_update_service.h"
#include "tests/http/server_program.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_support.h"

namespace tavek::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const kOwnerKey = "owner-key-of-the-fuzz";
const char* const kAccessCode = "code-1234";
const char* const kTechPassword = "pass1234";
const char* const kGuardFailure = "حدث خطأ داخلي. رقم التتبع: ";

double setting(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atof(v) : fallback;
}

// ---- The world ----------------------------------------------------------------------------------

// One institution as the fuzz knows it: its ids, its mark, its sessions.
struct Institution {
  std::string prefix;  // of every id in its document: "A-" or "B-"
  std::string mark;    // in its clients' names: no answer to the other may carry it
  std::string code;
  std::int64_t id = 0;
  std::string token, tech_token;

  Json document(const std::string& today, bool plans_due) const {
    const std::string p = prefix;
    const std::string next = plans_due ? today : "2099-01-01";
    return Json{
        {"company", {{"name", "مؤسسة " + mark}, {"phone", "0551234567"}}},
        {"clients", Json::array({{{"id", p + "c1"}, {"name", mark + " سالم"}, {"phone", "0551111111"}},
                                 {{"id", p + "c2"}, {"name", mark + " نورة"}, {"phone", "0552222222"}}})},
        {"techs", Json::array({{{"id", p + "t1"}, {"name", mark + " خالد"}, {"status", "active"}},
                               {{"id", p + "t2"}, {"name", mark + " فهد"}, {"status", "active"}}})},
        {"assets", Json::array({{{"id", p + "a1"},
                                 {"clientId", p + "c1"},
                                 {"name", mark + " مكيف"},
                                 {"maintenancePlans", Json::array({{{"id", p + "m1"},
                                                                    {"frequency", "monthly"},
                                                                    {"nextDate", next},
                                                                    {"techId", p + "t1"},
                                                                    {"status", "active"}}})}}})},
        {"orders",
         Json::array({{{"id", p + "o1"}, {"clientId", p + "c1"}, {"techId", p + "t1"}, {"status", "open"}},
                      {{"id", p + "o2"}, {"clientId", p + "c2"}, {"techId", p + "t2"}, {"status", "open"}},
                      {{"id", p + "o3"}, {"clientId", p + "c2"}, {"status", "open"}}})},
        {"contracts", Json::array({{{"id", p + "k1"},
                                    {"clientId", p + "c1"},
                                    {"contractNumber", p + "CN-1"},
                                    {"value", 1000},
                                    {"status", "active"}}})},
        {"customerReceipts", Json::array({{{"id", p + "r1"},
                                           {"entryType", "payment"},
                                           {"amount", 100},
                                           {"contractId", p + "k1"},
                                           {"clientId", p + "c1"},
                                           {"contractNumber", p + "CN-1"},
                                           {"receiptNumber", p + "R-1"}}})},
        {"events", Json::array()}};
  }
};

// Everything of institution B that a request of anyone else could change, as text.
std::string witness(const fs::path& db, std::int64_t tenant) {
  SQLite::Database d(db.string(), SQLite::OPEN_READONLY, 10000);
  std::string out;
  SQLite::Statement tables(d, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
  std::vector<std::string> names;
  while (tables.executeStep()) names.push_back(tables.getColumn(0).getString());
  for (const std::string& t : names) {
    // Session bookkeeping moves with every read; it is no data of the institution's.
    if (t == "technician_sessions" || t == "sqlite_sequence") continue;
    std::string column;
    SQLite::Statement cols(d, "SELECT name FROM pragma_table_info(?)");
    cols.bind(1, t);
    while (cols.executeStep()) {
      const std::string c = cols.getColumn(0).getString();
      if (c == "tenant_id" || (t == "tenants" && c == "id")) column = c;
    }
    if (column.empty()) continue;
    SQLite::Statement rows(d, "SELECT * FROM \"" + t + "\" WHERE \"" + column + "\"=? ORDER BY rowid");
    rows.bind(1, tenant);
    while (rows.executeStep()) {
      out += t + ":";
      for (int i = 0; i < rows.getColumnCount(); ++i) out += rows.getColumn(i).getString() + "|";
      out += "\n";
    }
  }
  return out;
}

// ---- Mutations ----------------------------------------------------------------------------------

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }

  std::string hostile_text() {
    static const std::vector<std::string> fixed = {
        "",
        " ",
        "\t\n",
        "null",
        "true",
        "0",
        "-1",
        "1e999",
        "../../../../etc/passwd",
        "..\\..\\web",
        "%2e%2e%2f",
        "<script>alert(1)</script>",
        "' OR 1=1 --",
        "\u202e\u200f\u0000x",
        "٠١٢٣٤٥٦٧٨٩",
        "TV-000001",
        "/api/admin/overview",
        "\xF0\x9F\x98\x80",
    };
    switch (below(5)) {
      case 0:
        return std::string(1 + below(70000), static_cast<char>('a' + below(26)));
      case 1: {
        std::string s;
        const std::size_t n = 1 + below(20000);
        for (std::size_t i = 0; i < n; ++i) s += chance(0.5) ? "ع" : "\xF0\x9F\x98\x80";
        return s;
      }
      default:
        return pick(fixed);
    }
  }

  Json hostile_number() {
    static const std::vector<Json> numbers = {0,
                                              -1,
                                              1,
                                              Json(std::int64_t{9223372036854775807}),
                                              Json(std::uint64_t{9223372036854775808ull}),
                                              Json(std::uint64_t{18446744073709551615ull}),
                                              1e308,
                                              -1e308,
                                              1.5,
                                              -0.0,
                                              4.9e-324,
                                              100.0,
                                              Json(std::int64_t{-9223372036854775807 - 1})};
    return pick(numbers);
  }

  Json random_value(int depth = 0) {
    switch (below(depth > 3 ? 5 : 7)) {
      case 0:
        return nullptr;
      case 1:
        return chance(0.5);
      case 2:
        return hostile_number();
      case 3:
      case 4:
        return hostile_text();
      case 5: {
        Json a = Json::array();
        for (std::size_t i = below(4); i > 0; --i) a.push_back(random_value(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        for (std::size_t i = below(4); i > 0; --i) o[hostile_key()] = random_value(depth + 1);
        return o;
      }
    }
  }

  // A value of another kind than v.
  Json wrong_type(const Json& v) {
    for (;;) {
      Json w = random_value(2);
      if (w.type() != v.type()) return w;
    }
  }

  // The template with one to three changes somewhere inside it.
  Json mutate(Json t) {
    for (std::size_t n = 1 + below(3); n > 0; --n) mutate_once(t);
    return t;
  }

  // JSON text of the value, and sometimes what no writer would make of it.
  std::string text_of(const Json& v) {
    std::string text = json::spaced(v);
    switch (below(14)) {
      case 0:
        return nested(1 + below(1500));
      case 1:
        return nested(100000);
      case 2:
        return repeated_member(text);
      case 3:
        return invalid_utf8(text);
      case 4:
        return huge_number_text(text);
      case 5:
        return text.substr(0, below(text.size() + 1));
      case 6:
        return pick(std::vector<std::string>{"", "null", "[]", "\"x\"", "\xEF\xBB\xBF{}", "{\"a\":NaN}",
                                             "{\"a\":1e400}", "{\"a\":-0}", "{,}", "{\"a\":\"\\ud800\"}"});
      default:
        return text;
    }
  }

  std::string hostile_id() {
    static const std::vector<std::string> ids = {"0",
                                                 "-1",
                                                 "999999999",
                                                 "9223372036854775807",
                                                 "9223372036854775808",
                                                 "18446744073709551616",
                                                 "99999999999999999999999999999999",
                                                 "1e3",
                                                 "0x10",
                                                 "%20",
                                                 "%00",
                                                 "..",
                                                 ".",
                                                 "%2e%2e",
                                                 "a%2Fb",
                                                 "%FF%FE",
                                                 "\xC3\xA9",
                                                 "~",
                                                 "*"};
    switch (below(4)) {
      case 0:
        return std::string(1 + below(60000), static_cast<char>('0' + below(10)));
      default:
        return pick(ids);
    }
  }

 private:
  std::string hostile_key() {
    static const std::vector<std::string> keys = {"__proto__", "constructor", "",           "id",
                                                  "tenant_id", "server",      "serverHash", "\u0639",
                                                  "💥",         "data",        "token",      "x"};
    return chance(0.1) ? std::string(1 + below(5000), 'k') : pick(keys);
  }

  void mutate_once(Json& root) {
    // A node of the tree, by walking down from the root.
    Json* node = &root;
    Json* parent = nullptr;
    std::string key;
    std::size_t index = 0;
    for (int steps = static_cast<int>(below(6)); steps > 0; --steps) {
      if (node->is_object() && !node->empty()) {
        auto it = node->begin();
        std::advance(it, static_cast<long>(below(node->size())));
        parent = node;
        key = it.key();
        node = &it.value();
      } else if (node->is_array() && !node->empty()) {
        parent = node;
        index = below(node->size());
        node = &(*node)[index];
      } else {
        break;
      }
    }
    switch (below(7)) {
      case 0:
        *node = wrong_type(*node);
        break;
      case 1:
        *node = node->is_number() || chance(0.5) ? hostile_number() : Json(hostile_text());
        break;
      case 2:
        *node = hostile_text();
        break;
      case 3:
        if (parent && parent->is_object()) {
          parent->erase(key);
        } else if (parent && parent->is_array()) {
          parent->erase(index);
        }
        break;
      case 4:
        if (node->is_object()) {
          (*node)[hostile_key()] = random_value(1);
        } else if (node->is_array()) {
          node->push_back(random_value(1));
        }
        break;
      case 5: {
        Json deep = Json::array();
        Json* at = &deep;
        for (std::size_t i = below(900); i > 0; --i) {
          at->push_back(Json::array());
          at = &(*at)[0];
        }
        *node = deep;
        break;
      }
      default:
        *node = random_value(0);
    }
  }

  static std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

  std::string repeated_member(const std::string& text) {
    if (text.size() < 2 || text.front() != '{') return text;
    const std::string twice = "\"action\": \"cancel\", \"data\": [], \"token\": 1, \"id\": {}";
    return "{" + twice + (text.size() > 2 ? ", " : "") + text.substr(1, text.size() - 2) + ", " + twice + "}";
  }

  std::string invalid_utf8(std::string text) {
    static const std::vector<std::string> bad = {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                                 "\x80", "\xE2\x82"};
    const std::size_t q = text.find('"', 1);
    if (q == std::string::npos) return "\"" + pick(bad) + "\"";
    text.insert(q + 1, pick(bad));
    return text;
  }

  std::string huge_number_text(std::string text) {
    static const std::vector<std::string> numbers = {
        std::string("1") + std::string(400, '0'), "-" + std::string(30, '9'),      "1e400", "-1e400",
        "0." + std::string(400, '0') + "1",       "123456789012345678901234567890"};
    const std::size_t colon = text.find(": ");
    if (colon == std::string::npos) return pick(numbers);
    const std::size_t end = text.find_first_of(",}", colon);
    return text.substr(0, colon + 2) + pick(numbers) + (end == std::string::npos ? "}" : text.substr(end));
  }

  std::mt19937_64 rng_;
};

// ---- One request and what it may answer ----------------------------------------------------------

// Whose the request is: which marks its answer must never carry.
enum class Side { A, B, Owner, Nobody };

struct Shot {
  std::string method;
  std::string path;  // with any query
  std::string token;
  std::string body;  // the text sent; none for GET
  Side side = Side::Nobody;
};

// What of A's world moves while the fuzz runs, kept fresh so that the bodies still reach past the
// first checks: its sessions (a mutated account change may end the technician's), its document and
// revision, and its orders' access versions.
struct Live {
  std::string token, tech_token;
  Json document = Json::object();
  Json revision = 0;
  std::map<std::string, std::string> versions;
};

struct Finding {
  std::string what;
  Shot shot;
  std::string answer;
};

class Fuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* seed_text = std::getenv("TAVEK_FUZZ_SEED");
    seed_ = seed_text && *seed_text ? std::strtoull(seed_text, nullptr, 10) : std::random_device{}();
    std::cout << "fuzz seed " << seed_ << "\n";

    // A browser that prints nothing, so printing fails fast instead of starting one.
    const fs::path bin = folder_.root() / "bin";
    fs::create_directories(bin);
    fs::create_symlink(fs::path(TAVEK_TEST_FAKES_SRC) / "browser.sh", bin / "msedge");
    update_service_.emplace();

    auto env = folder_.environment(port_);
    env["PATH"] = bin.string() + ":/usr/bin:/bin";
    env["TAVEK_ADMIN_KEY"] = kOwnerKey;
    env["TAVEK_TECH_GATEWAY_URL"] = gateway_.url();
    env["TAVEK_TECH_GATEWAY_CA_FILE"] = TestCa::shared().ca_file.string();
    env["TAVEK_TECH_GATEWAY_POLL_SECONDS"] = "4";
    env["TAVEK_TECH_GATEWAY_TOKEN"] = "gateway-credential-1";
    env["TAVEK_TECH_GATEWAY_TENANT_CODE"] = "TV-000001";
    env["TAVEK_TECH_GATEWAY_TENANT_UUID"] = "fuzz-tenant";
    env["TAVEK_UPDATE_BASE_URL"] = update_service_->url() + "/";
    env["TAVEK_UPDATE_CA_FILE"] = TestCa::shared().ca_file.string();
    // Nothing leaves the computer: the authority is a port nobody answers on.
    env["TAVEK_ZATCA_SANDBOX_BASE"] = "http://127.0.0.1:" + std::to_string(free_port());
    server_.emplace(folder_, port_, env, DetachedConsole{errors_});
    ASSERT_TRUE(server_->started()) << files::read(errors_).value_or("");
    build_world();
  }

  void TearDown() override {
    if (server_) {
      server_->process().signal(SIGINT);
      server_->process().wait_exit(30000);
    }
  }

  void build_world() {
    RunningServer& s = *server_;
    owner_ = owner_token(s, kOwnerKey);
    ASSERT_FALSE(owner_.empty());
    a_ = {"A-", "AMARK-" + std::to_string(seed_ % 100000), "", 0, "", ""};
    b_ = {"B-", "BMARK-" + std::to_string(seed_ % 100000), "", 0, "", ""};
    for (Institution* i : {&a_, &b_}) {
      const Json t = create_institution(s, owner_, "مؤسسة " + i->prefix, kAccessCode);
      ASSERT_TRUE(t.contains("tenantCode"));
      i->code = t["tenantCode"].get<std::string>();
      i->id = t["id"].get<std::int64_t>();
      i->token = institution_token(s, i->code, kAccessCode);
      const std::string today =
          json::parse(s.send(api_request("GET", "/api/health", "")).body)["time"].get<std::string>().substr(
              0, 10);
      ASSERT_GT(save_document(s, i->token, i->document(today, i == &a_)), 0);
      const Json account = {{"enabled", true}, {"accessCode", kTechPassword}};
      ASSERT_EQ(
          s.send(api_request("PUT", "/api/client/tech-accounts/" + i->prefix + "t1", i->token, &account))
              .status,
          200);
      ASSERT_EQ(s.send(api_post("/api/client/mobile-access", i->token, Json{{"enabled", true}})).status, 200);
      i->tech_token = tech_sign_in(*i);
      ASSERT_FALSE(i->tech_token.empty());
    }
    const Json c = create_institution(s, owner_, "مؤسسة الدخول", kAccessCode);
    login_code_ = c.value("tenantCode", std::string("TV-000003"));
    other_tenant_id_ = c.value("id", std::int64_t{3});
    ASSERT_EQ(s.send(api_post("/api/client/backup", a_.token, Json::object())).status, 200);
    const Json backups = json::parse(s.send(api_request("GET", "/api/client/backups", a_.token)).body);
    for (const Json& b : backups.value("backups", Json::array())) backup_ids_.push_back(value_text(b["id"]));

    live_.token = a_.token;
    live_.tech_token = a_.tech_token;
    // Tokens of sessions that have ended.
    const std::string a2 = institution_token(s, a_.code, kAccessCode);
    const std::string t2 = tech_sign_in(a_);
    const std::string o2 = owner_token(s, kOwnerKey);
    s.send(api_request("POST", "/api/client/logout", a2));
    s.send(api_request("POST", "/api/tech/logout", t2));
    s.send(api_request("POST", "/api/admin/logout", o2));
    stale_ = {a2, t2, o2};
    // B's own first reads make what a first read makes (the default e-invoicing profile): from here
    // on, nothing of B's may change.
    for (const http::Route& r : http::get_routes().routes()) {
      if (r.kind == http::MatchKind::Exact) s.send(api_request("GET", r.pattern, b_.token));
    }
    b_before_ = witness(folder_ / "tavek_v09.db", b_.id);
    refresh();
  }

  std::string tech_sign_in(const Institution& i) {
    return server_->token(
        "/api/tech/login",
        Json{{"subscriber_id", i.code}, {"technician_id", "1"}, {"password", kTechPassword}});
  }

  static std::string value_text(const Json& v) {
    return v.is_string() ? v.get<std::string>() : json::compact(v);
  }

  // ---- Templates: a body each route would accept, before it is mutated ----

  Json template_for(const std::string& method, const std::string& full_path, const Live& live,
                    std::uint64_t n) const {
    const std::string p = a_.prefix;
    const std::string path = full_path.substr(0, full_path.find('?'));
    if (path == "/api/client/login") return {{"subscriber_id", login_code_}, {"access_code", "wrong-code"}};
    if (path == "/api/tech/login")
      return {{"subscriber_id", login_code_}, {"technician_id", "00001"}, {"password", "wrong-pass1"}};
    if (path == "/api/admin/login") return {{"admin_key", "not-the-owner-key"}};
    if (path == "/api/admin/change-owner-key")
      return {{"currentKey", "not-the-owner-key"},
              {"newKey", "new-owner-key-1"},
              {"confirmKey", "new-owner-key-1"}};
    if (path == "/api/client/change-access-code")
      return {{"currentCode", "wrong-code"}, {"newCode", "code-5678"}, {"confirmCode", "code-5678"}};
    if (path == "/api/client/render-pdf") return {{"html", "<p>تقرير</p>"}, {"fileName", "تقرير"}};
    if (path == "/api/client/update/install") return {{"channel", "stable"}};
    if (path == "/api/client/e-invoices/draft")
      return {{"clientId", p + "c1"}, {"baseAmount", 100}, {"kind", "invoice"}, {"mode", "simplified"}};
    if (path.find("/assignment-action") != std::string::npos)
      return {{"action", "reassign"}, {"reason", "سبب واضح"}, {"toTechId", p + "t2"}};
    if (path == "/api/client/beacon")
      return {{"token", live.token}, {"data", live.document}, {"baseRevision", live.revision}};
    if (path == "/api/client/legal/accept") return {{"accepted", true}};
    if (path == "/api/client/mobile-access") return {{"enabled", true}};
    if (path == "/api/admin/tenants" && method == "POST")
      return {{"name", "مؤسسة جديدة"},
              {"phone", "0551234567"},
              {"accessCode", "new-code-1"},
              {"crNumber", "1010"}};
    if (path.starts_with("/api/admin/tenants/") && method == "PUT")
      return {{"name", "مؤسسة معدلة"}, {"phone", "0551234567"}, {"crNumber", "2020"}};
    if (path == "/api/client/zatca/security/profile")
      return {{"commonName", "EGS1"},
              {"serialNumber", "1-TST|2-TST|3-1"},
              {"organizationIdentifier", "300000000000003"},
              {"organizationUnitName", "فرع"},
              {"organizationName", "مؤسسة"},
              {"countryName", "SA"},
              {"invoiceType", "1100"},
              {"location", "الرياض"},
              {"industry", "صيانة"}};
    if (path == "/api/client/zatca/compliance-csid") return {{"otp", "123456"}};
    if (path.starts_with("/api/client/tech-accounts/"))
      return {{"enabled", true}, {"accessCode", kTechPassword}};
    if (path.starts_with("/api/tech/orders/") && method == "PUT") {
      const auto v = live.versions.find(path.substr(std::string("/api/tech/orders/").size()));
      return {{"status", "in_progress"},
              {"technicianAccessVersion", v == live.versions.end() ? std::string("stale") : v->second},
              {"liveRequired", true},
              {"clientOperationId", "op-fuzz-" + std::to_string(n)},
              {"report", "تم الفحص"},
              {"partsUsed", "فلتر"}};
    }
    if (path == "/api/client/data" && method == "PUT")
      return {{"data", live.document}, {"baseRevision", live.revision}};
    return Json::object();
  }

  // ---- Paths: each route of the tables with ids of its kind ----

  std::string id_for(const std::string& pattern, Mutator& m) const {
    if (m.chance(0.3)) return m.hostile_id();
    if (pattern.find("/api/admin/tenants/") != std::string::npos)
      return m.pick(
          std::vector<std::string>{std::to_string(a_.id), std::to_string(other_tenant_id_), "999999"});
    if (pattern.find("/backups/") != std::string::npos)
      return backup_ids_.empty() ? "1" : m.pick(backup_ids_);
    if (pattern.find("/e-invoices/") != std::string::npos)
      return m.pick(std::vector<std::string>{"1", "2", "3"});
    if (pattern.find("/tech-accounts/") != std::string::npos)
      return m.pick(std::vector<std::string>{"A-t1", "A-t2", "B-t1", "A-c1"});
    return m.pick(std::vector<std::string>{"A-o1", "A-o2", "A-o3", "B-o1", "B-o2",
                                           "A-o1" + std::string(80, 'x'), std::string(80, 'A')});
  }

  std::string path_for(const http::Route& r, Mutator& m) const {
    std::string path;
    switch (r.kind) {
      case http::MatchKind::Exact:
        path = r.pattern;
        break;
      case http::MatchKind::Prefix:
        path = r.pattern + id_for(r.pattern, m);
        break;
      case http::MatchKind::PrefixSuffix:
      case http::MatchKind::FullMatch:
        path = r.pattern + id_for(r.pattern, m) + r.suffix;
        break;
    }
    if (path == "/api/tech/alerts") {
      path += "?since=" + m.pick(std::vector<std::string>{"0", "-1", "1e308", "x", "99999999999999999999"}) +
              "&wait=" + m.pick(std::vector<std::string>{"0", "0.2", "-5", "nan", "1e308", ""});
    } else if (m.chance(0.05)) {
      path +=
          m.pick(std::vector<std::string>{"?", "?a=1&a=2", "/", "?%FF=%00", "?" + std::string(3000, 'q')});
    }
    return path;
  }

  // Who signs the request: mostly the route's own role, sometimes another's, a signed-out or a
  // made-up token. B signs only reads, and never a sign-out.
  void sign(Shot& shot, http::Role role, Mutator& m, const Live& live) const {
    const bool read = shot.method == "GET";
    const bool sign_out = shot.path.ends_with("/logout");
    const std::size_t roll = m.below(100);
    auto as = [&](const std::string& token, Side side) {
      shot.token = token;
      shot.side = side;
    };
    if (sign_out) {
      if (roll < 40) return as(m.pick(stale_), Side::Nobody);
      if (roll < 70) return as("tok-" + m.hostile_text().substr(0, 200), Side::Nobody);
      return as("", Side::Nobody);
    }
    if (roll < 6) return as(m.pick(stale_), Side::Nobody);
    if (roll < 9) return as(std::string(43, 'x'), Side::Nobody);
    if (roll < 11) return as("", Side::Nobody);
    if (read && roll < 25) {
      return role == http::Role::Technician ? as(b_.tech_token, Side::B) : as(b_.token, Side::B);
    }
    if (roll < 32) return as(m.pick(std::vector<std::string>{live.token, live.tech_token}), Side::A);
    if (roll < 36) return as(owner_, Side::Owner);
    switch (role) {
      case http::Role::Technician:
        return as(live.tech_token, Side::A);
      case http::Role::Owner:
        return as(owner_, Side::Owner);
      default:
        return as(live.token, Side::A);
    }
  }

  Shot next_shot(Mutator& m) {
    static const std::vector<std::pair<const char*, const http::RouteTable*>> tables = {
        {"GET", &http::get_routes()}, {"POST", &http::post_routes()}, {"PUT", &http::put_routes()}};
    const auto& [method, table] = tables[m.below(tables.size())];
    const http::Route& route = table->routes()[m.below(table->routes().size())];
    const Live live = live_now();
    Shot shot;
    shot.method = method;
    shot.path = path_for(route, m);
    sign(shot, route.role, m, live);
    if (shot.method != "GET") {
      const Json t = template_for(shot.method, shot.path, live, ++shots_);
      // Most bodies stay close to what the route accepts, so the checks behind the first are reached.
      shot.body = m.chance(0.15) ? json::spaced(t) : m.text_of(m.mutate(t));
    }
    return shot;
  }

  // ---- Checks ----

  void judge(const Shot& shot, int status, const std::string& body, bool answered) {
    auto found = [&](const std::string& what) {
      std::lock_guard<std::mutex> l(findings_m_);
      if (findings_.size() < 20) findings_.push_back({what, shot, body.substr(0, 600)});
    };
    ++answers_;
    {
      std::lock_guard<std::mutex> l(findings_m_);
      ++statuses_[status];
    }
    if (!answered) return found("no answer");
    if (status == 500 && body.find(kGuardFailure) != std::string::npos) found("internal failure");
    if (status < 100 || status > 599) found("status " + std::to_string(status));
    if (shot.side != Side::Owner && shot.side != Side::B && body.find(b_.mark) != std::string::npos)
      found("B's data in an answer to " + std::string(shot.side == Side::A ? "A" : "nobody"));
    if (shot.side != Side::Owner && shot.side != Side::A && body.find(a_.mark) != std::string::npos)
      found("A's data in an answer to " + std::string(shot.side == Side::B ? "B" : "nobody"));
  }

  void fire_direct(const Shot& shot) {
    try {
      send_direct(shot);
    } catch (const std::exception&) {
      judge(shot, 0, "", false);
    }
  }

  void send_direct(const Shot& shot) {
    std::string r = shot.method + " " + shot.path + " HTTP/1.1\r\nHost: localhost\r\n";
    if (!shot.token.empty()) r += "Authorization: Bearer " + shot.token + "\r\n";
    if (shot.method != "GET")
      r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(shot.body.size()) + "\r\n";
    r += "\r\n" + shot.body;
    RawConnection c(port_);
    c.send(r);
    const RawReply reply = parse_reply(c.read_all(40000));
    judge(shot, reply.status, reply.body, !reply.raw.empty());
  }

  void fire_relayed(const Shot& shot, int n) {
    Json item = {{"requestId", "fuzz-" + std::to_string(n)}, {"method", shot.method}, {"path", shot.path}};
    if (!shot.token.empty()) item["authorization"] = "Bearer " + shot.token;
    if (!shot.body.empty()) item["bodyBase64"] = encoding::base64_encode(shot.body);
    auto answer = gateway_.submit(item);
    if (answer.wait_for(30s) != std::future_status::ready) return judge(shot, 0, "", false);
    const Json a = answer.get();
    const std::string body =
        encoding::base64_decode_skipping(a.value("bodyBase64", std::string())).value_or("");
    judge(shot, a.value("status", 0), body, true);
  }

  Live live_now() {
    std::lock_guard<std::mutex> l(live_m_);
    return live_;
  }

  // Brings A's sessions, document and versions up to date; a session that ended is signed in again
  // (the technician's after its account is set back).
  void refresh() {
    RunningServer& s = *server_;
    Live next = live_now();
    RawReply data = s.send(api_request("GET", "/api/client/data", next.token));
    if (data.status == 401) {
      next.token =
          s.token("/api/client/login", Json{{"subscriber_id", a_.code}, {"access_code", kAccessCode}});
      data = s.send(api_request("GET", "/api/client/data", next.token));
    }
    if (data.status == 200) {
      const Json d = json::parse(data.body);
      next.document = d.value("data", Json::object());
      next.revision = d.value("revision", Json(0));
    }
    RawReply orders = s.send(api_request("GET", "/api/tech/orders", next.tech_token));
    if (orders.status == 401) {
      const Json account = {{"enabled", true}, {"accessCode", kTechPassword}};
      s.send(api_request("PUT", "/api/client/tech-accounts/A-t1", next.token, &account));
      next.tech_token = tech_sign_in(a_);
      orders = s.send(api_request("GET", "/api/tech/orders", next.tech_token));
    }
    if (orders.status == 200) {
      const auto list = json::try_parse(orders.body);
      if (list && list->is_object()) {
        for (const Json& o : list->value("orders", Json::array())) {
          if (o.is_object() && o.contains("id"))
            next.versions[value_text(o["id"])] = o.value("technicianAccessVersion", "");
        }
      }
    }
    std::lock_guard<std::mutex> l(live_m_);
    live_ = std::move(next);
  }

  bool healthy() {
    try {
      return server_->send(api_request("GET", "/api/health", "")).status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }

  ProgramFolder folder_;
  const std::uint16_t port_ = free_port();
  const fs::path errors_ = folder_.root() / "server-stderr.txt";
  fakes::FakeGateway gateway_;
  std::optional<fakes::update_service::FakeUpdateService> update_service_;
  std::optional<RunningServer> server_;
  std::uint64_t seed_ = 0;
  Institution a_, b_;
  std::string owner_, login_code_;
  std::int64_t other_tenant_id_ = 0;
  std::vector<std::string> backup_ids_, stale_;
  std::string b_before_;
  std::mutex findings_m_;
  std::vector<Finding> findings_;
  std::atomic<long> answers_{0};
  std::atomic<std::uint64_t> shots_{0};
  std::mutex live_m_;
  Live live_;
  std::map<int, long> statuses_;
};

TEST_F(Fuzz, MutatedRequestsToEveryRouteDirectAndRelayed) {
  const auto end = Clock::now() + std::chrono::duration<double>(setting("TAVEK_FUZZ_SECONDS", 60));
  std::atomic<bool> down{false};
  std::atomic<int> relayed{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 6; ++w) {
    workers.emplace_back([&, w] {
      Mutator m(seed_ * 31 + static_cast<std::uint64_t>(w));
      const bool relay = w >= 4;
      while (Clock::now() < end && !down) {
        const Shot shot = next_shot(m);
        if (relay) {
          fire_relayed(shot, ++relayed);
        } else {
          fire_direct(shot);
        }
      }
    });
  }
  while (Clock::now() < end && !down) {
    std::this_thread::sleep_for(2s);
    if (!healthy()) {
      down = true;
    } else {
      try {
        refresh();
      } catch (const std::exception&) {
        // The next health check tells.
      }
    }
  }
  for (auto& t : workers) t.join();
  if (down) {
    server_->process().wait_exit(10000);
    FAIL() << "the server stopped answering; its standard error:\n"
           << files::read(errors_).value_or("").substr(0, 20000);
  }
  std::cout << "fuzz answers " << answers_ << " (" << relayed << " relayed), by status:";
  for (const auto& [status, n] : statuses_) std::cout << " " << status << ":" << n;
  std::cout << "\n";

  for (const Finding& f : findings_) {
    ADD_FAILURE() << f.what << ": " << f.shot.method << " " << f.shot.path.substr(0, 200) << " body "
                  << f.shot.body.substr(0, 300) << "\n  answer " << f.answer;
  }
  if (!findings_.empty()) {
    std::cout << "error log:\n"
              << files::read(folder_ / "tavek_server_error.log").value_or("").substr(0, 20000);
  }

  EXPECT_EQ(witness(folder_ / "tavek_v09.db", b_.id), b_before_) << "B's rows changed";
  // Both documents still load, for sessions signed in now.
  for (const Institution* i : {&a_, &b_}) {
    const std::string token = institution_token(*server_, i->code, kAccessCode);
    const RawReply data = server_->send(api_request("GET", "/api/client/data", token));
    EXPECT_EQ(data.status, 200) << i->prefix << data.raw.substr(0, 500);
  }

  server_->process().signal(SIGINT);
  EXPECT_EQ(server_->process().wait_exit(30000), 0);
  const std::string err = files::read(errors_).value_or("");
  for (const char* report :
       {"AddressSanitizer", "LeakSanitizer", "runtime error:", "UndefinedBehaviorSanitizer"})
    EXPECT_EQ(err.find(report), std::string::npos) << err.substr(0, 20000);
  server_.reset();
  SQLite::Database d((folder_ / "tavek_v09.db").string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(d.execAndGet("PRAGMA integrity_check").getString(), "ok");
}

}  // namespace
}  // namespace tavek::testing
