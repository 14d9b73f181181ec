// The golden run: one fixed scenario against the built server program in a temporary program
// folder, whose every reply (status line, headers, body), every stored row of every table of the
// database, the schema, and every state file the run leaves are compared, byte for byte, with the
// record in tests/data/golden_scenario.txt. It guards changes that must keep stored texts, replies
// and files the same (a new layout of the tree, work on speed).
//
// Values that differ from run to run are masked as tests/http/golden_mask.h describes, and so are
// the columns of kVaryingColumns and kTimedColumns below. The clock is the real one (the server
// program has no setting that fixes it); the install key is a file of fixed bytes, so the
// signatures of fixed content are compared as they are.
//
// When a change of behaviour is intended, record the file again with the current build and review
// the difference before committing it:
//   TAVEK_GOLDEN_RECORD=1 ctest --test-dir build-test -R GoldenScenario
// A run that differs leaves what it saw in golden_scenario.actual.txt in the test's working folder
// (build-test/tests), for a diff against the record.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json_text.h"
#include "platform/process.h"
#include "tests/http/golden_mask.h"
#include "tests/http/raw_client.h"
#include "tests/support/program_world.h"
#include "tests/support/scoped_tz.h"
#include "tests/support/test_support.h"

namespace tavek::testing {
namespace {

namespace fs = std::filesystem;

const char* const kBanner = "Press Ctrl+C to stop the local server.";
const char* const kOwnerKey = "golden-owner-key-1";
const char* const kRecordName = "golden_scenario.txt";

// Columns whose values are digests of content stamped by the run: the signed backups.
const std::vector<std::pair<std::string, std::string>> kVaryingColumns = {{"server_backups", "sha256"}};
// Columns whose values also cover the second they were made in: two backups of one document are
// signed alike only when they fall in the same second, so each is written as a bare placeholder.
const std::vector<std::pair<std::string, std::string>> kTimedColumns = {{"server_backups", "signature"}};

class GoldenRun {
 public:
  GoldenRun() : mask_(static_cast<double>(std::time(nullptr))) {
    mask_.name(folder_.root().string(), "<root>");
    // An install key of fixed bytes, as an earlier start would have left one, so that the signatures
    // of documents whose content is fixed come out the same in every run.
    files::atomic_write(folder_ / ".tavek_security_key", std::string(32, 'k'), files::kOwnerOnly);
    // Printing finds this browser first on the search path and hands the PDF to this opener; the
    // update start finds this updater, which ends at once.
    fs::create_directories(bin());
    files::write_in_place(
        bin() / "msedge",
        "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in --print-to-pdf=*) out=\"${a#*=}\";; esac; done\n"
        "head -c 2000 /dev/zero > \"$out\"\n",
        0755);
    files::write_in_place(bin() / "xdg-open", "#!/bin/sh\nexit 0\n", 0755);
    fs::create_directories(folder_ / "updater");
    files::write_in_place(folder_ / "updater" / "TavekProUpdater", "#!/bin/sh\nexit 0\n", 0755);
  }

  // One run of the server program's owner key command.
  void owner_key_command(const std::string& title, const std::string& input) {
    section(title);
    platform::RunOptions o;
    o.argv = {(folder_ / "TavekProServer").string(), "--set-owner-key"};
    o.cwd = folder_.path();
    o.env = environment(std::nullopt);
    o.stdin_data = input;
    o.timeout_seconds = 120;
    const platform::RunResult r = platform::run(o);
    out_ << "exit " << r.exit_code << "\n";
    block("stdout", r.out);
    block("stderr", r.err);
  }

  void start(const std::string& title) {
    section(title);
    port_ = free_port();
    mask_.name("127.0.0.1:" + std::to_string(port_), "127.0.0.1:<port>");
    mask_.name("\"port\": " + std::to_string(port_), "\"port\": <port>");
    server_ = std::make_unique<ServerProcess>(folder_, environment(port_));
    ASSERT_TRUE(server_->wait_for_output(kBanner)) << server_->out() << server_->err();
    bool up = false;
    for (int i = 0; i < 1000 && !(up = port_open(port_)); ++i) ::usleep(10000);
    ASSERT_TRUE(up);
  }

  void stop(const std::string& title) {
    section(title);
    server_->signal(SIGINT);
    const std::optional<int> status = server_->wait_exit();
    out_ << "exit " << (status ? std::to_string(*status) : std::string("none")) << "\n";
    block("console", server_->out());
    block("errors", server_->err());
    server_.reset();
  }

  RawReply call(const std::string& title, const std::string& method, const std::string& path,
                const std::string& token = "", const std::optional<Json>& body = std::nullopt) {
    return call_raw(title, method, path, token,
                    body ? std::optional<std::string>(json::spaced(*body)) : std::nullopt);
  }

