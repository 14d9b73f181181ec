/*
 * Turns a located SDK launcher into what a child process needs: an argument list, an environment
 * and a JSON configuration file. The context builder resolves the launcher, looks for a CLI jar,
 * stages a private copy of the launcher's folder when there is none, writes the configuration and
 * puts its path into the child's environment. The command functions then choose between java with
 * the jar and the launcher itself. The staged copy and the configuration share one per-user
 * runtime folder, whose owner and mode are checked again whenever it is asked for. The context
 * comes first, because its command overload reuses the jar found there.
 */
#include "server/einvoice/toolchain/sdk_invocation.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "base/value.h"
#include "server/einvoice/toolchain/sdk_layout.h"
#include "server/einvoice/toolchain/tool_scan.h"

namespace tavek::einvoice {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultCertPassword = "580317942";

// The error_code overload makes a path that cannot be examined count as absent instead of
// throwing.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::vector<std::string> with_args(std::vector<std::string> head, const std::vector<std::string>& args) {
  head.insert(head.end(), args.begin(), args.end());
  return head;
}

// /d skips AutoRun commands, /s fixes how cmd strips quotes and /c ends the interpreter after the
// script. Without a COMSPEC the bare name cmd.exe is used.
std::vector<std::string> interpreter(const ToolchainSettings& s, const std::string& script,
                                     const std::vector<std::string>& args) {
  std::string comspec = detail::env_value(s, "COMSPEC");
  if (comspec.empty()) comspec = "cmd.exe";
  return with_args({comspec, "/d", "/s", "/c", script}, args);
}

// A missing file, text that does not parse, a document that is not an object and an unset member
// all end in the default, so this step does not stop the configuration from being written.
std::string cert_password(const fs::path& root) {
  const auto data = files::read(root / "Apps" / "global.json");
  if (!data) return kDefaultCertPassword;
  const auto parsed = json::try_parse(*data);
  if (!parsed || !parsed->is_object()) return kDefaultCertPassword;
  const Json* v = value::member(*parsed, "certPassword");
  if (!value::is_set(v)) return kDefaultCertPassword;
  return value::text_form(v);
}

[[noreturn]] void refuse(const fs::path& p, const std::string& why) {
  throw std::runtime_error("the SDK runtime folder " + p.string() + " " + why);
}

// One folder of ours: made 0700 when missing, used only when it is a real folder of this user
// that nobody else can write to.
void private_folder(const fs::path& p) {
  // Making the folder first and judging it afterwards means EEXIST is no error here: whatever
  // already has the name must pass the checks below.
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
    refuse(p, std::string("cannot be made: ") + std::strerror(errno));
  struct stat st {};
  // lstat looks at the name itself, so a link to a folder fails the S_ISDIR test instead of being
  // followed.
  if (::lstat(p.c_str(), &st) != 0) refuse(p, std::string("cannot be read: ") + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) refuse(p, "is not a folder");
  if (st.st_uid != ::geteuid()) refuse(p, "belongs to another user");
  // 022 covers the write bits of group and others: 0755 passes, while 0775 leaves 020 and is
  // refused.
  if ((st.st_mode & 022) != 0) refuse(p, "may be written by other users");
}

