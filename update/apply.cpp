/*
 * Installs a downloaded package over the program folder so that a failure on the way can be
 * undone. apply_update() verifies the package, backs up the data, unpacks into a staging folder
 * and checks every listed file and destination while the server still runs. Only then is the
 * server stopped and each file replaced, its predecessor saved in a rollback folder. The lists
 * "changed" and "saved" carry the progress to undo_changes() if anything throws. A successful run
 * ends with a record awaiting the health check, which happens outside this code.
 */
#include "update/apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "base/value.h"
#include "platform/process.h"
#include "server/program_files.h"
#include "update/package_download.h"
#include "update/protected.h"
#include "update/update_config.h"

namespace tavek::update {

namespace {

// The refused path is appended as the release manifest spells it.
constexpr const char* kProtected = "حزمة التحديث حاولت استبدال ملف بيانات محمي: ";
constexpr const char* kUnsafePath = "حزمة التحديث تحتوي مسارًا غير آمن";
constexpr const char* kFileFailed = "فشل تحقق ملف التحديث: ";
constexpr const char* kInUse = "ملف البرنامج قيد التشغيل ولا يمكن استبداله: ";

// Reads errno, so it must still hold the code of the failed call when this is entered; cleanup
// before the call can overwrite it.
[[noreturn]] void sys_fail(const std::string& what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// "\" to "/", empty and "." segments dropped.
std::vector<std::string> segments_of(std::string_view rel) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty() && cur != ".") out.push_back(cur);
    cur.clear();
  };
  for (char c : rel) {
    if (c == '/' || c == '\\') {
      flush();
    } else {
      cur.push_back(c);
    }
  }
  flush();
  return out;
}

// Joins the first n segments to root. With n below the full count it names a parent folder, which
// lets callers walk a path one level at a time.
fs::path under(const fs::path& root, const std::vector<std::string>& segs, std::size_t n) {
  fs::path p = root;
  for (std::size_t i = 0; i < n; ++i) p /= segs[i];
  return p;
}

// The archive is only read, so the handle is dropped without writing anything back.
struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// A folder made by us, or one already there that is a real folder (never a link).
void make_folder(const fs::path& p) {
  // Creating first and examining afterwards makes a repeated folder normal, as with several
  // members in one folder. lstat() describes a link itself, so a link to a folder is refused.
  if (::mkdir(p.c_str(), 0700) == 0) return;
  if (errno != EEXIST) sys_fail("cannot create folder", p);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw UpdateError(kUnsafePath);
}

// write() may take fewer bytes than asked, so the loop moves on by what was taken until nothing is
// left. An interrupted call is repeated.
void write_all(int fd, const char* data, std::size_t n, const fs::path& path) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      sys_fail("cannot write", path);
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Reads in blocks of 1 MiB, so a large program is never held in memory whole. O_NOFOLLOW makes the
// open fail if the file itself is a link.
std::string hash_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) sys_fail("cannot read", path);
  crypto::Sha256 h;
  std::vector<char> buf(1 << 20);
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may overwrite errno, which sys_fail() still has to report.
      const int e = errno;
      ::close(fd);
      errno = e;
      sys_fail("cannot read", path);
    }
    if (n == 0) break;
    h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return h.hex_digest();
}