  // A page of the program folder's web pages: its body is recorded as the file's name when it is
  // that file byte for byte.
  RawReply page(const std::string& title, const std::string& path, const std::string& file) {
    return call_raw(title, "GET", path, "", std::nullopt, files::read(folder_ / "web" / file).value_or(""),
                    file);
  }

  RawReply call_raw(const std::string& title, const std::string& method, const std::string& path,
                    const std::string& token, const std::optional<std::string>& body,
                    const std::string& page_text = "", const std::string& page_name = "") {
    section(title);
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n";
    if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
    if (body) {
      request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
    }
    request += "\r\n";
    if (body) request += *body;
    out_ << "> " << method << " " << mask_.mask(path) << "\n";
    if (!token.empty()) out_ << "> as " << mask_.mask(token) << "\n";
    if (body) out_ << "> " << mask_.mask(*body) << "\n";

    const RawReply reply = testing::exchange(port_, request);
    mask_.learn_members(reply.body);
    out_ << "< " << reply.status_line << "\n";
    std::string head;
    for (const auto& [name, value] : reply.headers) {
      if (name == "Date" || name == "Last-Modified") {
        head += "< " + name + ": <http date>\n";
      } else if (name == "Content-Length") {
        EXPECT_EQ(value, std::to_string(reply.body.size())) << title;
        head += "< Content-Length: <body bytes>\n";
      } else {
        head += "< " + name + ": " + mask_.mask(value) + "\n";
      }
    }
    if (usual_head_.empty()) usual_head_ = head;
    out_ << (head == usual_head_ ? std::string("< (the usual headers)\n") : head);
    if (!page_name.empty() && reply.body == page_text)
      out_ << "< (web/" << page_name << " byte for byte)\n";
    else
      out_ << "< " << mask_.mask(reply.body) << "\n";
    return reply;
  }

  static std::string member(const RawReply& r, const std::string& name) {
    const std::optional<Json> body = json::try_parse(r.body);
    if (!body || !body->is_object() || !body->contains(name) || !(*body)[name].is_string()) return "";
    return (*body)[name].get<std::string>();
  }

  // Every table of the database, its rows in primary-key order, each cell with its storage class.
  void dump_database() {
    section("database");
    sqlite3* db = nullptr;
    const fs::path file = folder_ / "tavek_v09.db";
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // Cells with their storage class, or (plain) as bare text for the schema's own tables.
    const auto rows = [&](const std::string& sql, bool plain = false) {
      std::vector<std::vector<std::string>> out;
      sqlite3_stmt* st = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
          row.push_back(plain ? std::string(p != nullptr ? p : "") : cell(st, i));
        }
        out.push_back(std::move(row));
      }
      sqlite3_finalize(st);
      return out;
    };
    for (const auto& r : rows("PRAGMA user_version", true)) out_ << "user_version " << r.at(0) << "\n";
    std::vector<std::string> tables;
    for (const auto& r : rows("SELECT type, name, sql FROM sqlite_master ORDER BY type, name", true)) {
      out_ << "schema " << r.at(0) << " " << r.at(1) << ": " << escaped(r.at(2)) << "\n";
      if (r.at(0) == "table") tables.push_back(r.at(1));
    }
    for (const std::string& table : tables) {
      std::vector<std::string> names;
      std::vector<std::pair<int, std::string>> keys;
      for (const auto& c : rows("PRAGMA table_info(\"" + table + "\")", true)) {
        const std::string name = c.at(1);
        names.push_back(name);
        const int pk = std::stoi(c.at(5));
        if (pk > 0) keys.emplace_back(pk, name);
      }
      std::sort(keys.begin(), keys.end());
      std::string order;
      for (const auto& [pk, name] : keys)
        order += (order.empty() ? "" : ", ") + std::string("\"") + name + "\"";
      if (order.empty()) order = "rowid";
      const auto all = rows("SELECT * FROM \"" + table + "\" ORDER BY " + order);
      out_ << "\n## table " << table << ": " << all.size() << " rows\n";
      for (std::size_t i = 0; i < all.size(); ++i) {
        out_ << "- row " << (i + 1) << "\n";
        for (std::size_t k = 0; k < names.size(); ++k) {
          const std::string& value = all[i][k];
          if (value.rfind("text ", 0) == 0) {
            const std::string raw = value.substr(5);
            if (std::find(kVaryingColumns.begin(), kVaryingColumns.end(), std::pair(table, names[k])) !=
                kVaryingColumns.end())
              mask_.learn(table + "." + names[k], raw);
            mask_.learn_members(raw);
          }
          if (std::find(kTimedColumns.begin(), kTimedColumns.end(), std::pair(table, names[k])) !=
              kTimedColumns.end()) {
            out_ << "  " << names[k] << ": <" << table << "." << names[k] << ">\n";
            continue;
          }
          out_ << "  " << names[k] << ": "
               << mask_.mask(value.rfind("text ", 0) == 0 ? "text " + escaped(value.substr(5)) : value)
               << "\n";
        }
      }
    }
    sqlite3_close(db);
  }

