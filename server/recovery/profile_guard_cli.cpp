#include "server/recovery/profile_guard_cli.h"

#include <exception>
#include <istream>
#include <optional>
#include <ostream>
#include <set>
#include <variant>

#include "base/files.h"
#include "base/text.h"
#include "base/value.h"
#include "server/dates.h"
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

fs::path program_folder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path();
  return fs::weakly_canonical(exe).parent_path();
}

struct Arguments {
  std::string action;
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
    if (only_positionals || arg.size() < 2 || arg[0] != '-') {
      positionals.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_positionals = true;
      continue;
    }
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

int check_profiles(const fs::path& base, std::ostream& out) {
  const Json result = evaluate_profile_guard(base / NORMAL_DB_NAME, base / TEST_DB_NAME);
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

int promote_test_to_normal(const fs::path& base_arg, bool assume_yes, std::istream& in, std::ostream& out) {
  const fs::path base = fs::weakly_canonical(fs::absolute(base_arg));
  const fs::path test = base / TEST_DB_NAME;
  const fs::path normal = base / NORMAL_DB_NAME;
  const Json before_src = summarize_database(test);
  const Json before_dst = summarize_database(normal);
  detail::print_summary("SOURCE TEST", before_src, out);
  detail::print_summary("TARGET NORMAL BEFORE", before_dst, out);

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
  for (const std::string& code : detail::identity_map(before_dst)) {
    if (!test_set.count(code)) {
      out << "\nABORT: المؤسسة " << code << " موجودة في التشغيل وليست موجودة في الاختبار.\n" << std::flush;
      return 5;
    }
  }
  if (!assume_yes) {
    out << "\nهذه العملية ستجعل محتوى قاعدة الاختبار هو قاعدة التشغيل العادية.\n"
        << "سيتم إنشاء نسخ أمان قبل الاستبدال، ولن تُحذف قاعدة الاختبار.\n"
        << "اكتب PROMOTE للمتابعة: " << std::flush;
    std::string answer;
    // End of input is no confirmation.
    const bool got = static_cast<bool>(std::getline(in, answer));
    if (!got || text::trim(answer) != "PROMOTE") {
      out << "تم الإلغاء؛ لم تتغير أي بيانات.\n" << std::flush;
      return 1;
    }
  }

  const std::string stamp = file_stamp();
  const fs::path backup_dir = base / BACKUP_DIR_NAME;
  fs::create_directories(backup_dir);
  const fs::path test_backup = backup_dir / (test.filename().string() + ".before_promotion_" + stamp + ".db");
  const fs::path normal_backup =
      backup_dir / (normal.filename().string() + ".before_promotion_" + stamp + ".db");
  const fs::path temp = base / ("." + normal.filename().string() + ".promotion_tmp");

  try {
    remove_with_side_files(temp);
    sqlite_backup(test, test_backup);
    // Only a copy made by this promotion is named in its record: a file of that name may be left by a
    // promotion earlier in the same second, of a database that no longer exists.
    bool normal_backed_up = false;
    if (fs::is_regular_file(fs::status(normal))) {
      sqlite_backup(normal, normal_backup);
      normal_backed_up = true;
    }
    sqlite_backup(test, temp);
    const Json temp_summary = summarize_database(temp);
    if (!is_sound(temp_summary)) throw std::runtime_error("فشل فحص قاعدة الترقية المؤقتة");
    if (count_member(temp_summary, "tenants") != count_member(before_src, "tenants")) {
      throw std::runtime_error("عدد المؤسسات تغير أثناء تجهيز الترقية");
    }
    try {
      replace_database(normal, temp);
    } catch (const DatabaseInUse&) {
      throw std::runtime_error(kInUseMessage);
    }
    const Json after = summarize_database(normal);
    if (!is_sound(after)) throw std::runtime_error("فشل فحص قاعدة التشغيل بعد الترقية");

    Json audit = Json::object();
    audit["build"] = BUILD_ID;
    audit["promotedAt"] = server::now_iso_offset();
    audit["source"] = test.string();
    audit["destination"] = normal.string();
    audit["sourceBackup"] = test_backup.string();
    audit["normalBackup"] =
        normal_backed_up && fs::exists(normal_backup) ? normal_backup.string() : std::string();
    audit["beforeSource"] = before_src;
    audit["beforeNormal"] = before_dst;
    audit["afterNormal"] = after;
    files::write_in_place(base / PROMOTION_AUDIT_NAME, json::indented(audit), files::kOwnerOnly);

    write_guard_status(base / GUARD_STATE_NAME, evaluate_profile_guard(normal, test));

    out << "\nPROMOTION: OK\n"
        << "Normal DB: " << normal.string() << "\n"
        << "Backup folder: " << backup_dir.string() << "\n"
        << "Test DB preserved: " << test.string() << "\n";
    detail::print_summary("TARGET NORMAL AFTER", after, out);
    out.flush();
    return 0;
  } catch (const std::exception& e) {
    remove_with_side_files_quietly(temp);
    out << "\nPROMOTION FAILED: " << e.what() << "\n"
        << "لم تُحذف قاعدة الاختبار. راجع نسخ الأمان داخل: " << backup_dir.string() << "\n"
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
  const fs::path base = a.base ? *a.base : program_folder();
  try {
    if (a.action == "check") return check_profiles(base, out);
    return promote_test_to_normal(base, a.yes, in, out);
  } catch (const std::exception& e) {
    out.flush();
    err << kProgram << ": " << e.what() << "\n" << std::flush;
    return 1;
  }
}

}  // namespace tavek::recovery
