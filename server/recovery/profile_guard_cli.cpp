/*
 * Command line for comparing the two data profiles and for putting the test database in the place
 * of the normal one. Arguments are parsed into either a request or an error; a check only prints,
 * while a promotion goes through summaries, refusals, confirmation and then the copying. The
 * summaries taken at the start are what the refusals judge, what the copy is compared with and
 * what the record stores. Exit codes tell the outcomes apart: 0 done, 1 cancelled or unexpected
 * failure, 2 bad usage or unusable source, 3 blocked, 4 and 5 refused because of the target, 7
 * failed promotion.
 */
#include "server/recovery/profile_guard_cli.h"

#include <exception>
#include <istream>
#include <optional>
#include <ostream>
#include <set>
#include <variant>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "base/value.h"
#include "platform/process.h"
#include "server/dates.h"
#include "server/program_files.h"
#include "server/recovery/db_summary.h"
#include "server/recovery/profile_guard.h"
#include "server/recovery/sparse_recovery.h"

namespace tavek::recovery {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "TavekProProfileGuard";
constexpr const char* kUsage = "usage: TavekProProfileGuard [-h] [--base BASE] [--yes] {check,promote}";
constexpr const char* kInUseMessage =
    "قاعدة التشغيل مستخدمة من عملية أخرى. أغلق تافك برو ولوحة المالك بالكامل ثم أعد المحاولة.";

std::string shown(const Json* v) { return value::text_form(v, value::NullText::None); }

using detail::count_member;
using detail::is_sound;

struct Arguments {
  std::string action;
  // Stays empty when --base is not given; the program's own folder is then used.
  std::optional<fs::path> base;
  bool yes = false;
  bool help = false;
};

struct ParseError {
  std::string message;
};

// A long option as typed, or a unique abbreviation of one; "" when it names none (or several).
std::string long_option(const std::string& typed) {
  static const char* const kOptions[] = {"--base", "--help", "--yes"};
  std::string found;
  for (const char* option : kOptions) {
    const std::string name(option);
    if (name == typed) return name;
    // "--b" is enough for --base. The length test keeps a bare "--", as left over from "--=x",
    // from counting as a prefix of every option.
    if (typed.size() > 2 && name.compare(0, typed.size(), typed) == 0) {
      if (!found.empty()) return "";
      found = name;
    }
  }
  return found;
}

std::variant<Arguments, ParseError> parse(const std::vector<std::string>& args) {
  Arguments a;
  std::vector<std::string> positionals;
  std::vector<std::string> unknown;
  bool only_positionals = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument and a lone "-" count as positionals, as does everything after "--".
    if (only_positionals || arg.size() < 2 || arg[0] != '-') {
      positionals.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_positionals = true;
      continue;
    }
    // Help ends the parsing at once, so no action is needed and unknown arguments seen so far are
    // forgotten. An error returned earlier, such as for "--yes=1", still wins.
    if (arg == "-h") {
      a.help = true;
      return a;
    }
    const std::size_t eq = arg.find('=');
    const std::string typed = arg.substr(0, eq);
    const std::string option = typed.rfind("--", 0) == 0 ? long_option(typed) : std::string();
    if (option == "--help") {
      a.help = true;
      return a;
    }
    if (option == "--yes") {
      if (eq != std::string::npos)
        return ParseError{"argument --yes: ignored explicit argument '" + arg.substr(eq + 1) + "'"};
      a.yes = true;
    } else if (option == "--base") {
      // The "=" form takes any text, even an empty one. The separate form refuses a next argument
      // that starts with "-", so a folder with such a name has to be written as --base=-name. When
      // the option is repeated the last value counts.
      if (eq != std::string::npos) {
        a.base = fs::path(arg.substr(eq + 1));
      } else if (i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-')) {
        a.base = fs::path(args[++i]);
      } else {
        return ParseError{"argument --base: expected one argument"};
      }
    } else {
      unknown.push_back(arg);
    }
  }
  if (!positionals.empty()) {
    a.action = positionals.front();
    if (a.action != "check" && a.action != "promote") {
      return ParseError{"argument action: invalid choice: '" + a.action +
                        "' (choose from 'check', 'promote')"};
    }
    // Surplus positionals are reported after the unknown options, whatever order they were typed
    // in: "check extra -q" gives "unrecognized arguments: -q extra". A missing or invalid action
    // is reported before any of these.
    unknown.insert(unknown.end(), positionals.begin() + 1, positionals.end());
  } else {
    return ParseError{"the following arguments are required: action"};
  }
  if (!unknown.empty()) {
    std::string text = "unrecognized arguments:";
    for (const auto& u : unknown) text += " " + u;
    return ParseError{text};
  }
  return a;
}