  // Every file under the temporary root but the program, its pages and the database.
  void dump_files() {
    section("files");
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(folder_.root())) {
      if (!e.is_regular_file()) continue;
      const fs::path rel = fs::relative(e.path(), folder_.root());
      files.push_back(rel);
    }
    std::sort(files.begin(), files.end());
    const fs::path program = fs::relative(folder_.path(), folder_.root());
    for (const fs::path& rel : files) {
      const std::string name = rel.string();
      if (rel == program / "TavekProServer" || name.rfind((program / "web").string() + "/", 0) == 0) continue;
      out_ << "\n## file " << mask_.mask(name) << "\n";
      if (rel == program / "tavek_v09.db") {
        out_ << "(the database, above)\n";
        continue;
      }
      const std::string data = files::read(folder_.root() / rel).value_or("");
      // The database's own side files and copies hold pages whose layout is SQLite's business.
      if (name.ends_with("-wal") || name.ends_with("-shm")) {
        out_ << "(write-ahead files of the database)\n";
      } else if (data.rfind(std::string("SQLite format 3\0", 16), 0) == 0) {
        out_ << "(a SQLite database)\n";
      } else if (data.find('\0') != std::string::npos) {
        out_ << "(" << data.size() << " bytes of binary data)\n";
      } else {
        out_ << mask_.mask(data) << "\n";
      }
    }
  }

  std::string text() const { return out_.str(); }

 private:
  // The program folder's environment, on the given port (none for a command that serves nothing).
  std::map<std::string, std::string> environment(std::optional<std::uint16_t> port) const {
    auto env = folder_.environment(port.value_or(0));
    if (!port) env.erase("TAVEK_PORT");
    env["TZ"] = "UTC";
    env["PATH"] = bin().string() + ":" + env["PATH"];
    // A plain-HTTP update service is refused before anything is sent: the check's failure record.
    env["TAVEK_UPDATE_BASE_URL"] = "http://127.0.0.1:1";
    return env;
  }
  fs::path bin() const { return folder_.root() / "bin"; }

  static std::string cell(sqlite3_stmt* st, int i) {
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_INTEGER:
        return "int " + std::to_string(sqlite3_column_int64(st, i));
      case SQLITE_FLOAT:
        return "real " + json::format_double(sqlite3_column_double(st, i));
      case SQLITE_NULL:
        return "null";
      case SQLITE_BLOB:
        return "blob " + std::to_string(sqlite3_column_bytes(st, i)) + " bytes";
      default: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        return "text " + std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
      }
    }
  }
  // One line per value: backslash, line ends and tabs written as escapes.
  static std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\\')
        out += "\\\\";
      else if (c == '\n')
        out += "\\n";
      else if (c == '\r')
        out += "\\r";
      else if (c == '\t')
        out += "\\t";
      else
        out += c;
    }
    return out;
  }

  void section(const std::string& title) { out_ << "\n### " << ++step_ << " " << title << "\n"; }
  void block(const std::string& name, const std::string& data) {
    out_ << name << ":\n";
    if (!data.empty()) out_ << mask_.mask(data) << (data.back() == '\n' ? "" : "\n");
  }

  ProgramFolder folder_;
  GoldenMask mask_;
  std::unique_ptr<ServerProcess> server_;
  std::uint16_t port_ = 0;
  std::ostringstream out_;
  std::string usual_head_;
  int step_ = 0;
};

// A piece of a long line around a column.
std::string around(const std::string& line, std::size_t column) {
  const std::size_t from = column > 120 ? column - 120 : 0;
  return (from > 0 ? "..." : "") + line.substr(from, 240) + (from + 240 < line.size() ? "..." : "");
}

// The first line where the two texts differ, with the lines before it (each cut short).
std::string first_difference(const std::string& expected, const std::string& actual) {
  std::istringstream e(expected), a(actual);
  std::vector<std::string> before;
  std::string step, el, al;
  for (int line = 1;; ++line) {
    const bool more_e = static_cast<bool>(std::getline(e, el));
    const bool more_a = static_cast<bool>(std::getline(a, al));
    if (!more_e && !more_a) return "";
    if (more_e != more_a || el != al) {
      std::size_t column = 0;
      while (column < el.size() && column < al.size() && el[column] == al[column]) ++column;
      std::string out = "first difference at line " + std::to_string(line) + ", column " +
                        std::to_string(column + 1) + ", in step " + step + ":\n";
      for (const std::string& b : before) out += "  " + around(b, 0) + "\n";
      out += "- " + (more_e ? around(el, column) : std::string("<end of record>")) + "\n";
      out += "+ " + (more_a ? around(al, column) : std::string("<end of run>")) + "\n";
      return out;
    }
    if (el.rfind("### ", 0) == 0) step = el.substr(4);
    before.push_back(el);
    if (before.size() > 4) before.erase(before.begin());
  }
}