// Writes a copy of src beside dest under a fresh name and renames it over dest, so that dest is
// never half written and another hard link to the old file keeps its bytes. With times given, the
// copy takes them (saved copies and restores keep the times of what they copy).
void replace_file(const fs::path& src, const fs::path& dest, mode_t mode, const struct stat* times) {
  const int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) sys_fail("cannot read", src);
  // The temporary file lies in the destination's own folder because rename() cannot move a file to
  // another file system.
  std::string tmpl = (dest.parent_path() / ("." + dest.filename().string() + ".tavek-XXXXXX")).string();
  const int out = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    errno = e;
    sys_fail("cannot write into", dest.parent_path());
  }
  const fs::path tmp = tmpl;
  try {
    std::vector<char> buf(1 << 20);
    while (true) {
      const ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        sys_fail("cannot read", src);
      }
      if (n == 0) break;
      write_all(out, buf.data(), static_cast<std::size_t>(n), tmp);
    }
    // Set on the open file rather than at creation, so the umask takes no bits away and the file
    // has its final mode before it gets its name.
    if (::fchmod(out, mode) != 0) sys_fail("cannot set the mode of", tmp);
    // Done after the last write, since another write would set the modification time again.
    if (times) {
      const struct timespec ts[2] = {times->st_atim, times->st_mtim};
      if (::futimens(out, ts) != 0) sys_fail("cannot set the times of", tmp);
    }
    // The bytes must reach the disk before the rename; otherwise a crash could leave the final
    // name on an incomplete file.
    if (::fsync(out) != 0) sys_fail("cannot write", tmp);
    const int rc = ::close(out);
    ::close(in);
    if (rc != 0) {
      ::unlink(tmp.c_str());
      sys_fail("cannot write", tmp);
    }
    // The switch is a single step: dest names either the old file or the complete new one.
    if (::rename(tmp.c_str(), dest.c_str()) != 0) {
      const int e = errno;
      ::unlink(tmp.c_str());
      errno = e;
      sys_fail("cannot replace", dest);
    }
  } catch (...) {
    ::close(out);
    ::close(in);
    ::unlink(tmp.c_str());
    throw;
  }
}

// Describes a link itself, not what it points to. Any failure gives nullopt, not only a missing
// path.
std::optional<struct stat> lstat_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Expects ASCII digits only. The test comes before the multiplication: n up to 922337203685477579
// still leaves room for ten times n plus 9, and anything larger yields the maximum instead of
// overflowing.
long long saturating_digits(std::string_view digits) {
  long long n = 0;
  for (char c : digits) {
    if (n > (std::numeric_limits<long long>::max() - 9) / 10) return std::numeric_limits<long long>::max();
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

namespace detail {

// Zero means that no server is recorded: a missing, null or false pid, an empty string or an empty
// container. Numbers and numeric text are converted, with values out of range clamped. Anything
// else throws, which ends the update before a file is changed.
long long runtime_pid(const Json& runtime) {
  if (!runtime.is_object())
    throw std::runtime_error("the launcher's runtime file does not hold a JSON object");
  const Json* pid = value::member(runtime, "pid");
  if (!pid || pid->is_null()) return 0;
  if (pid->is_boolean()) return pid->get<bool>() ? 1 : 0;
  if (pid->is_number_unsigned()) {
    const auto u = pid->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())
               ? std::numeric_limits<long long>::max()
               : static_cast<long long>(u);
  }
  if (pid->is_number_integer()) return pid->get<std::int64_t>();
  if (pid->is_number_float()) {
    // A fraction is cut off, so 4321.9 gives 4321. The bounds of 9.2e18 lie just inside the range
    // of long long, because converting a larger double would be undefined.
    const double d = std::trunc(pid->get<double>());
    if (!std::isfinite(d)) throw std::runtime_error("the launcher's runtime file holds an invalid pid");
    if (d >= 9.2e18) return std::numeric_limits<long long>::max();
    if (d <= -9.2e18) return std::numeric_limits<long long>::min();
    return static_cast<long long>(d);
  }
  if (pid->is_string()) {
    const std::string trimmed = text::trim(pid->get_ref<const std::string&>());
    std::string_view s = trimmed;
    // Tests the untrimmed text: "" means no server, while a string of blanks alone trims to
    // nothing and throws below. " 42 " gives 42 and "-5" gives -5.
    if (pid->get_ref<const std::string&>().empty()) return 0;
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
      negative = s.front() == '-';
      s.remove_prefix(1);
    }
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos)
      throw std::runtime_error("the launcher's runtime file holds an invalid pid");
    const long long n = saturating_digits(s);
    return negative ? -n : n;
  }
  if ((pid->is_array() || pid->is_object()) && pid->empty()) return 0;
  throw std::runtime_error("the launcher's runtime file holds an invalid pid");
}