// A copy of the launcher's folder, built beside the staged one and swapped in whole, so nothing
// of an earlier copy survives.
fs::path stage_launcher_folder(const fs::path& source, const ToolchainSettings& s) {
  const fs::path runtime = detail::zatca_sdk_runtime_dir(s);
  const fs::path staged = runtime / "Apps";
  // The new copy is built inside the runtime folder because rename works only within one file
  // system.
  const fs::path fresh = files::make_temp_dir("Apps.new-", runtime);
  try {
    bool failed = false;
    // walk_tree visits a folder before its contents, so the parent of a target has been made by
    // the time a file is copied into it.
    walk_tree(source, [&](const fs::directory_entry& e) {
      // With source /sdk/Apps, the entry /sdk/Apps/lib/a.jar goes to lib/a.jar under the new
      // folder.
      const fs::path target = fresh / e.path().lexically_relative(source);
      std::error_code ec;
      // The type is taken without following links, so that a link to a folder can be told from a
      // real folder.
      const fs::file_status own = e.symlink_status(ec);
      if (own.type() == fs::file_type::directory) {
        if (::mkdir(target.c_str(), 0700) != 0) failed = true;
      } else if (own.type() == fs::file_type::symlink && fs::is_directory(e.path(), ec)) {
        // Links to folders are not followed (they may lead anywhere, or back here).
      } else if (!fs::is_regular_file(e.path(), ec)) {
        failed = true;  // a dangling link, a pipe or a device cannot be copied faithfully
      } else {
        // status follows links, as copy_file does, so a link to a file becomes a plain file with
        // the mode of the file it names.
        const fs::perms mode = fs::status(e.path(), ec).permissions();
        if (!fs::copy_file(e.path(), target, ec) || ec) {
          failed = true;
        } else {
          // Only the owner's bits are kept, and the owner can always read and write: 0644 becomes
          // 0600 and 0555 becomes 0700. An execute bit of the owner survives, which a launcher
          // script needs.
          fs::permissions(target,
                          (mode & fs::perms::owner_all) | fs::perms::owner_read | fs::perms::owner_write,
                          fs::perm_options::replace, ec);
        }
      }
      // Returning false ends the walk at the first failure. walk_tree still returns true then, so
      // the outcome travels in the flag.
      return !failed;
    });
    if (failed) throw std::runtime_error("the launcher folder could not be copied");
    struct stat st {};
    if (::lstat(staged.c_str(), &st) == 0) {
      // RENAME_EXCHANGE needs both names to exist, hence the lstat before it and the plain rename
      // for a first staging. The exchange is one step, so the staged name is never missing in
      // between; afterwards the new folder's name holds the earlier copy.
      if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, staged.c_str(), RENAME_EXCHANGE) != 0)
        throw std::runtime_error(std::string("cannot replace the staged launcher: ") + std::strerror(errno));
    } else if (::rename(fresh.c_str(), staged.c_str()) != 0) {
      throw std::runtime_error(std::string("cannot place the staged launcher: ") + std::strerror(errno));
    }
  } catch (...) {
    // The error_code form keeps a failed clean-up from replacing the exception that is being
    // passed on.
    std::error_code ignored;
    fs::remove_all(fresh, ignored);
    throw;
  }
  // After a plain rename the temporary name is gone and the removal finds nothing to do.
  std::error_code ignored;
  fs::remove_all(fresh, ignored);  // the earlier copy, after the exchange
  return staged;
}

std::string join_path_list(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;  // an empty element would mean the current folder
    if (!out.empty()) out += ':';
    out += p;
  }
  return out;
}

// Keeps empty elements: "a::b" gives "a", "" and "b", and an empty list gives one empty string.
// join_path_list drops them again when the child's PATH is put together.
std::vector<std::string> split_path_list(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = list.find(':', start);
    out.push_back(list.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

}  // namespace

namespace detail {

fs::path zatca_sdk_runtime_dir(const ToolchainSettings& s) {
  const fs::path base = local_app_data(s);
  std::error_code ec;
  // An existing base folder is taken as it is, even through a link; the strict checks start with
  // the folder made below it.
  if (!fs::is_directory(base, ec)) {
    // Missing parents of the user's own data folder are made private as well.
    fs::path partial;
    // The path grows by one part per round, so for /home/u/.local/share the existing /home and
    // /home/u are passed over and only the missing tail is made. EEXIST is accepted because
    // another process may make the same folder between the test and mkdir.
    for (const fs::path& part : base) {
      partial /= part;
      if (fs::is_directory(partial, ec)) continue;
      if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) refuse(partial, std::strerror(errno));
    }
  }
  const fs::path app = base / "TavekPro";
  // The outer folder is checked before the inner one is made in it; otherwise another user able to
  // write there could swap the inner folder.
  private_folder(app);
  const fs::path runtime = app / "ZatcaSdkRuntime";
  private_folder(runtime);
  return runtime;
}

}  // namespace detail

