#include "logging/rolling_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace fathom::log {
namespace {

// Bytes gathered before they are handed to the file even without a Flush.
constexpr std::size_t kBufferBytes = 64 * 1024;
// Missing log directories: owner-writable only. A root daemon's log directory that
// others can write lets them plant files or links where the daemon writes.
constexpr mode_t kDirMode = 0755;
// The file itself: the process's file-creation mask decides.
constexpr mode_t kFileMode = 0666;
// Roll numbers longer than this do not fit an int64 and are not ours.
constexpr std::size_t kMaxRollDigits = 18;

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// One line on standard error; the logger must not log about itself.
template <typename... Args>
void report(fmt::format_string<Args...> pattern, Args&&... args) {
  try {
    std::string line = "fathom log: " + fmt::format(pattern, std::forward<Args>(args)...) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
  }
}

std::string dirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Creates `dir` and its missing parents. Returns 0 or the errno of the failing step.
int makeDirs(const std::string& dir) {
  std::string prefix;
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    std::size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    prefix = dir.substr(0, next);
    pos = next + 1;
    if (prefix.empty() || prefix == "." || prefix == "..") continue;
    if (::mkdir(prefix.c_str(), kDirMode) != 0 && errno != EEXIST) return errno;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// The roll number of `name` if it is `<base>.<decimal>`.
bool rollNumber(std::string_view name, std::string_view base, int64_t& number) {
  if (name.size() <= base.size() + 1 || name.substr(0, base.size()) != base || name[base.size()] != '.') {
    return false;
  }
  const std::string_view digits = name.substr(base.size() + 1);
  if (digits.size() > kMaxRollDigits) return false;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  number = n;
  return true;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

}  // namespace

RollingFile::RollingFile(std::string path, int64_t maxFileBytes, int maxRolls)
    : path_(std::move(path)),
      dir_(dirOf(path_)),
      base_(baseOf(path_)),
      maxFileBytes_(maxFileBytes),
      maxRolls_(maxRolls) {}

RollingFile::~RollingFile() { Close(); }

void RollingFile::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (fd_ >= 0 && count_ >= maxFileBytes_ && !rollLocked()) return;
  if (fd_ < 0 && !openLocked()) return;
  buffer_.append(line);
  ++bufferedLines_;
  count_ += static_cast<int64_t>(line.size());
  if (buffer_.size() >= kBufferBytes) flushLocked();
}

void RollingFile::Flush() {
  std::lock_guard lock(mu_);
  flushLocked();
}

void RollingFile::Close() {
  std::lock_guard lock(mu_);
  flushLocked();
  closeLocked();
}

bool RollingFile::openLocked() {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  int fd = ::open(path_.c_str(), kFlags, kFileMode);
  if (fd < 0 && errno == ENOENT) {
    if (int err = makeDirs(dir_); err != 0) {
      report("cannot create log directory \"{}\": {}; line lost", dir_, errnoText(err));
      return false;
    }
    fd = ::open(path_.c_str(), kFlags, kFileMode);
  }
  if (fd < 0) {
    report("cannot open log file \"{}\": {}; line lost", path_, errnoText(errno));
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    report("cannot read the size of log file \"{}\": {}; line lost", path_, errnoText(errno));
    ::close(fd);
    return false;
  }
  fd_ = fd;
  count_ = st.st_size;
  return true;
}

bool RollingFile::flushLocked() {
  std::size_t done = 0;
  while (done < buffer_.size() && fd_ >= 0) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      report("cannot write log file \"{}\": {}; {} line(s) lost", path_, errnoText(errno), bufferedLines_);
      // Reopened at the next line, which then starts from the file's real size.
      closeLocked();
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  const bool ok = done == buffer_.size();
  buffer_.clear();
  bufferedLines_ = 0;
  return ok;
}

void RollingFile::closeLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  count_ = 0;
}

bool RollingFile::rollLocked() {
  flushLocked();
  closeLocked();

  DirHandle dir(::opendir(dir_.c_str()));
  if (!dir) {
    report("cannot roll log file \"{}\": listing \"{}\": {}; line lost", path_, dir_, errnoText(errno));
    return false;
  }
  struct Roll {
    int64_t number;
    std::string name;  // as found: "app.log.007" is roll 7
  };
  std::vector<Roll> rolls;
  while (const dirent* entry = ::readdir(dir.get())) {
    int64_t number = 0;
    if (!rollNumber(entry->d_name, base_, number)) continue;
    // Only regular files are rolls; a link or directory of that name is not ours.
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    rolls.push_back(Roll{number, entry->d_name});
  }
  std::sort(rolls.begin(), rolls.end(), [](const Roll& a, const Roll& b) { return a.number < b.number; });

  const int64_t next = rolls.empty() ? 1 : rolls.back().number + 1;
  const std::string target = fmt::format("{}.{}", path_, next);
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    report("cannot roll log file \"{}\" to \"{}\": {}; line lost", path_, target, errnoText(errno));
    return false;
  }
  rolls.push_back(Roll{next, {}});

  const std::size_t keep = maxRolls_ > 0 ? static_cast<std::size_t>(maxRolls_) : 0;
  for (std::size_t i = 0; rolls.size() - i > keep; ++i) {
    const std::string old = dir_ + "/" + rolls[i].name;
    if (::unlink(old.c_str()) != 0 && errno != ENOENT) {
      report("cannot delete old log file \"{}\": {}", old, errnoText(errno));
    }
  }
  return true;
}

}  // namespace fathom::log
