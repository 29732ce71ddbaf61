#include "logging/rolling_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "logging/test_util.hpp"

namespace fathom::log {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(RollingFileTest, RollsBeforeTheLineThatFollowsTheLimit) {
  TempDir dir;
  const std::string path = dir.Path("app.log");
  constexpr int64_t kLimit = 21;
  {
    RollingFile file(path, kLimit, RollingFile::kMaxRolls);
    for (const char* line : {"line-1\n", "line-2\n", "line-3\n", "line-4\n", "line-5\n"}) file.Write(line);
  }
  // Three 7-byte lines reach the limit exactly: the third line is the first file's last.
  EXPECT_EQ(ReadFile(path + ".1"), "line-1\nline-2\nline-3\n");
  EXPECT_EQ(ReadFile(path), "line-4\nline-5\n");
}

TEST(RollingFileTest, NumbersAboveTheHighestRollAndKeepsTheNewestFive) {
  TempDir dir;
  const std::string path = dir.Path("app.log");
  for (int i = 1; i <= 5; ++i) WriteFile(path + "." + std::to_string(i), "roll " + std::to_string(i));
  WriteFile(path + ".old", "not a roll");
  fs::create_directory(path + ".40");  // a directory is not a roll, whatever its name
  constexpr int64_t kLimit = 10;
  {
    RollingFile file(path, kLimit, RollingFile::kMaxRolls);
    file.Write("first line over the limit\n");
    file.Write("second\n");
  }
  EXPECT_FALSE(fs::exists(path + ".1"));
  for (int i = 2; i <= 5; ++i) EXPECT_EQ(ReadFile(path + "." + std::to_string(i)), "roll " + std::to_string(i));
  EXPECT_EQ(ReadFile(path + ".6"), "first line over the limit\n");
  EXPECT_EQ(ReadFile(path), "second\n");
  EXPECT_EQ(ReadFile(path + ".old"), "not a roll");
  EXPECT_TRUE(fs::is_directory(path + ".40"));
}

TEST(RollingFileTest, ContinuesAnExistingFileAndRollsItBeforeTheSecondLine) {
  TempDir dir;
  const std::string path = dir.Path("app.log");
  const std::string existing(RollingFile::kMaxFileBytes, 'x');
  WriteFile(path, existing);
  {
    RollingFile file(path);
    file.Write("appended\n");
    file.Write("fresh\n");
  }
  EXPECT_EQ(ReadFile(path + ".1"), existing + "appended\n");
  EXPECT_EQ(ReadFile(path), "fresh\n");
}

TEST(RollingFileTest, CreatesMissingDirectoriesOwnerWritableOnly) {
  TempDir dir;
  const std::string path = dir.Path("a/b/c/app.log");
  const mode_t oldMask = ::umask(0);  // show the bits the writer asks for
  {
    RollingFile file(path);
    file.Write("hello\n");
  }
  ::umask(oldMask);
  EXPECT_EQ(ReadFile(path), "hello\n");
  for (const char* sub : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(sub);
    struct stat st {};
    ASSERT_EQ(::stat(dir.Path(sub).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

// A fault costs the line concerned, is told on standard error, and the next line
// tries again.
TEST(RollingFileTest, ReportsFaultsOnStandardErrorAndLosesOnlyThatLine) {
  TempDir dir;
  {
    SCOPED_TRACE("directory cannot be created");
    const std::string blocker = dir.Path("blocker");
    WriteFile(blocker, "a file where the directory should be");
    const std::string path = blocker + "/logs/app.log";
    RollingFile file(path);
    ::testing::internal::CaptureStderr();
    file.Write("lost\n");
    file.Flush();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("blocker"), std::string::npos) << err;
    EXPECT_NE(err.find("line lost"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

    fs::remove(blocker);
    file.Write("kept\n");
    file.Close();
    EXPECT_EQ(ReadFile(path), "kept\n");
  }
  {
    SCOPED_TRACE("roll cannot rename");
    const std::string path = dir.Path("app.log");
    fs::create_directory(path + ".1");  // not counted as a roll, but in the way of roll 1
    RollingFile file(path, 1, RollingFile::kMaxRolls);
    file.Write("one\n");
    ::testing::internal::CaptureStderr();
    file.Write("lost\n");
    file.Flush();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot roll log file"), std::string::npos) << err;
    file.Write("three\n");
    file.Close();
    EXPECT_EQ(ReadFile(path), "one\nthree\n");
  }
}

}  // namespace
}  // namespace fathom::log