void print_help(std::ostream& out) {
  out << kUsage << "\n\n"
      << "Tavek Pro data-profile guard\n\n"
      << "positional arguments:\n"
      << "  {check,promote}\n\n"
      << "options:\n"
      << "  -h, --help       show this help message and exit\n"
      << "  --base BASE\n"
      << "  --yes\n";
}

}  // namespace

namespace detail {

void print_summary(const std::string& label, const Json& summary, std::ostream& out) {
  out << "\n=== " << label << " ===\n";
  out << "Path: " << shown(value::member(summary, "path")) << "\n";
  out << "Exists: " << shown(value::member(summary, "exists")) << "\n";
  out << "Quick check: " << shown(value::member(summary, "quickCheck")) << "\n";
  out << "Foreign key errors: " << shown(value::member(summary, "foreignKeyErrors")) << "\n";
  out << "Tenants: " << shown(value::member(summary, "tenants")) << "\n";
  out << "Operational rows: " << shown(value::member(summary, "operationalRows")) << "\n";
  out << "Tenant data bytes: " << shown(value::member(summary, "tenantDataBytes")) << "\n";
  // The table counts and the identities are printed only when they have the expected JSON type;
  // otherwise their part is left out.
  if (const Json* counts = value::member(summary, "counts"); counts && counts->is_object()) {
    for (const auto& [table, n] : counts->items()) out << "  " << table << ": " << shown(&n) << "\n";
  }
  if (const Json* identities = value::member(summary, "identities"); identities && identities->is_array()) {
    for (const Json& item : *identities) {
      out << "  identity: " << value::text_form(value::member(item, "tenant_code")) << " "
          << value::text_form(value::member(item, "name")) << "\n";
    }
  }
}

}  // namespace detail

// Only evaluates and prints; unlike a promotion it does not store the guard's status. A warning
// does not change the exit code, so a caller that sees 0 may still find a warning in the text.
int check_profiles(const fs::path& base, std::ostream& out) {
  const Json result =
      evaluate_profile_guard(base / server::program_files::NORMAL_DB, base / server::program_files::TEST_DB);
  detail::print_summary("NORMAL", result["normal"], out);
  detail::print_summary("SUBSCRIPTION TEST", result["test"], out);
  const bool block = value::is_set(value::member(result, "block"));
  out << "\nGuard: " << (block ? "BLOCK" : "OK") << "\n";
  out << "Reason: " << shown(value::member(result, "reason")) << "\n";
  const std::string warning = value::text_form(value::member(result, "warning"));
  if (!warning.empty()) out << "Warning: " << warning << "\n";
  out.flush();
  return block ? 3 : 0;
}