// A one-pixel PNG, as a phone sends a photo or a signature.
const char* const kPixel =
    "data:image/"
    "png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
    "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// The institution's whole document: two clients, two technicians, assets whose plans came due long
// ago (each due plan makes one preventive order on the next read), a plan not due yet and a paused
// one, orders, a contract and a receipt. Every date is fixed and far from any run.
Json institution_document() {
  return json::parse(R"({
    "company": {"name": "مؤسسة الصيانة الذهبية", "phone": "0557654321", "city": "الرياض",
                "vatRegistered": true, "vatNumber": "310122393500003", "vatRate": 15,
                "commercialRegistration": "1010101010", "zatcaStreet": "طريق الملك فهد",
                "zatcaBuilding": "1234", "zatcaAdditionalNumber": "5678", "zatcaDistrict": "العليا",
                "zatcaPostal": "12345", "zatcaRegion": "الرياض", "zatcaCity": "الرياض", "zatcaCountry": "SA"},
    "clients": [
      {"id": 1, "name": "شركة النور", "phone": "0551112222", "city": "الرياض"},
      {"id": 2, "name": "مؤسسة الريان", "phone": "0553334444", "buyerType": "business",
       "buyerVat": "٣٠٠٠٠٠٠٠٠٠٠٠٠٠٣"}],
    "techs": [
      {"id": 7, "name": "سالم", "phone": "0555550001", "status": "active"},
      {"id": 8, "name": "ماجد", "phone": "0555550002", "status": "active"}],
    "assets": [
      {"id": 11, "code": "A-11", "type": "مكيف", "clientId": 1, "maintenancePlans": [
        {"id": "PM-11-1", "frequency": "monthly", "nextDate": "2021-03-01", "status": "active",
         "techId": 7, "estimatedAmount": 150, "service": "صيانة شهرية للمكيف"}]},
      {"id": 12, "code": "A-12", "type": "مولد", "clientId": 2, "maintenancePlans": [
        {"frequency": "quarterly", "nextDate": "2021-02-15", "status": "active", "priority": "high"},
        {"frequency": "annual", "nextDate": "2099-01-01", "status": "active"},
        {"frequency": "custom", "customDays": 45, "nextDate": "2021-01-01", "status": "paused"}]}],
    "orders": [
      {"id": 100, "clientId": 1, "techId": 7, "assetId": 11, "service": "إصلاح تسريب",
       "date": "2021-02-01T10:00", "status": "new", "priority": "high", "amount": 250, "notes": "عاجل"},
      {"id": 101, "clientId": 2, "techId": 8, "assetId": 12, "service": "فحص المولد",
       "date": "2021-02-02T11:00", "status": "progress", "amount": 400.5},
      {"id": 102, "clientId": 1, "techId": null, "service": "تركيب", "date": "2021-02-03T12:00",
       "status": "new", "amount": 0}],
    "contracts": [
      {"id": "C-1", "clientId": 1, "title": "عقد صيانة سنوي", "startDate": "2021-01-01",
       "endDate": "2021-12-31", "nextDate": "2021-04-01", "amount": 1200, "status": "active"}],
    "customerReceipts": [
      {"id": "R-1", "clientId": 1, "contractId": "C-1", "amount": 300, "paidAt": "2021-01-05",
       "method": "cash", "notes": "دفعة أولى"}],
    "events": [{"at": "2021-01-01T08:00:00", "text": "بداية السجل"}]
  })");
}

// A technician's update made live on the order as the phone last saw it: the access version, then
// the update's own members.
Json live_update(const std::string& version, const Json& fields) {
  Json body = {{"liveRequired", true}, {"technicianAccessVersion", version}};
  for (const auto& [k, v] : fields.items()) body[k] = v;
  return body;
}