// Applied to the program folder and to the rollback folder alike, so one listed path leads to
// matching places in both.
fs::path program_path(const fs::path& root, std::string_view rel) {
  const std::vector<std::string> segs = segments_of(rel);
  return under(root, segs, segs.size());
}

// A saved copy that is missing or not a regular file is refused before dest is touched. The
// restored file gets back the mode and times that were saved with it.
void put_back(const fs::path& saved_copy, const fs::path& dest) {
  const auto st = lstat_of(saved_copy);
  if (!st || !S_ISREG(st->st_mode)) throw UpdateError(kUnsafePath);
  replace_file(saved_copy, dest, st->st_mode & 07777, &*st);
}

// True means that the runtime file recorded a positive pid, not that a process was ended: a
// recorded pid 1 is left alone and still gives true.
bool stop_running_server() {
  const UpdateConfig& cfg = update_config();
  const long long pid = runtime_pid(safe_json_read(cfg.BASE / server::program_files::RUNTIME));
  if (pid <= 0) return false;
  // pid 1 is never a server of ours, and a recorded pid that now runs another program is left alone.
  if (pid > 1 && pid <= std::numeric_limits<pid_t>::max()) {
    platform::kill_tree(static_cast<pid_t>(pid), cfg.BASE / server::program_files::SERVER_PROGRAM);
  }
  // The pause follows every recorded pid, giving an ended process time to disappear before the
  // program files are examined.
  std::this_thread::sleep_for(std::chrono::milliseconds(cfg.stop_pause_ms));
  return true;
}

}  // namespace detail