namespace {

// The exit code that refuses the promotion, after its message; none when it may go on.
std::optional<int> promotion_refusal(const Json& before_src, const Json& before_dst, std::ostream& out) {
  // The source is judged first, because the later tests rely on counts and codes from a summary
  // that passed its checks.
  if (!value::is_set(value::member(before_src, "exists")) || !is_sound(before_src)) {
    out << "\nABORT: قاعدة الاختبار مفقودة أو فحص سلامتها لم ينجح.\n" << std::flush;
    return 2;
  }
  if (count_member(before_src, "tenants") <= 0) {
    out << "\nABORT: قاعدة الاختبار لا تحتوي مؤسسات؛ لا يوجد شيء للترقية.\n" << std::flush;
    return 2;
  }
  if (value::is_set(value::member(before_dst, "exists")) &&
      value::is_set(value::member(before_dst, "meaningful"))) {
    out << "\nABORT: قاعدة التشغيل الحالية تحتوي بيانات تشغيلية فعلية. لن يتم استبدالها تلقائياً.\n"
        << "استخدم مراجعة/دمج يدوي إذا كنت تقصد دمج قاعدتين نشطتين.\n"
        << std::flush;
    return 4;
  }
  const std::vector<std::string> test_codes = detail::identity_map(before_src);
  const std::set<std::string> test_set(test_codes.begin(), test_codes.end());
  // Replacing the normal database would lose a tenant that the test one lacks. With A and B in the
  // normal database and only A in the test one, this stops at B with 5; a target without tenants
  // passes.
  for (const std::string& code : detail::identity_map(before_dst)) {
    if (!test_set.count(code)) {
      out << "\nABORT: المؤسسة " << code << " موجودة في التشغيل وليست موجودة في الاختبار.\n" << std::flush;
      return 5;
    }
  }
  return std::nullopt;
}

// Whether the operator typed PROMOTE; end of input is no confirmation.
bool confirmed(std::istream& in, std::ostream& out) {
  out << "\nهذه العملية ستجعل محتوى قاعدة الاختبار هو قاعدة التشغيل العادية.\n"
      << "سيتم إنشاء نسخ أمان قبل الاستبدال، ولن تُحذف قاعدة الاختبار.\n"
      << "اكتب PROMOTE للمتابعة: " << std::flush;
  std::string answer;
  const bool got = static_cast<bool>(std::getline(in, answer));
  // Surrounding blanks are ignored but letter case is not: "promote" cancels.
  if (!got || text::trim(answer) != "PROMOTE") {
    out << "تم الإلغاء؛ لم تتغير أي بيانات.\n" << std::flush;
    return false;
  }
  return true;
}

// The files of one promotion, and both databases as they were before it.
struct Promotion {
  fs::path base;
  fs::path test;
  fs::path normal;
  fs::path backup_dir;
  fs::path test_backup;
  fs::path normal_backup;
  fs::path temp;
  Json before_src;
  Json before_dst;
};

// Backs up both databases, copies the test one over the normal one through a checked temporary
// copy, and records the promotion and the guard's new state; throws on the first failure.
Json carry_out(const Promotion& p) {
  // Clears what an interrupted earlier run may have left under this fixed name, before the new
  // copy is written there.
  remove_with_side_files(p.temp);
  sqlite_backup(p.test, p.test_backup);
  // Only a copy made by this promotion is named in its record: a file of that name may be left by a
  // promotion earlier in the same second, of a database that no longer exists.
  bool normal_backed_up = false;
  // A missing normal database is allowed; there is then nothing to back up and the record's
  // normalBackup stays empty.
  if (fs::is_regular_file(fs::status(p.normal))) {
    sqlite_backup(p.normal, p.normal_backup);
    normal_backed_up = true;
  }
  sqlite_backup(p.test, p.temp);
  const Json temp_summary = summarize_database(p.temp);
  // The copy is checked while the normal database is still untouched, so a failure up to this
  // point costs nothing but the temporary file.
  if (!is_sound(temp_summary)) throw std::runtime_error("فشل فحص قاعدة الترقية المؤقتة");
  // The source may have changed while the operator was being asked; a different number of tenants
  // means the refusals were decided on other data.
  if (count_member(temp_summary, "tenants") != count_member(p.before_src, "tenants")) {
    throw std::runtime_error("عدد المؤسسات تغير أثناء تجهيز الترقية");
  }
  try {
    replace_database(p.normal, p.temp);
  } catch (const DatabaseInUse&) {
    throw std::runtime_error(kInUseMessage);
  }
  // From here on the normal database has been replaced, and an exception does not put it back. Its
  // former content is in the normal backup, if there was a file to copy.
  const Json after = summarize_database(p.normal);
  if (!is_sound(after)) throw std::runtime_error("فشل فحص قاعدة التشغيل بعد الترقية");

  Json audit = Json::object();
  audit["build"] = BUILD_ID;
  audit["promotedAt"] = server::now_iso_offset();
  audit["source"] = p.test.string();
  audit["destination"] = p.normal.string();
  audit["sourceBackup"] = p.test_backup.string();
  audit["normalBackup"] =
      normal_backed_up && fs::exists(p.normal_backup) ? p.normal_backup.string() : std::string();
  audit["beforeSource"] = p.before_src;
  audit["beforeNormal"] = p.before_dst;
  audit["afterNormal"] = after;
  // Written before the guard's status because the record matters more: a failure here is meant to
  // surface through the caller, while the status is best effort.
  files::write_in_place(p.base / PROMOTION_AUDIT_NAME, json::indented(audit), files::kOwnerOnly);

  write_guard_status(p.base / server::program_files::PROFILE_GUARD_STATE,
                     evaluate_profile_guard(p.normal, p.test));
  return after;
}

}  // namespace