std::vector<std::string> zatca_sdk_process_command(const std::string& sdk,
                                                   const std::vector<std::string>& args,
                                                   const ToolchainSettings& s) {
  const std::string name = fs::path(sdk).filename().string();
  // Only the file name is searched for a dot, so /opt/sdk-3.4/fatoora counts as having no suffix.
  // Lower-casing lets "fatoora.BAT" reach the interpreter too.
  const std::size_t dot = name.rfind('.');
  const std::string suffix = dot == std::string::npos ? std::string() : text::lower(name.substr(dot));
  if (suffix == ".bat" || suffix == ".cmd") return interpreter(s, sdk, args);
  if (!suffix.empty()) return with_args({sdk}, args);
  // The order is the preference: for "fatoora", a "fatoora.bat" beside it wins over "fatoora.exe".
  // Batch files need the interpreter, while an .exe starts by itself.
  for (const char* sibling : {".bat", ".cmd", ".exe"}) {
    const std::string p = sdk + sibling;
    if (!present(p)) continue;
    if (std::string(sibling) == ".exe") return with_args({p}, args);
    return interpreter(s, p, args);
  }
  // An unset variable is skipped, since an empty base would turn the bash paths into relative
  // ones.
  for (const char* var : {"PROGRAMFILES", "PROGRAMFILES(X86)"}) {
    const std::string base = detail::env_value(s, var);
    if (base.empty()) continue;
    for (const fs::path& bash :
         {fs::path(base) / "Git" / "bin" / "bash.exe", fs::path(base) / "Git" / "usr" / "bin" / "bash.exe"})
      if (present(bash)) return with_args({bash.string(), sdk}, args);
  }
  // With no sibling and no bash the script is started directly, which leaves its first line to
  // choose the interpreter.
  return with_args({sdk}, args);
}

namespace {

// Both the jar and a java path that is not blank are needed for the direct form; if either is
// missing the launcher runs and the returned jar is empty, so the flag and the jar agree.
SdkCommand command_with_jar(const std::string& sdk, const std::string& jar,
                            const std::optional<JavaStatus>& java, const std::vector<std::string>& args,
                            const ToolchainSettings& s) {
  const std::string java_path = java ? text::trim(java->javaPath) : std::string();
  if (!jar.empty() && !java_path.empty())
    return {with_args({java_path, "-Dfile.encoding=UTF-8", "-jar", jar}, args), true, jar};
  return {zatca_sdk_process_command(sdk, args, s), false, ""};
}

}  // namespace

SdkCommand zatca_sdk_command(const std::string& sdk, const std::optional<JavaStatus>& java,
                             const std::vector<std::string>& args, const ToolchainSettings& s) {
  return command_with_jar(sdk, zatca_sdk_cli_jar(sdk), java, args, s);
}

SdkCommand zatca_sdk_command(const SdkExecutionContext& ctx, const std::optional<JavaStatus>& java,
                             const std::vector<std::string>& args, const ToolchainSettings& s) {
  // Without a jar the launcher may be a staged copy, whose own search decides as before.
  if (ctx.jar.empty()) return zatca_sdk_command(ctx.launcher, java, args, s);
  return command_with_jar(ctx.launcher, ctx.jar, java, args, s);
}

