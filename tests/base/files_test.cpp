#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace tavek;
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  return out;
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

class FilesTest : public ::testing::Test {
 protected:
  files::TempDir dir_;
};

TEST_F(FilesTest, AtomicWriteGivesExactlyTheModeAskedWhateverTheUmask) {
  struct Case {
    mode_t umask, mode;
  };
  const Case cases[] = {{022, files::kOwnerOnly}, {0, files::kOwnerOnly}, {077, 0644}};
  using Writer = void (*)(const fs::path&, std::string_view, mode_t);
  int n = 0;
  // A work file is replaced the same way, only without waiting for the disk.
  for (const Writer write : {Writer{files::atomic_write}, Writer{files::replace_work_file}}) {
    for (const auto& c : cases) {
      ScopedUmask um(c.umask);
      const auto target = dir_ / ("f" + std::to_string(n++));
      write(target, std::string("a\0b", 3), c.mode);
      EXPECT_EQ(mode_of(target), c.mode);
      EXPECT_EQ(files::read(target), std::string("a\0b", 3));
      // Replacing an existing file keeps the asked mode too.
      write(target, "second", c.mode);
      EXPECT_EQ(mode_of(target), c.mode);
      EXPECT_EQ(files::read(target), "second");
    }
  }
  EXPECT_EQ(names_in(dir_.path()).size(), 6u);
}

TEST_F(FilesTest, EveryWriterMakesOwnerOnlyFilesUnlessAskedOtherwise) {
  ScopedUmask um(0);
  files::atomic_write(dir_ / "a", "x");
  files::replace_work_file(dir_ / "b", "x");
  ASSERT_TRUE(files::try_atomic_write(dir_ / "c", "x"));
  files::write_in_place(dir_ / "d", "x");
  files::append(dir_ / "e", "x");
  for (const char* name : {"a", "b", "c", "d", "e"})
    EXPECT_EQ(mode_of(dir_ / name), files::kOwnerOnly) << name;
}

TEST_F(FilesTest, FailedReplaceLeavesTargetAndNoTemporaryFile) {
  // A folder standing where the file should go: the rename fails after the data was written.
  const auto blocked = dir_ / "state.json";
  fs::create_directory(blocked);
  files::atomic_write(blocked / "inside", "old");
  try {
    files::atomic_write(blocked, "new");
    FAIL() << "replacing a folder must fail";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find(blocked.string()), std::string::npos) << e.what();
  }
  EXPECT_TRUE(fs::is_directory(blocked));
  EXPECT_EQ(files::read(blocked / "inside"), "old");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"state.json"});

  // A folder that does not exist.
  EXPECT_THROW(files::atomic_write(dir_ / "missing" / "x", "data"), std::system_error);
  EXPECT_FALSE(files::try_atomic_write(dir_ / "missing" / "x", "data"));
  EXPECT_FALSE(files::try_atomic_write(blocked, "new"));
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"state.json"});
}

TEST_F(FilesTest, ConcurrentWritersNeverTearTheFileOrLeaveTemporaries) {
  const auto target = dir_ / "shared.json";
  const std::size_t size = 256 * 1024;
  files::atomic_write(target, std::string(size, 'a'));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      auto content = files::read(target);
      if (!content || content->size() != size ||
          content->find_first_not_of(content->front()) != std::string::npos)
        ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) files::atomic_write(target, std::string(size, static_cast<char>('b' + t)));
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"shared.json"});
  auto last = files::read(target);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->size(), size);
}

TEST_F(FilesTest, ReadTellsMissingAndFoldersApart) {
  EXPECT_EQ(files::read(dir_ / "nothing"), std::nullopt);
  EXPECT_EQ(files::read(dir_.path()), std::nullopt);
  files::write_in_place(dir_ / "empty", "");
  EXPECT_EQ(files::read(dir_ / "empty"), "");
}

TEST_F(FilesTest, WriteInPlaceAndAppendCreateWithModeAndKeepWriting) {
  ScopedUmask um(022);
  const auto log = dir_ / "log.txt";
  files::append(log, "one\n", files::kOwnerOnly);
  files::append(log, "two\n", files::kOwnerOnly);
  EXPECT_EQ(files::read(log), "one\ntwo\n");
  EXPECT_EQ(mode_of(log), files::kOwnerOnly);

  files::write_in_place(log, "short");
  EXPECT_EQ(files::read(log), "short");
  EXPECT_THROW(files::append(dir_ / "no" / "log", "x"), std::system_error);
  EXPECT_THROW(files::write_in_place(dir_.path(), "x"), std::system_error);
}

TEST(TempDirTest, PrivateUniqueAndRemovedWithContents) {
  fs::path kept;
  {
    files::TempDir outer("tavek-files-");
    kept = outer.path();
    EXPECT_EQ(mode_of(kept), 0700u);
    EXPECT_EQ(kept.filename().string().rfind("tavek-files-", 0), 0u);
    auto a = files::make_temp_dir("w-", kept);
    auto b = files::make_temp_dir("w-", kept);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), kept);
    fs::create_directories(a / "deep" / "er");
    files::atomic_write(a / "deep" / "er" / "k", "secret", files::kOwnerOnly);
    EXPECT_THROW(files::make_temp_dir("x-", kept / "missing"), std::system_error);
  }
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