// Works in two passes: the whole archive is unpacked, then the files listed in
// release_manifest.json are checked. Only those are returned; other members stay in staging and go
// away with it. The staging folder must exist and be empty, because a file already there counts as
// a duplicate.
std::vector<StagedFile> stage_package(const fs::path& package, const fs::path& staging) {
  int error = 0;
  std::unique_ptr<zip_t, ZipDiscard> z(zip_open(package.c_str(), ZIP_RDONLY, &error));
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, error);
    // The text belongs to the error object, so it is copied before that object is released.
    std::string message = std::string("package is not a readable ZIP archive: ") + zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw std::runtime_error(message);
  }
  // Keyed by the normalized path below staging, so that a member stored as "./web/a" is found for
  // a listed "web/a".
  std::map<std::string, mode_t> modes;
  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  std::vector<char> buf(1 << 20);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    // The raw bytes are taken without character set conversion, so the name that is checked is the
    // very one used for the path.
    const char* raw = zip_get_name(z.get(), index, ZIP_FL_ENC_RAW);
    if (!raw || !safe_member(raw)) throw UpdateError(kUnsafePath);
    const std::string name = raw;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    std::optional<mode_t> unix_mode;
    // Unix archivers keep the file mode in the upper 16 bits: 0100755 there leaves permissions
    // 0755. Entries from other systems, or with nothing in those bits, get no mode.
    if (zip_file_get_external_attributes(z.get(), index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX && (attributes >> 16) != 0) {
      const mode_t m = static_cast<mode_t>(attributes >> 16);
      // An entry without type bits is accepted; one marked as a link, device or anything besides a
      // file or folder ends the whole package.
      if ((m & S_IFMT) != 0 && (m & S_IFMT) != S_IFREG && (m & S_IFMT) != S_IFDIR)
        throw UpdateError(kUnsafePath);
      unix_mode = m & 07777;
    }
    const std::vector<std::string> segs = segments_of(name);
    if (segs.empty()) continue;
    // The closing separator marks a folder, and it has to be read from the name because
    // segments_of() drops it.
    const bool folder = name.back() == '/' || name.back() == '\\';
    const std::size_t parents = folder ? segs.size() : segs.size() - 1;
    // One level at a time, so make_folder() tests each: "web/js/app.js" makes web and then web/js.
    for (std::size_t n = 1; n <= parents; ++n) make_folder(under(staging, segs, n));
    if (folder) continue;

    const fs::path dest = under(staging, segs, segs.size());
    std::unique_ptr<zip_file_t, ZipFileClose> f(zip_fopen_index(z.get(), index, 0));
    if (!f) throw std::runtime_error(std::string("package member cannot be read: ") + zip_strerror(z.get()));
    // O_EXCL refuses a path that already exists, so two members that normalize to one path, such
    // as "a/b" and "a\b", end the package. The packaged mode is not applied here; it takes effect
    // when the file is copied into place.
    const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) throw UpdateError(kUnsafePath);
      sys_fail("cannot create", dest);
    }
    try {
      while (true) {
        const zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
        if (n < 0)
          throw std::runtime_error(std::string("package member cannot be read: ") +
                                   zip_file_strerror(f.get()));
        if (n == 0) break;
        write_all(fd, buf.data(), static_cast<std::size_t>(n), dest);
      }
    } catch (...) {
      ::close(fd);
      throw;
    }
    // A write error may be reported only at the close, so its result counts as well.
    if (::close(fd) != 0) sys_fail("cannot write", dest);
    if (unix_mode) modes[fs::relative(dest, staging).generic_string()] = *unix_mode;
  }
  z.reset();

  const fs::path rm_path = staging / "release_manifest.json";
  // The manifest was a member like the others, so it too must be a regular file at the top of the
  // package.
  const auto rm_stat = lstat_of(rm_path);
  if (!rm_stat || !S_ISREG(rm_stat->st_mode))
    throw std::runtime_error("release_manifest.json cannot be read");
  const std::optional<std::string> rm_text = files::read(rm_path);
  if (!rm_text) throw std::runtime_error("release_manifest.json cannot be read");
  const Json rm = json::parse(*rm_text);
  if (!rm.is_object()) throw std::runtime_error("release_manifest.json does not hold a JSON object");
  const Json* listed = value::member(rm, "files");
  std::vector<StagedFile> out;
  // Without a list nothing is returned, and members that were unpacked are not installed.
  if (value::is_blank(listed)) return out;
  if (!listed->is_object()) throw std::runtime_error("release_manifest.json files is not a JSON object");
  for (auto it = listed->begin(); it != listed->end(); ++it) {
    const std::string& rel = it.key();
    const std::vector<std::string> segs = segments_of(rel);
    // A name made only of separators and dots would stand for the staging folder itself.
    if (segs.empty()) throw UpdateError(kUnsafePath);
    StagedFile f{rel, under(staging, segs, segs.size()), std::nullopt};
    // Every folder on the way was made by the extraction, so only the file itself can be a link.
    const auto st = lstat_of(f.source);
    // A file that is listed but was not in the archive also ends here.
    if (!st || !S_ISREG(st->st_mode)) throw UpdateError(kUnsafePath);
    // The listed digest is lowered first, so one written in capitals matches too. A mismatch in
    // any file rejects the whole package.
    if (hash_file(f.source) != text::ascii_lower(value::text_form(it.value())))
      throw UpdateError(kFileFailed + rel);
    // A file without a recorded Unix mode keeps none, which leaves the choice to
    // replace_targets().
    auto mode = modes.find(fs::relative(f.source, staging).generic_string());
    if (mode != modes.end()) f.unix_mode = mode->second;
    out.push_back(std::move(f));
  }
  return out;
}

