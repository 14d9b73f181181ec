#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "server/store/db.h"
#include "server/store/db_detail.h"

namespace tavek::store {

namespace {

// Checkpoints of the held database's log (see open_keepalive_connection). A commit that leaves the
// log at kCheckpointPages or more (SQLite's own threshold for its automatic checkpoint) only wakes
// the checkpointer, which copies the log back on a handle of its own without blocking readers or
// writers; a PASSIVE checkpoint never waits. When writers outrun it and the log passes
// kLogPagesBound anyway, the next checkpoint is a RESTART: it waits for the writer of the moment,
// holds the next one off while it copies, and makes the next commit start the log from its
// beginning, so the log stays bounded.
constexpr int kCheckpointPages = 1000;
constexpr int kLogPagesBound = 25000;

class Checkpointer {
 public:
  // A program that ends without closing the held connection still ends cleanly: a joinable thread
  // left to the destructor of std::thread would abort it.
  ~Checkpointer() { stop(); }

  void start(const std::string& path) {
    std::lock_guard<std::mutex> l(m_);
    if (thread_.joinable()) return;
    path_ = path;
    stopping_ = false;
    due_ = false;
    thread_ = std::thread([this] { run(); });
  }

  // Waits for a checkpoint under way to end; later commits checkpoint as SQLite does by itself.
  void stop() {
    std::thread ending;
    {
      std::lock_guard<std::mutex> l(m_);
      if (!thread_.joinable()) return;
      stopping_ = true;
      ending = std::move(thread_);
      path_.clear();
    }
    cv_.notify_all();
    ending.join();
  }

  bool runs_for(const std::string& path) {
    std::lock_guard<std::mutex> l(m_);
    return thread_.joinable() && !stopping_ && path_ == path;
  }

  // False when no checkpointer runs: the commit's own handle then checkpoints.
  std::uint64_t runs() const { return runs_.load(); }

  bool wake() {
    {
      std::lock_guard<std::mutex> l(m_);
      if (!thread_.joinable() || stopping_) return false;
      due_ = true;
    }
    cv_.notify_one();
    return true;
  }

 private:
  void run() {
    for (bool restart = false;;) {
      std::string path;
      {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [this, restart] { return due_ || stopping_ || restart; });
        if (stopping_) return;
        due_ = false;
        path = path_;
      }
      restart = checkpoint(path, restart) > kLogPagesBound;
      ++runs_;
    }
  }

  // Frames left in the log, 0 when the checkpoint did not run. A new handle each time: the file may
  // have been replaced since the last one, and a handle opened without create never makes one.
  static int checkpoint(const std::string& path, bool restart) {
    sqlite3* db = nullptr;
    int log_frames = 0;
    // A new handle has not looked at the log yet and would checkpoint nothing: one read attaches it.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, detail::kLockWaitMs);
      int checkpointed = 0;
      if (sqlite3_wal_checkpoint_v2(db, nullptr,
                                    restart ? SQLITE_CHECKPOINT_RESTART : SQLITE_CHECKPOINT_PASSIVE,
                                    &log_frames, &checkpointed) != SQLITE_OK ||
          restart) {
        log_frames = 0;  // busy or failed: the next commit past the threshold tries again
      }
    }
    sqlite3_close(db);
    return log_frames;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::thread thread_;
  std::string path_;
  bool stopping_ = false;
  bool due_ = false;
  std::atomic<std::uint64_t> runs_{0};
};

Checkpointer& checkpointer() {
  static Checkpointer c;
  return c;
}

int on_log_commit(void*, sqlite3* db, const char* schema, int log_pages) {
  if (log_pages >= kCheckpointPages && !checkpointer().wake()) sqlite3_wal_checkpoint(db, schema);
  return SQLITE_OK;
}

}  // namespace

namespace detail {

void set_checkpoint_mode(sqlite3* db, const std::string& path) {
  if (checkpointer().runs_for(path))
    sqlite3_wal_hook(db, on_log_commit, nullptr);
  else
    sqlite3_wal_autocheckpoint(db, kCheckpointPages);
}

void start_log_checkpointer(const std::string& path) { checkpointer().start(path); }

}  // namespace detail

void stop_log_checkpointer() { checkpointer().stop(); }

std::uint64_t log_checkpoint_runs() { return checkpointer().runs(); }

}  // namespace tavek::store
