/*
 * Picks the entries of the program folder that hold local data and packs them into a zip archive.
 * create_data_backup walks the top level of that folder, chooses entries by name through selected
 * and hands their files to Archive; databases first go through snapshot, which copies them with
 * SQLite's backup API. File contents are read only when the archive is closed, so the snapshots
 * have to exist until then. is_protected answers the related question for a path from a release
 * manifest, using the same lists of names, folders and prefixes.
 */
#include "update/protected.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "update/update_config.h"

namespace tavek::update {

namespace {

// Never archived: downloads and staging, the archives themselves, and the rollback folders.
constexpr std::array<std::string_view, 3> kLeftOut = {server::program_files::UPDATES,
                                                      server::program_files::UPDATE_DATA_BACKUPS,
                                                      server::program_files::UPDATE_ROLLBACK};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// Databases are archived only as snapshots (a raw copy of a database in use can miss what its log
// holds), so their side files reach the archive only through that snapshot.
bool selected(std::string_view name) {
  // These names, folders and prefixes are also what is_protected consults, so a change to those
  // lists alters both what is backed up and what an update may replace.
  if (listed(PROTECTED_DATABASES, name) || listed(PROTECTED_NAMES, name) || listed(PROTECTED_DIRS, name))
    return true;
  for (auto prefix : PROTECTED_PREFIXES) {
    if (name.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

// zip_discard drops the archive without writing it, so an exception before close() leaves no
// partial file at the target path.
struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};

time_t mtime_of(const struct stat& st) { return st.st_mtim.tv_sec; }

// A consistent copy of the database, read through a read-only connection that never creates the
// file, written into a new temporary file of the backup folder.
fs::path snapshot(const fs::path& db, const fs::path& folder) {
  std::string tmpl = (folder / ".snapshot-XXXXXX").string();
  // mkstemp replaces the X characters in tmpl with a unique name and creates an empty file that
  // only the owner can open. The descriptor is not needed, because SQLite opens the file again by
  // name.
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "cannot create a snapshot in " + folder.string());
  ::close(fd);
  const fs::path out = tmpl;
  // Closes both handles, deletes the unfinished copy and throws. sqlite3_close accepts null, so
  // early stages can pass a handle that is not open yet. The reason arrives as a std::string
  // because closing a handle ends the life of its sqlite3_errmsg text.
  auto fail = [&](sqlite3* a, sqlite3* b, const std::string& what) {
    std::string message = "database snapshot of " + db.filename().string() + " failed: " + what;
    sqlite3_close(a);
    sqlite3_close(b);
    std::error_code ec;
    fs::remove(out, ec);
    throw std::runtime_error(message);
  };
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  if (sqlite3_open_v2(db.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    fail(src, dst, src ? sqlite3_errmsg(src) : "out of memory");
  // A lock held by another process is retried for up to 5000 ms before the copy gives up as busy.
  sqlite3_busy_timeout(src, 5000);
  // No create flag is needed: mkstemp has made the file, and SQLite treats a file of zero length
  // as an empty database.
  if (sqlite3_open_v2(out.c_str(), &dst, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    fail(src, dst, dst ? sqlite3_errmsg(dst) : "out of memory");
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
  if (!b) fail(src, dst, sqlite3_errmsg(dst));
  // -1 copies all pages in a single step, so no writer can change the source between two parts of
  // the copy. Only SQLITE_DONE means complete; a busy or locked result is a failure here.
  int rc = sqlite3_backup_step(b, -1);
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) fail(src, dst, sqlite3_errstr(rc));
  rc = sqlite3_errcode(dst);
  if (rc != SQLITE_OK) fail(src, dst, sqlite3_errmsg(dst));
  sqlite3_close(src);
  if (sqlite3_close(dst) != SQLITE_OK) fail(nullptr, nullptr, "cannot close the snapshot");
  return out;
}

class Archive {
 public:
  explicit Archive(const fs::path& path) : path_(path) {
    int error = 0;
    // ZIP_TRUNCATE ignores the members of an existing archive of this name. libzip leaves that
    // file on disk untouched until zip_close.
    z_.reset(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
    if (!z_) {
      zip_error_t ze;
      zip_error_init_with_code(&ze, error);
      std::string message = "cannot create " + path.string() + ": " + zip_error_strerror(&ze);
      zip_error_fini(&ze);
      throw std::runtime_error(message);
    }
  }

  // The file is read when the archive is closed.
  void add(const fs::path& file, const std::string& name, time_t mtime) {
    zip_source_t* src = zip_source_file(z_.get(), file.c_str(), 0, -1);
    if (!src) fail("cannot read " + file.string());
    // On success the archive owns the source and frees it; on failure it still belongs to the
    // caller, hence the zip_source_free below.
    const zip_int64_t index = zip_file_add(z_.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(src);
      fail("cannot add " + name);
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(z_.get(), i, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_mtime(z_.get(), i, mtime, 0) != 0) {
      fail("cannot set up " + name);
    }
  }

  void close() {
    if (zip_close(z_.get()) != 0) fail("cannot write " + path_.string());
    // A successful zip_close has already freed the handle, so the pointer gives it up to avoid a
    // second free. After a failed close the handle is still valid, and ZipDiscard frees it.
    z_.release();
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + zip_strerror(z_.get()));
  }
  fs::path path_;
  std::unique_ptr<zip_t, ZipDiscard> z_;
};

// Removes the snapshots whatever happens to the archive.
struct Snapshots {
  std::vector<fs::path> paths;
  ~Snapshots() {
    // The error_code form of remove does not throw for a file that cannot be deleted, which
    // matters in a destructor that may run while another exception is passing through.
    std::error_code ec;
    for (const auto& p : paths) {
      fs::remove(p, ec);
      for (const char* side : server::program_files::DB_SIDE_SUFFIXES) fs::remove(p.string() + side, ec);
    }
  }
};

}  // namespace

namespace detail {

bool is_protected(std::string_view rel) {
  std::string s(rel);
  std::replace(s.begin(), s.end(), '\\', '/');
  std::string_view v = s;
  // Strips leading "/" and "./" in any mix, so ".\a\b.txt" becomes "./a/b.txt" and then "a/b.txt",
  // whose first segment is "a". An empty path passes through as empty.
  while (true) {
    if (v.substr(0, 1) == "/") {
      v.remove_prefix(1);
    } else if (v.substr(0, 2) == "./") {
      v.remove_prefix(2);
    } else {
      break;
    }
  }
  const std::string_view first = v.substr(0, v.find('/'));
  // Names must equal the whole path, so a file of the same name in a subfolder does not match by
  // name. Folders and prefixes are compared with the first segment and so cover everything below
  // it.
  if (is_protected_database_file(v) || listed(PROTECTED_NAMES, v) || listed(PROTECTED_DIRS, first))
    return true;
  for (auto prefix : PROTECTED_PREFIXES) {
    if (first.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

}  // namespace detail

fs::path create_data_backup() {
  const UpdateConfig& cfg = update_config();
  const fs::path folder = cfg.BACKUP_DIR;
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path archive_path =
      folder / ("TavekPro_PreUpdate_Data_" + clock::file_stamp(clock::now()) + ".zip");

  // Declared before the archive so that it is destroyed after it: the snapshots are deleted only
  // once the archive has read them or has been discarded.
  Snapshots snapshots;
  Archive archive(archive_path);
  for (const auto& entry : fs::directory_iterator(cfg.BASE)) {
    const std::string name = entry.path().filename().string();
    if (!selected(name) || listed(kLeftOut, name)) continue;
    // lstat describes a link itself, so a symbolic link counts as neither a file nor a folder and
    // is left out.
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;  // gone meanwhile
    if (S_ISREG(st.st_mode)) {
      if (listed(PROTECTED_DATABASES, name)) {
        snapshots.paths.push_back(snapshot(entry.path(), folder));
        // The member gets the database's own name and modification time, not those of the
        // temporary copy.
        archive.add(snapshots.paths.back(), name, mtime_of(st));
      } else {
        archive.add(entry.path(), name, mtime_of(st));
      }
    } else if (S_ISDIR(st.st_mode)) {
      // The walk never enters a linked folder, and links themselves are left out.
      for (auto it = fs::recursive_directory_iterator(entry.path()); it != fs::recursive_directory_iterator();
           ++it) {
        struct stat inner {};
        if (::lstat(it->path().c_str(), &inner) != 0 || !S_ISREG(inner.st_mode)) continue;
        archive.add(it->path(), fs::relative(it->path(), cfg.BASE).generic_string(), mtime_of(inner));
      }
    }
  }
  archive.close();
  // libzip writes no file for an archive without members; an empty backup is still a valid archive.
  if (!fs::exists(archive_path)) {
    // The 18 elements not listed are zero. The length is passed explicitly because a plain C
    // string would end at the first zero.
    static constexpr char kEmpty[22] = {'P', 'K', 5, 6};
    files::atomic_write(archive_path, std::string_view(kEmpty, sizeof kEmpty), files::kOwnerOnly);
  }
  fs::permissions(archive_path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  return archive_path;
}

}  // namespace tavek::update
