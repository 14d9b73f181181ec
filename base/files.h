#pragma once
// File helpers. State files are replaced atomically: a temporary file with a unique name in the same
// folder, created with its final permissions, written, flushed, fsync'ed and renamed over the target;
// on failure the temporary file is removed. Two writers never share a temporary name.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavek::files {

namespace fs = std::filesystem;

// Every file the programs write at run time holds the installation's data or settings and is the
// running user's alone; what is meant for others (program files, the web folder) asks for its mode.
inline constexpr mode_t kOwnerOnly = 0600;

// Owns one descriptor and closes it on scope exit; it moves but never copies. A close whose error
// matters is done by hand on the released descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// Throws std::system_error (with the path in its message) on failure.
void atomic_write(const fs::path& path, std::string_view data, mode_t mode = kOwnerOnly);
// The same replace without the flushes to disk, for work files that a child program reads and
// that are made again from the database on every run: a reader never sees half a file, but nothing
// waits for the disk.
void replace_work_file(const fs::path& path, std::string_view data, mode_t mode = kOwnerOnly);
// The same as atomic_write, returning false instead of throwing.
bool try_atomic_write(const fs::path& path, std::string_view data, mode_t mode = kOwnerOnly) noexcept;

// Whether the path exists; a path that cannot be examined counts as missing.
bool exists_quietly(const fs::path& path) noexcept;

// Whole file as bytes; no value when it does not exist or cannot be read.
std::optional<std::string> read(const fs::path& path) noexcept;
// Writes in place (no rename); throws std::system_error on failure.
void write_in_place(const fs::path& path, std::string_view data, mode_t mode = kOwnerOnly);
// Makes the renames and creations already done in a folder durable (fsync of the folder itself);
// throws std::system_error on failure.
void sync_folder(const fs::path& folder);
// Makes a file's written bytes durable (fsync of the file); throws std::system_error on failure.
void sync_file(const fs::path& path);
// Appends to a file, creating it; throws std::system_error on failure.
void append(const fs::path& path, std::string_view data, mode_t mode = kOwnerOnly);

// A fresh private temporary folder (mkdtemp) under parent (default: the system's temporary folder).
fs::path make_temp_dir(const std::string& prefix, const fs::path& parent = {});

// Removes on destruction; for tests and work folders.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tavek-") : path_(make_temp_dir(prefix)) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

}  // namespace tavek::files
