#include "logging/rolling_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/test_util.hpp"

namespace fathom::log {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using ::testing::Not;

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
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A file the logger creates is 0640 whatever the mask (0 would leave it writable by
// all, 077 unreadable by the group); a file that exists keeps its mode.
TEST(RollingFileTest, CreatesTheFileWithMode0640WhateverTheMask) {
  TempDir dir;
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    const std::string path = dir.Path("app" + std::to_string(mask) + ".log");
    const mode_t oldMask = ::umask(mask);
    {
      RollingFile file(path, 5, RollingFile::kMaxRolls);
      file.Write("first line\n");
      file.Write("rolled, then a new file\n");
    }
    ::umask(oldMask);
    for (const std::string& p : {path, path + ".1"}) {
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
      EXPECT_EQ(st.st_mode & 07777, 0640u) << p;
    }
  }
  const std::string existing = dir.Path("existing.log");
  WriteFile(existing, "");
  ASSERT_EQ(::chmod(existing.c_str(), 0600), 0);
  {
    RollingFile file(existing);
    file.Write("appended\n");
  }
  struct stat st {};
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Nothing but a regular file reached without a link is written: a link at the path
// (to a file or dangling), a FIFO (with or without a reader: neither holds the opener),
// a directory, or a link of anyone but root's as the directory's last component are
// refused by Open with the reason, and a line written anyway is lost with a notice;
// what a link points at is never touched.
TEST(RollingFileTest, RefusesAnythingButARegularFileAndFollowsNoLink) {
  TempDir dir;
  const std::string target = dir.Path("target");
  WriteFile(target, "untouched\n");
  fs::create_directory(dir.Path("real"));
  fs::create_directory_symlink(dir.Path("real"), dir.Path("linkdir"));
  // Run as root, the link is given to nobody: root's own links are followed (below).
  if (::geteuid() == 0) ASSERT_EQ(::lchown(dir.Path("linkdir").c_str(), 65534, 65534), 0);
  fs::create_symlink(target, dir.Path("link.log"));
  fs::create_symlink(dir.Path("not-yet"), dir.Path("dangling.log"));
  ASSERT_EQ(::mkfifo(dir.Path("fifo.log").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(dir.Path("read-fifo.log").c_str(), 0600), 0);
  const int reader = ::open(dir.Path("read-fifo.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  fs::create_directory(dir.Path("dir.log"));
  struct Case {
    std::string path;
    const char* reason;
  };
  const Case cases[] = {
      {dir.Path("link.log"), "it is a symbolic link"},
      {dir.Path("dangling.log"), "it is a symbolic link"},
      {dir.Path("fifo.log"), "it is a FIFO"},
      {dir.Path("read-fifo.log"), "it is a FIFO"},
      {dir.Path("dir.log"), "it is a directory"},
      {dir.Path("linkdir/app.log"), "(only a link root owns is followed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RollingFile file(c.path);
    const fathom::Error err = file.Open();
    EXPECT_THAT(std::string(err.Message()), ::testing::EndsWith(c.reason));
    ::testing::internal::CaptureStderr();
    file.Write("lost\n");
    file.Close();
    const std::string notice = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(notice, ::testing::HasSubstr(std::string(c.reason) + "; line lost")) << notice;
  }
  ::close(reader);
  EXPECT_EQ(ReadFile(target), "untouched\n");
  EXPECT_FALSE(fs::exists(dir.Path("not-yet")));
  EXPECT_TRUE(fs::is_empty(dir.Path("real")));
}

// The layout systemd makes for a DynamicUser= unit's LogsDirectory=: a link of root's
// in place of the directory, to a directory of the unit's user that no one else may
// write. It is followed; lines and rolls land in the directory it leads to, and the
// link is not read again (replaced after the first open, it changes nothing). A link
// to a directory its group or others may write is refused.
TEST(RollingFileTest, FollowsARootLinkToADirectoryNoOneElseMayWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only a link root owns is followed";
  TempDir dir;
  fs::create_directories(dir.Path("private/unit"));
  ASSERT_EQ(::chmod(dir.Path("private/unit").c_str(), 0750), 0);
  ASSERT_EQ(::chown(dir.Path("private/unit").c_str(), 65534, 65534), 0);
  fs::create_directory_symlink("private/unit", dir.Path("unit"));
  fs::create_directory(dir.Path("elsewhere"));
  {
    RollingFile file(dir.Path("unit/app.log"), 10, 5);
    ASSERT_FALSE(file.Open());
    file.Write("first line\n");
    file.Flush();
    // Swapped for a link elsewhere: the open directory's path is kept, no link is read.
    fs::remove(dir.Path("unit"));
    fs::create_directory_symlink(dir.Path("elsewhere"), dir.Path("unit"));
    file.Write("second line\n");
    file.Close();
  }
  EXPECT_EQ(ReadFile(dir.Path("private/unit/app.log.1")), "first line\n");
  EXPECT_EQ(ReadFile(dir.Path("private/unit/app.log")), "second line\n");
  EXPECT_TRUE(fs::is_empty(dir.Path("elsewhere")));

  struct Case {
    mode_t mode;
    const char* writer;
  } cases[] = {{0770, "its group"}, {0757, "every user"}, {01777, "every user"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(dir.Path("private/unit").c_str(), c.mode), 0);
    fs::remove(dir.Path("unit"));
    fs::create_directory_symlink("private/unit", dir.Path("unit"));
    RollingFile file(dir.Path("unit/other.log"));
    EXPECT_THAT(std::string(file.Open().Message()),
                ::testing::HasSubstr(fmt::format("which {} may write (mode {:04o})", c.writer, c.mode)));
  }
  EXPECT_FALSE(fs::exists(dir.Path("private/unit/other.log")));
}

// The same holds once running: a link planted at the path while the file was closed is
// not followed when the next line reopens it; once the path is free again, lines go on.
TEST(RollingFileTest, ALinkPlantedWhileRunningIsRefusedAndTheNextUsableFileTakesLines) {
  TempDir dir;
  const std::string path = dir.Path("app.log");
  const std::string target = dir.Path("target");
  WriteFile(target, "untouched\n");
  RollingFile file(path);
  ASSERT_FALSE(file.Open());
  file.Write("before\n");
  file.Close();
  fs::rename(path, path + ".saved");
  fs::create_symlink(target, path);
  ::testing::internal::CaptureStderr();
  file.Write("lost\n");
  file.Flush();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("it is a symbolic link; line lost"));
  fs::remove(path);
  file.Write("after\n");
  file.Close();
  EXPECT_EQ(ReadFile(target), "untouched\n");
  EXPECT_EQ(ReadFile(path + ".saved"), "before\n");
  EXPECT_EQ(ReadFile(path), "after\n");
}

// Roll names held by something that is not a regular file (a directory, a link, a
// FIFO) are passed over with a notice: the file rolls to the next free number, the
// old rolls are deleted as usual, and no line is lost. Before, a directory at
// `<log>.1` stopped every roll and the file grew without bound.
TEST(RollingFileTest, RollNamesHeldByOtherThingsArePassedOverAndTheBoundHolds) {
  TempDir dir;
  const std::string path = dir.Path("app.log");
  const std::string target = dir.Path("target");
  WriteFile(target, "untouched\n");
  fs::create_directory(path + ".1");
  fs::create_symlink(target, path + ".2");
  ASSERT_EQ(::mkfifo((path + ".3").c_str(), 0600), 0);
  constexpr int64_t kLimit = 20;
  constexpr int kRolls = 3;
  constexpr int kLines = 40;
  std::vector<std::string> lines;
  ::testing::internal::CaptureStderr();
  {
    RollingFile file(path, kLimit, kRolls);
    for (int i = 0; i < kLines; ++i) {
      lines.push_back(fmt::format("line {:04}\n", i));  // 10 bytes: two lines to a file
      file.Write(lines.back());
    }
  }
  const std::string notices = ::testing::internal::GetCapturedStderr();
  // The three names are met once, at the first roll.
  for (const char* kind : {"a directory", "a symbolic link", "a FIFO"}) {
    EXPECT_EQ(notices.find(kind), notices.rfind(kind)) << notices;
    EXPECT_THAT(notices, ::testing::HasSubstr(kind));
  }
  EXPECT_THAT(notices, Not(::testing::HasSubstr("lost"))) << notices;

  // kRolls rolls and the current file, the newest lines in order, nothing in between
  // missing.
  std::vector<int64_t> numbers;
  for (const auto& entry : fs::directory_iterator(dir.Path(""))) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("app.log.") && entry.is_regular_file() && !entry.is_symlink()) {
      numbers.push_back(std::stoll(name.substr(8)));
    }
  }
  std::sort(numbers.begin(), numbers.end());
  ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kRolls));
  std::string kept;
  for (int64_t n : numbers) kept += ReadFile(path + "." + std::to_string(n));
  kept += ReadFile(path);
  std::string newest;
  for (std::size_t i = lines.size() - 2 * (kRolls + 1); i < lines.size(); ++i) newest += lines[i];
  EXPECT_EQ(kept, newest);
  EXPECT_TRUE(fs::is_directory(path + ".1"));
  EXPECT_TRUE(fs::is_symlink(path + ".2"));
  EXPECT_TRUE(fs::is_fifo(path + ".3"));
  EXPECT_EQ(ReadFile(target), "untouched\n");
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
}

// A roll the file system refuses (here a name one byte too long for the roll's suffix;
// in the daemon, a directory it may no longer write once unprivileged): every line
// still reaches the file, the file stays open, and the roll is tried again only after
// another limit's worth of lines, then twice that and so on, not before every line.
TEST(RollingFileTest, ARollThatCannotBeMadeLosesNoLineAndWaitsToTryAgain) {
  TempDir dir;
  const std::string path = dir.Path(std::string(254, 'a'));  // "<name>.1" is 256 bytes: too long
  constexpr int64_t kLimit = 100;
  constexpr int kLines = 100;  // 10-byte lines: ten limits' worth
  std::string expected;
  ::testing::internal::CaptureStderr();
  {
    RollingFile file(path, kLimit, RollingFile::kMaxRolls);
    for (int i = 0; i < kLines; ++i) {
      const std::string line = fmt::format("line-{:03}\n", i);
      file.Write(line);
      expected += line;
    }
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ReadFile(path), expected);
  const auto tries = std::count(err.begin(), err.end(), '\n');
  EXPECT_GE(tries, 1) << err;
  EXPECT_LE(tries, 4) << err;  // at 100, 200, 400 and 800 bytes
  EXPECT_NE(err.find("writing on to it"), std::string::npos) << err;
  EXPECT_EQ(err.find("line lost"), std::string::npos) << err;
}

}  // namespace
}  // namespace fathom::log