std::string scenario() {
  GoldenRun run;
  run.owner_key_command("owner key refused: too short", "short-key\nshort-key\n");
  run.owner_key_command("owner key set", std::string(kOwnerKey) + "\n" + kOwnerKey + "\n");
  run.start("server start");
  run.call("health", "GET", "/api/health");
  run.page("institution page", "/client", "client.html");
  run.page("technician page", "/technician", "technician.html");
  run.page("logo", "/tavek_logo.svg", "tavek_logo.svg");
  run.call("page refused: unknown file", "GET", "/nothing-here.html");

  // The owner's console.
  run.call("owner sign-in refused: wrong key", "POST", "/api/admin/login", "",
           Json{{"admin_key", "not-the-key-1"}});
  const std::string owner = GoldenRun::member(
      run.call("owner sign-in", "POST", "/api/admin/login", "", Json{{"admin_key", kOwnerKey}}), "token");
  run.call("tenant creation refused: no name", "POST", "/api/admin/tenants", owner,
           Json{{"name", " "}, {"phone", "0551234567"}, {"accessCode", "golden-code-1"}});
  run.call("tenant creation refused: bad mobile number", "POST", "/api/admin/tenants", owner,
           Json{{"name", "مؤسسة"}, {"phone", "12345"}, {"accessCode", "golden-code-1"}});
  run.call("tenant creation", "POST", "/api/admin/tenants", owner,
           Json{{"name", "مؤسسة الصيانة الذهبية"},
                {"phone", "0551234567"},
                {"accessCode", "golden-code-0"},
                {"crNumber", "1010101010"},
                {"entityType", "شركة"},
                {"activity", "صيانة"}});
  run.call("second tenant creation", "POST", "/api/admin/tenants", owner,
           Json{{"name", "مؤسسة ثانية"}, {"phone", "0559998888"}, {"accessCode", "second-code-1"}});
  run.call("tenant edit with a new access code", "PUT", "/api/admin/tenants/1", owner,
           Json{{"name", "مؤسسة الصيانة الذهبية المعدلة"},
                {"phone", "0557654321"},
                {"accessCode", "golden-code-1"}});
  run.call("tenant edit refused: unknown tenant", "PUT", "/api/admin/tenants/9", owner, Json{{"name", "x"}});
  run.call("owner request refused: no session", "GET", "/api/admin/overview");
  run.call(
      "owner key change refused: confirmation differs", "POST", "/api/admin/change-owner-key", owner,
      Json{
          {"currentKey", kOwnerKey}, {"newKey", "golden-owner-key-2"}, {"confirmKey", "golden-owner-key-3"}});
  run.call(
      "owner key change", "POST", "/api/admin/change-owner-key", owner,
      Json{
          {"currentKey", kOwnerKey}, {"newKey", "golden-owner-key-2"}, {"confirmKey", "golden-owner-key-2"}});
  const std::string owner2 =
      GoldenRun::member(run.call("owner sign-in with the new key", "POST", "/api/admin/login", "",
                                 Json{{"admin_key", "golden-owner-key-2"}}),
                        "token");
  run.call("owner request with the session before the change", "GET", "/api/admin/overview", owner);

  // The institution signs in and saves its whole document.
  run.call("institution sign-in refused: old access code", "POST", "/api/client/login", "",
           Json{{"subscriber_id", "TV-000001"}, {"access_code", "golden-code-0"}});
  const std::string client =
      GoldenRun::member(run.call("institution sign-in", "POST", "/api/client/login", "",
                                 Json{{"subscriber_id", "TV-000001"}, {"access_code", "golden-code-1"}}),
                        "token");
  run.call("institution session", "GET", "/api/client/session", client);
  run.call("institution data, new", "GET", "/api/client/data", client);
  run.call("legal policies", "GET", "/api/client/legal", client);
  run.call("legal acceptance refused: another version", "POST", "/api/client/legal/accept", client,
           Json{{"version", "2020.01-L1"}});
  run.call("legal acceptance", "POST", "/api/client/legal/accept", client, Json{{"version", "2026.09-L2"}});
  run.call("document save", "PUT", "/api/client/data", client,
           Json{{"baseRevision", 1}, {"data", institution_document()}});
  run.call("document save refused: stale revision", "PUT", "/api/client/data", client,
           Json{{"baseRevision", 1}, {"data", institution_document()}});
  run.call("document save refused: not a document", "PUT", "/api/client/data", client,
           Json{{"baseRevision", 2}, {"data", Json::array()}});
  run.call_raw("document save refused: broken JSON", "PUT", "/api/client/data", client,
               std::string(R"({"data": )"));
  run.call("institution data, with the preventive orders now due", "GET", "/api/client/data", client);
  run.call("institution data, nothing more due", "GET", "/api/client/data", client);
  run.call("institution session after the save", "GET", "/api/client/session", client);

  // The other reads of the institution.
  for (const char* path : {"/api/client/zatca/security", "/api/client/zatca/production-readiness",
                           "/api/client/zatca/production-preparation", "/api/client/e-invoices",
                           "/api/client/mobile-access", "/api/client/backups", "/api/client/activity",
                           "/api/client/diagnostics", "/api/client/tech-accounts"})
    run.call(std::string("read ") + path, "GET", path, client);
  run.call("read refused: unknown path", "GET", "/api/client/nothing-here", client);

  // Technician accounts and the technician's side.
  run.call("technician account refused: weak password", "PUT", "/api/client/tech-accounts/7", client,
           Json{{"enabled", true}, {"accessCode", "short"}});
  run.call("technician account refused: unknown technician", "PUT", "/api/client/tech-accounts/9", client,
           Json{{"enabled", true}, {"accessCode", "tech-pass-19"}});
  run.call("technician account 7", "PUT", "/api/client/tech-accounts/7", client,
           Json{{"enabled", true}, {"accessCode", "tech-pass-11"}});
  run.call("technician account 8", "PUT", "/api/client/tech-accounts/8", client,
           Json{{"enabled", true}, {"accessCode", "tech-pass-22"}});
  run.call("technician accounts", "GET", "/api/client/tech-accounts", client);
  run.call("technician sign-in refused: wrong password", "POST", "/api/tech/login", "",
           Json{{"subscriber_id", "TV-000001"}, {"technician_id", "00001"}, {"password", "tech-pass-00"}});
  const std::string tech1 = GoldenRun::member(
      run.call(
          "technician sign-in 7", "POST", "/api/tech/login", "",
          Json{{"subscriber_id", "TV-000001"}, {"technician_id", "00001"}, {"password", "tech-pass-11"}}),
      "token");
  const std::string tech2 = GoldenRun::member(
      run.call("technician sign-in 8", "POST", "/api/tech/login", "",
               Json{{"subscriber_id", "TV-000001"}, {"technician_id", "2"}, {"password", "tech-pass-22"}}),
      "token");
  run.call("technician session", "GET", "/api/tech/session", tech1);
  run.call("technician order list", "GET", "/api/tech/orders", tech1);
  run.call("technician order", "GET", "/api/tech/orders/100", tech1);
  run.call("technician order refused: another's order", "GET", "/api/tech/orders/101", tech1);
  const std::string version = GoldenRun::member(
      run.call("order access", "GET", "/api/tech/orders/100/access", tech1), "technicianAccessVersion");
  run.call("order update refused: no access version", "PUT", "/api/tech/orders/100", tech1,
           Json{{"liveRequired", true}, {"status", "progress"}});
  run.call("order update refused: status not allowed", "PUT", "/api/tech/orders/100", tech1,
           live_update(version, Json{{"status", "cancelled"}}));
  const Json progress = live_update(version, Json{{"clientOperationId", "golden-op-0001"},
                                                  {"status", "progress"},
                                                  {"resultNotes", "بدأ العمل"},
                                                  {"partsUsed", "حشوة"},
                                                  {"technicianEstimatedCost", "125.505"},
                                                  {"photosBefore", Json::array({kPixel})}});
  run.call("order update with a photo", "PUT", "/api/tech/orders/100", tech1, progress);
  run.call("order update repeated: the first reply again", "PUT", "/api/tech/orders/100", tech1, progress);
  const std::string version2 = GoldenRun::member(
      run.call("order access after the update", "GET", "/api/tech/orders/100/access", tech1),
      "technicianAccessVersion");
  run.call("order update refused: done without a report", "PUT", "/api/tech/orders/100", tech1,
           live_update(version2, Json{{"status", "done"}, {"resultNotes", " "}}));
  run.call("order done with the customer's signature", "PUT", "/api/tech/orders/100", tech1,
           live_update(version2, Json{{"status", "done"},
                                      {"resultNotes", "تم الإصلاح"},
                                      {"photosAfter", Json::array({kPixel})},
                                      {"customerSignature", kPixel}}));
  // The preventive order of plan PM-11-1 is 103; finishing it moves the plan one month on, and the
  // next read makes the order of the new due date.
  const std::string version3 =
      GoldenRun::member(run.call("preventive order access", "GET", "/api/tech/orders/103/access", tech1),
                        "technicianAccessVersion");
  run.call("preventive order done", "PUT", "/api/tech/orders/103", tech1,
           live_update(version3, Json{{"status", "done"}, {"resultNotes", "صيانة دورية"}}));
  run.call("technician order list, with the next preventive order", "GET", "/api/tech/orders", tech1);

  // The institution moves orders between technicians.
  run.call("assignment action refused: unknown action", "POST", "/api/client/orders/101/assignment-action",
           client, Json{{"action", "steal"}, {"reason", "بلا سبب"}});
  run.call("assignment action refused: no reason", "POST", "/api/client/orders/101/assignment-action", client,
           Json{{"action", "withdraw"}, {"reason", "x"}});
  run.call("reassign 101 from 8 to 7", "POST", "/api/client/orders/101/assignment-action", client,
           Json{{"action", "reassign"}, {"toTechId", 7}, {"reason", "الفني الأقرب"}});
  run.call("withdraw 102 refused: not assigned", "POST", "/api/client/orders/102/assignment-action", client,
           Json{{"action", "withdraw"}, {"reason", "لا يوجد فني"}});
  const std::string version4 =
      GoldenRun::member(run.call("order access of 101", "GET", "/api/tech/orders/101/access", tech1),
                        "technicianAccessVersion");
  run.call("technician asks for reassignment", "PUT", "/api/tech/orders/101", tech1,
           live_update(version4, Json{{"reassignmentRequestReason", "الموقع بعيد"}}));
  run.call("order access while the request waits", "GET", "/api/tech/orders/101/access", tech1);
  run.call("reject the request", "POST", "/api/client/orders/101/assignment-action", client,
           Json{{"action", "reject_request"}, {"reason", "لا يوجد بديل"}});
  run.call("withdraw 101", "POST", "/api/client/orders/101/assignment-action", client,
           Json{{"action", "withdraw"}, {"reason", "إعادة جدولة"}});
  run.call("cancel 102", "POST", "/api/client/orders/102/assignment-action", client,
           Json{{"action", "cancel"}, {"reason", "ألغى العميل الطلب"}});
  run.call("cancel 102 refused: already cancelled", "POST", "/api/client/orders/102/assignment-action",
           client, Json{{"action", "cancel"}, {"reason", "مرة أخرى"}});
  run.call("order access after the withdrawal", "GET", "/api/tech/orders/101/access", tech1);
  run.call("alerts of 7", "GET", "/api/tech/alerts?since=0&wait=0", tech1);
  run.call("alerts of 8", "GET", "/api/tech/alerts?since=0&wait=0", tech2);
  run.call("alerts of 7, nothing newer", "GET", "/api/tech/alerts?since=100&wait=0", tech1);

  // Mobile access, backups and restore, diagnostics.
  run.call("mobile access on", "POST", "/api/client/mobile-access", client, Json{{"enabled", true}});
  run.call("mobile access read", "GET", "/api/client/mobile-access", client);
  run.call("mobile access off", "POST", "/api/client/mobile-access", client, Json{{"enabled", false}});
  run.call("manual backup", "POST", "/api/client/backup", client, Json::object());
  run.call("backups", "GET", "/api/client/backups", client);
  run.call("document save after the backup", "PUT", "/api/client/data", client,
           Json{{"baseRevision", ""}, {"data", institution_document()}});
  run.call("restore refused: unknown backup", "POST", "/api/client/backups/99/restore", client,
           Json::object());
  run.call("restore refused: bad backup id", "POST", "/api/client/backups/x/restore", client, Json::object());
  run.call("restore", "POST", "/api/client/backups/1/restore", client, Json::object());
  run.call("institution data after the restore", "GET", "/api/client/data", client);
  run.call("save beacon refused: no session in the body", "POST", "/api/client/beacon", "",
           Json{{"data", institution_document()}});
  run.call("save beacon on a stale revision: the conflict as a reply", "POST", "/api/client/beacon", "",
           Json{{"token", client}, {"baseRevision", 2}, {"data", institution_document()}});
  run.call("institution diagnostics", "GET", "/api/client/diagnostics", client);
  run.call("institution safe repair", "POST", "/api/client/repair", client, Json::object());
  run.call("owner's diagnostics of the tenant", "GET", "/api/admin/tenants/1/diagnostics", owner2);
  run.call("owner's e-invoicing status of the tenant", "GET", "/api/admin/tenants/1/zatca-status", owner2);
  run.call("owner overview", "GET", "/api/admin/overview", owner2);

  // Invoice drafts on the tenant's chain.
  run.call("draft refused: unknown client", "POST", "/api/client/e-invoices/draft", client,
           Json{{"clientId", "77"}, {"baseAmount", 100}});
  run.call("draft for client 1", "POST", "/api/client/e-invoices/draft", client,
           Json{{"clientId", "1"}, {"baseAmount", 100}, {"description", "صيانة المكيف"}});
  run.call(
      "standard draft for client 2", "POST", "/api/client/e-invoices/draft", client,
      Json{{"clientId", "2"}, {"baseAmount", "1234.565"}, {"mode", "standard"}, {"description", "عقد سنوي"}});
  run.call("credit note draft", "POST", "/api/client/e-invoices/draft", client,
           Json{{"clientId", "1"},
                {"baseAmount", 20},
                {"kind", "credit"},
                {"referenceInvoiceId", 1},
                {"description", "خصم"}});
  run.call("e-invoices", "GET", "/api/client/e-invoices", client);
  run.call("draft XML", "GET", "/api/client/e-invoices/1/xml", client);
  run.call("signed XML refused: not signed", "GET", "/api/client/e-invoices/1/signed-xml", client);

  // The first steps of e-invoicing onboarding and of production preparation, the update check and
  // start, printing, and the owner's safe repair.
  run.call("e-invoicing identity", "POST", "/api/client/zatca/security/profile", client,
           Json{{"commonName", "TAVEK-TV-000001"},
                {"egsSerial", "1-TavekPro|2-Golden|3-0001"},
                {"organizationUnit", "فرع الرياض"},
                {"organizationName", "مؤسسة الصيانة الذهبية"},
                {"country", "SA"},
                {"functionalityMap", "1100"},
                {"location", "الرياض"},
                {"industry", "صيانة"}});
  run.call("compliance credential refused: no certificate request yet", "POST",
           "/api/client/zatca/compliance-csid", client, Json{{"otp", "123456"}});
  run.call("production identity", "POST", "/api/client/zatca/production-preparation/save", client,
           Json{{"commonName", "TAVEK-PROD-1"},
                {"organizationUnit", "فرع الرياض"},
                {"organizationName", "مؤسسة الصيانة الذهبية"},
                {"country", "SA"},
                {"functionalityMap", "1100"},
                {"location", "الرياض"},
                {"industry", "صيانة"},
                {"vatNumber", "310122393500003"},
                {"sellerIdScheme", "CRN"},
                {"sellerId", "1010101010"},
                {"street", "طريق الملك فهد"},
                {"buildingNumber", "1234"},
                {"additionalNumber", "5678"},
                {"district", "العليا"},
                {"postalCode", "12345"},
                {"city", "الرياض"},
                {"region", "الرياض"}});
  run.call("backup before production onboarding", "POST", "/api/client/zatca/production-preparation/backup",
           client, Json::object());
  run.call("update check", "GET", "/api/client/update", client);
  run.call("update start", "POST", "/api/client/update/install", client, Json::object());
  run.call("print", "POST", "/api/client/render-pdf", client,
           Json{{"html", "<html><body><p>فاتورة</p></body></html>"}, {"fileName", "فاتورة"}});
  run.call("owner's safe repair of the tenant", "POST", "/api/admin/tenants/1/repair", owner2,
           Json::object());

  // Sign-outs and a restart: technician sessions outlive it, the others do not.
  run.call(
      "institution access code change", "POST", "/api/client/change-access-code", client,
      Json{{"currentCode", "golden-code-1"}, {"newCode", "golden-code-2"}, {"confirmCode", "golden-code-2"}});
  run.call("institution sign-out", "POST", "/api/client/logout", client, Json::object());
  run.call("technician sign-out 8", "POST", "/api/tech/logout", tech2, Json::object());
  run.call("owner sign-out", "POST", "/api/admin/logout", owner2, Json::object());
  run.stop("server stop");
  run.start("server start again");
  run.call("technician order list after the restart", "GET", "/api/tech/orders", tech1);
  run.call("technician session refused after sign-out", "GET", "/api/tech/session", tech2);
  run.call("institution session refused after the restart", "GET", "/api/client/session", client);
  run.call("institution sign-in with the new access code", "POST", "/api/client/login", "",
           Json{{"subscriber_id", "TV-000001"}, {"access_code", "golden-code-2"}});
  run.stop("server stop again");
  run.dump_database();
  run.dump_files();
  return run.text();
}

// The local date, for telling whether a run passed midnight.
std::string today() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d", &tm);
  return out;
}

TEST(GoldenScenario, RepliesRowsAndFilesMatchTheRecord) {
  // The server's time zone for the test process too, while it masks the run's times.
  const ScopedTz zone("UTC");
  std::string actual;
  // A run that passes midnight sees two "today"s; the next one does not.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string first_day = today();
    actual = scenario();
    if (HasFatalFailure()) return;
    if (today() == first_day) break;
  }
  const fs::path record = data_path(kRecordName);
  if (std::getenv("TAVEK_GOLDEN_RECORD") != nullptr) {
    files::write_in_place(record, actual);
    std::cout << "recorded " << record << "\n";
    return;
  }
  const std::string expected = files::read(record).value_or("");
  if (expected != actual) {
    files::write_in_place("golden_scenario.actual.txt", actual);
    ADD_FAILURE() << "the run differs from " << record
                  << " (this run: " << fs::absolute("golden_scenario.actual.txt") << ")\n"
                  << first_difference(expected, actual);
  }
}

}  // namespace
}  // namespace tavek::testing