std::string zatca_sdk_runtime_config(const fs::path& root_given, const fs::path& cert_folder,
                                     const ToolchainSettings& s) {
  // The paths written below must be absolute, because the child may read them from another working
  // folder. Resolving also makes different spellings of one root share a configuration file.
  const fs::path root = fs::weakly_canonical(fs::absolute(root_given));
  fs::path certs = cert_folder;
  if (certs.empty()) {
    certs = root / "Data" / "Certificates";
    std::error_code ec;
    if (fs::is_directory(root / "Data" / "Certificate", ec)) certs = root / "Data" / "Certificate";
  }
  Json config = Json::object();
  config["xsdPath"] =
      (root / "Data" / "Schemas" / "xsds" / "UBL2.1" / "xsd" / "maindoc" / "UBL-Invoice-2.1.xsd").string();
  config["enSchematron"] = (root / "Data" / "Rules" / "schematrons" / "CEN-EN16931-UBL.xsl").string();
  config["zatcaSchematron"] =
      (root / "Data" / "Rules" / "schematrons" / "20210819_ZATCA_E-invoice_Validation_Rules.xsl").string();
  config["certPath"] = (certs / "cert.pem").string();
  config["privateKeyPath"] = (certs / "ec-secp256k1-priv-key.pem").string();
  config["pihPath"] = (root / "Data" / "PIH" / "pih.txt").string();
  config["certPassword"] = cert_password(root);
  config["inputPath"] = (root / "Data" / "Input").string();
  config["usagePathFile"] = (root / "Configuration" / "usage.txt").string();

  // The name carries the first 12 hex digits of the root's hash, so different SDK roots get
  // separate files. The certificate folder is not part of it: a later call for the same root
  // rewrites the same file.
  const fs::path file = detail::zatca_sdk_runtime_dir(s) /
                        ("sdk-config-" + crypto::sha256_hex(root.string()).substr(0, 12) + ".json");
  try {
    // The file holds the certificate password, so only its owner may read it.
    files::replace_work_file(file, json::indented(config), files::kOwnerOnly);
  } catch (const std::system_error& e) {
    throw std::runtime_error(std::string("cannot write the SDK runtime configuration: ") + e.what());
  }
  return file.string();
}

SdkExecutionContext zatca_sdk_execution_context(const std::string& sdk, const JavaStatus& java,
                                                const fs::path& cert_folder, const ToolchainSettings& s) {
  const std::string java_path = text::trim(java.javaPath);
  if (java_path.empty()) throw std::invalid_argument("the Java status names no java executable");
  const fs::path located = fs::weakly_canonical(fs::absolute(sdk));
  SdkExecutionContext ctx;
  // The root is taken from the located launcher before any staging, because a staged copy lies
  // outside the SDK tree and would lead to the wrong root.
  ctx.root = zatca_sdk_root(located);
  ctx.launcher = located.string();
  ctx.jar = zatca_sdk_cli_jar(located);
  if (ctx.jar.empty()) {
    try {
      const fs::path staged = stage_launcher_folder(located.parent_path(), s);
      std::error_code ec;
      // The copy keeps the launcher's file name. If that name is no regular file there, the known
      // launcher names are tried in order, and with none of them the located launcher stays.
      if (fs::is_regular_file(staged / located.filename(), ec)) {
        ctx.launcher = (staged / located.filename()).string();
      } else {
        for (const char* name : {"fatoora.bat", "fatoora.cmd", "fatoora.exe", "fatoora"}) {
          if (fs::exists(staged / name, ec)) {
            ctx.launcher = (staged / name).string();
            break;
          }
        }
      }
    } catch (const std::exception&) {
      // The located launcher still runs; staging only keeps the SDK's own folder untouched.
    }
  }
  ctx.env = s.env;
  const fs::path java_bin = fs::path(java_path).parent_path();
  const std::string java_home = text::trim(java.javaHome);
  // Without a reported home it is derived from the executable: /opt/jdk/bin/java gives /opt/jdk.
  ctx.env["JAVA_HOME"] = java_home.empty() ? java_bin.parent_path().string() : java_home;
  // This names the SDK's own Apps folder even when a staged launcher runs.
  ctx.env["FATOORA_HOME"] = (ctx.root / "Apps").string();
  ctx.env["TAVEK_ZATCA_SDK_ROOT"] = ctx.root.string();
  ctx.env["SDK_CONFIG"] = zatca_sdk_runtime_config(ctx.root, cert_folder, s);
  // Built only after staging has settled the launcher. The chosen java comes first, so a script
  // that calls plain "java" finds it before others on the inherited PATH. A java path without a
  // folder gives an empty part, which the join drops.
  std::vector<std::string> path{java_bin.string(), fs::path(ctx.launcher).parent_path().string()};
  for (std::string& p : split_path_list(detail::env_value(s, "PATH"))) path.push_back(std::move(p));
  ctx.env["PATH"] = join_path_list(path);
  return ctx;
}

}  // namespace tavek::einvoice