int promote_test_to_normal(const fs::path& base_arg, bool assume_yes, std::istream& in, std::ostream& out) {
  Promotion p;
  p.base = fs::weakly_canonical(fs::absolute(base_arg));
  p.test = p.base / server::program_files::TEST_DB;
  p.normal = p.base / server::program_files::NORMAL_DB;
  p.before_src = summarize_database(p.test);
  p.before_dst = summarize_database(p.normal);
  detail::print_summary("SOURCE TEST", p.before_src, out);
  detail::print_summary("TARGET NORMAL BEFORE", p.before_dst, out);
  // Refusals come before the question, and assume_yes skips only the question, so --yes cannot
  // force a refused promotion.
  if (const std::optional<int> refused = promotion_refusal(p.before_src, p.before_dst, out)) return *refused;
  if (!assume_yes && !confirmed(in, out)) return 1;

  const std::string stamp = clock::file_stamp(clock::now());
  p.backup_dir = p.base / server::program_files::PROFILE_GUARD_BACKUPS;
  // Outside the try below: a folder that cannot be created ends as exit code 1 in
  // profile_guard_main, not as a failed promotion with 7.
  fs::create_directories(p.backup_dir);
  p.test_backup = p.backup_dir / (p.test.filename().string() + ".before_promotion_" + stamp + ".db");
  p.normal_backup = p.backup_dir / (p.normal.filename().string() + ".before_promotion_" + stamp + ".db");
  p.temp = p.base / ("." + p.normal.filename().string() + ".promotion_tmp");
  try {
    const Json after = carry_out(p);
    out << "\nPROMOTION: OK\n"
        << "Normal DB: " << p.normal.string() << "\n"
        << "Backup folder: " << p.backup_dir.string() << "\n"
        << "Test DB preserved: " << p.test.string() << "\n";
    detail::print_summary("TARGET NORMAL AFTER", after, out);
    out.flush();
    return 0;
  } catch (const std::exception& e) {
    // The temporary copy may exist or not, depending on the step that failed; the backups are
    // kept, and the message points to their folder.
    remove_with_side_files_quietly(p.temp);
    out << "\nPROMOTION FAILED: " << e.what() << "\n"
        << "لم تُحذف قاعدة الاختبار. راجع نسخ الأمان داخل: " << p.backup_dir.string() << "\n"
        << std::flush;
    return 7;
  }
}

int profile_guard_main(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                       std::ostream& err) {
  const auto parsed = parse(args);
  if (const auto* e = std::get_if<ParseError>(&parsed)) {
    err << kUsage << "\n" << kProgram << ": error: " << e->message << "\n" << std::flush;
    return 2;
  }
  const Arguments& a = std::get<Arguments>(parsed);
  if (a.help) {
    print_help(out);
    out.flush();
    return 0;
  }
  const fs::path base = a.base ? *a.base : platform::program_folder();
  try {
    if (a.action == "check") return check_profiles(base, out);
    return promote_test_to_normal(base, a.yes, in, out);
  } catch (const std::exception& e) {
    // Flushed first so that the summaries already printed appear before the error when both
    // streams go to the same terminal.
    out.flush();
    err << kProgram << ": " << e.what() << "\n" << std::flush;
    return 1;
  }
}

}  // namespace tavek::recovery
