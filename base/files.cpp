#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <system_error>
#include <vector>

namespace tavek::files {

bool exists_quietly(const fs::path& path) noexcept {
  std::error_code ec;
  return fs::exists(path, ec);
}

void Fd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

[[noreturn]] void fail(int err, const std::string& what, const fs::path& path) {
  throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

// Writes everything, retrying short writes and interrupted calls; returns 0 or the errno.
int write_all(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

// A name no other writer in this or another process uses at the same moment: the pid separates
// processes, the counter separates threads and calls, the random part guards against a stale file of
// a dead process with a recycled pid (O_EXCL would refuse it, and the next attempt differs).
std::string temp_name(const fs::path& target) {
  static std::atomic<unsigned long long> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[64];
  std::snprintf(buf, sizeof buf, ".%d.%llu.%016llx.tmp", static_cast<int>(::getpid()),
                counter.fetch_add(1, std::memory_order_relaxed), static_cast<unsigned long long>(rng()));
  return "." + target.filename().string() + buf;
}

void fsync_folder(const fs::path& folder) noexcept {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

int open_with_mode(const fs::path& path, int flags, mode_t mode, int* err) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  *err = 0;
  return fd;
}

}  // namespace

namespace {

void replace_file(const fs::path& path, std::string_view data, mode_t mode, bool durable) {
  const fs::path folder = path.parent_path();
  fs::path temp;
  int err = 0;
  int raw = -1;
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp = folder / temp_name(path);
    raw = open_with_mode(temp, O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY, mode, &err);
    if (raw >= 0 || err != EEXIST) break;
  }
  if (raw < 0) fail(err, "cannot create temporary file for", path);
  Fd fd(raw);

  auto give_up = [&](int e, const char* what) {
    ::close(fd.release());
    ::unlink(temp.c_str());
    fail(e, what, path);
  };
  // The umask narrows the mode at creation; the file gets exactly the mode asked for, so a shared
  // file is not made private by a strict umask and a key is never wider than owner-only.
  if (::fchmod(fd.get(), mode) != 0) give_up(errno, "cannot set mode of");
  if (int e = write_all(fd.get(), data)) give_up(e, "cannot write");
  if (durable && ::fsync(fd.get()) != 0) give_up(errno, "cannot flush");
  if (::close(fd.release()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    fail(e, "cannot close", path);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    fail(e, "cannot replace", path);
  }
  if (durable) fsync_folder(folder);
}

}  // namespace

void atomic_write(const fs::path& path, std::string_view data, mode_t mode) {
  replace_file(path, data, mode, true);
}

void replace_work_file(const fs::path& path, std::string_view data, mode_t mode) {
  replace_file(path, data, mode, false);
}

bool try_atomic_write(const fs::path& path, std::string_view data, mode_t mode) noexcept {
  try {
    atomic_write(path, data, mode);
    return true;
  } catch (...) {
    return false;
  }
}

std::optional<std::string> read(const fs::path& path) noexcept {
  try {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    Fd guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
    std::string out;
    if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

void write_in_place(const fs::path& path, std::string_view data, mode_t mode) {
  int err = 0;
  Fd fd(open_with_mode(path, O_CREAT | O_WRONLY | O_TRUNC, mode, &err));
  if (fd.get() < 0) fail(err, "cannot open", path);
  if (int e = write_all(fd.get(), data)) fail(e, "cannot write", path);
  if (::close(fd.release()) != 0) fail(errno, "cannot close", path);
}

void sync_folder(const fs::path& folder) {
  const fs::path target = folder.empty() ? fs::path(".") : folder;
  Fd fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) fail(errno, "cannot open folder", target);
  if (::fsync(fd.get()) != 0) fail(errno, "cannot flush folder", target);
}

void sync_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) fail(errno, "cannot open", path);
  if (::fsync(fd.get()) != 0) fail(errno, "cannot flush", path);
}

void append(const fs::path& path, std::string_view data, mode_t mode) {
  int err = 0;
  Fd fd(open_with_mode(path, O_CREAT | O_WRONLY | O_APPEND, mode, &err));
  if (fd.get() < 0) fail(err, "cannot open", path);
  if (int e = write_all(fd.get(), data)) fail(e, "cannot append to", path);
  if (::close(fd.release()) != 0) fail(errno, "cannot close", path);
}

fs::path make_temp_dir(const std::string& prefix, const fs::path& parent) {
  fs::path base = parent.empty() ? fs::temp_directory_path() : parent;
  std::string templ = (base / (prefix + "XXXXXX")).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) fail(errno, "cannot create temporary folder in", base);
  return fs::path(buf.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace tavek::files