namespace {

// One listed file, where it goes and where the file it replaces is saved.
struct Target {
  // Points into the vector of staged files, which must stay alive and unchanged for as long as the
  // targets are used.
  const StagedFile* file;
  fs::path dest;
  fs::path saved_copy;
};

// Every refusal that needs no change, made while the server still runs: a protected path, a link on
// the way to a destination, or a destination that is not a regular file.
std::vector<Target> checked_targets(const std::vector<StagedFile>& staged, const fs::path& base,
                                    const fs::path& rollback) {
  std::vector<Target> targets;
  for (const auto& f : staged) {
    if (detail::is_protected(f.rel)) throw UpdateError(kProtected + f.rel);
    const std::vector<std::string> segs = segments_of(f.rel);
    // Walks the parent folders from the top and stops at the first missing one, since nothing can
    // exist below it; replace_targets() creates those later.
    for (std::size_t n = 1; n < segs.size(); ++n) {
      const auto st = lstat_of(under(base, segs, n));
      if (!st) break;
      if (S_ISLNK(st->st_mode)) throw UpdateError(kUnsafePath);
    }
    const fs::path dest = under(base, segs, segs.size());
    const auto st = lstat_of(dest);
    // A missing destination is accepted: the release brings a new file.
    if (st && !S_ISREG(st->st_mode)) throw UpdateError(kUnsafePath);
    targets.push_back({&f, dest, under(rollback, segs, segs.size())});
  }
  return targets;
}

// Saves what each target replaces, then puts the staged file in its place. changed and saved record
// the work as it is done, so that a failure part way can be undone.
void replace_targets(const std::vector<Target>& targets, std::vector<std::string>& changed,
                     std::set<std::string>& saved) {
  for (const auto& t : targets) {
    // Examined again rather than taken from checked_targets(), because the server has been stopped
    // in between. What is saved is the file as it is now.
    const auto before = lstat_of(t.dest);
    if (before) {
      fs::create_directories(t.saved_copy.parent_path());
      replace_file(t.dest, t.saved_copy, before->st_mode & 07777, &*before);
      // Noted only once the copy is complete. If the replacement below then fails, the path is in
      // saved but not in changed, and undo_changes() leaves the untouched destination alone.
      saved.insert(t.file->rel);
    }
    // A packaged mode is limited to 0755, so 0777 becomes 0755 and 0600 stays. Without one the old
    // file's mode is kept, and a new file gets 0644.
    const mode_t mode = t.file->unix_mode ? (*t.file->unix_mode & 0755)
                        : before          ? (before->st_mode & 07777)
                                          : 0644;
    fs::create_directories(t.dest.parent_path());
    // No times are passed, so an installed file carries the time of its installation, unlike a
    // saved copy.
    replace_file(t.file->source, t.dest, mode, nullptr);
    changed.push_back(t.file->rel);
  }
}

// The rollback folder's manifest and the installation's record of the update, which the health
// wait keeps or rolls back.
void write_update_records(const UpdateConfig& cfg, const Json& manifest, const Json& files_list,
                          const fs::path& data_backup, const fs::path& rollback) {
  // Written before the installation's record, so that the record does not name a rollback folder
  // whose manifest is still missing.
  Json rollback_manifest = Json::object();
  rollback_manifest["files"] = files_list;
  rollback_manifest["createdAt"] = now_iso_utc();
  rollback_manifest["fromVersion"] = cfg.CURRENT_VERSION;
  rollback_manifest["fromBuild"] = cfg.CURRENT_BUILD;
  rollback_manifest["toVersion"] = value::member_or_null(manifest, "version");
  rollback_manifest["toBuild"] = value::member_or_null(manifest, "build");
  detail::write_json_atomic(rollback / "rollback_manifest.json", rollback_manifest);

  Json record = Json::object();
  record["installedAt"] = now_iso_utc();
  record["version"] = value::member_or_null(manifest, "version");
  record["build"] = value::member_or_null(manifest, "build");
  record["channel"] = value::member_or_null(manifest, "channel");
  record["dataBackup"] = data_backup.string();
  record["rollback"] = rollback.string();
  // The files are in place but the new server has not proved itself yet; the outcome replaces this
  // status later.
  record["status"] = "awaiting_health";
  detail::write_json_atomic(cfg.BASE / server::program_files::LAST_UPDATE, record);
}

// Puts back what a failed update changed, the latest change first: a saved copy where there was a
// file, nothing where there was none.
void undo_changes(const fs::path& base, const fs::path& rollback, const std::vector<std::string>& changed,
                  const std::set<std::string>& saved) {
  for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
    try {
      const fs::path dest = detail::program_path(base, *it);
      // A changed path without a saved copy did not exist before the update, so it is removed.
      if (saved.count(*it)) {
        detail::put_back(detail::program_path(rollback, *it), dest);
      } else if (lstat_of(dest)) {
        fs::remove(dest);
      }
    } catch (...) {
      // One path that cannot be put back must not keep the others from it.
    }
  }
}

}  // namespace

// Returns only when all files and both records are written; otherwise it undoes its changes and
// throws. server_stopped may be null. It is set apart from the result because a caller needs it
// after an exception too, to know whether a server has to be started again.
Json apply_update(const fs::path& package_path, const Json& manifest, bool* server_stopped) {
  if (server_stopped) *server_stopped = false;
  const UpdateConfig& cfg = update_config();
  // Comes before any folder is created, so a package that fails here leaves nothing behind.
  verify_package_zip(package_path, manifest);
  fs::create_directories(cfg.UPDATES_DIR);
  fs::create_directories(cfg.ROLLBACK_DIR);
  // The backup is made before anything is unpacked or stopped. If it fails, the exception leaves
  // directly, as there is nothing to undo yet.
  const fs::path data_backup = create_data_backup();
  const fs::path rollback = cfg.ROLLBACK_DIR / clock::file_stamp(clock::now());
  fs::create_directories(rollback);
  // Created last before the try block, which removes it on success and on failure.
  const fs::path staging = files::make_temp_dir("tavek_update_", cfg.UPDATES_DIR);

  std::vector<std::string> changed;
  std::set<std::string> saved;  // paths whose copy this call saved (an earlier call may share the folder)
  try {
    // Both steps can refuse the package without touching the program folder, so a bad package
    // costs no downtime.
    const std::vector<StagedFile> staged = stage_package(package_path, staging);
    const std::vector<Target> targets = checked_targets(staged, cfg.BASE, rollback);

    const bool stopped = detail::stop_running_server();
    // Passed on at once, so that any later exception still finds the caller informed.
    if (server_stopped) *server_stopped = stopped;

    // Replacing a program file under a live process would leave it running the old code.
    for (const auto& t : targets) {
      // All targets are tested before the first is replaced, so a program still running ends the
      // update with nothing to put back.
      if (!platform::pids_executing({t.dest}).empty()) throw UpdateError(kInUse + t.file->rel);
    }
    replace_targets(targets, changed, saved);

    Json files_list = Json::array();
    for (const auto& f : staged) files_list.push_back(f.rel);
    // Still inside the try block: if a record cannot be written, the replaced files are put back
    // as well.
    write_update_records(cfg, manifest, files_list, data_backup, rollback);

    std::error_code ec;
    // Errors are ignored here, because a leftover staging folder must not turn a finished update
    // into a failure.
    fs::remove_all(staging, ec);
    Json result = Json::object();
    result["ok"] = true;
    result["version"] = value::member_or_null(manifest, "version");
    result["build"] = value::member_or_null(manifest, "build");
    result["dataBackup"] = data_backup.string();
    result["rollback"] = rollback.string();
    result["changed"] = files_list;
    return result;
  } catch (...) {
    // Needs only the rollback folder and the two lists, so it works however far the staging got.
    // The first exception is passed on afterwards, and starting the server again is left to the
    // caller.
    undo_changes(cfg.BASE, rollback, changed, saved);
    std::error_code ec;
    fs::remove_all(staging, ec);
    throw;
  }
}

}  // namespace tavek::update
