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
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logging/log.hpp"

namespace fathom::log {
namespace {

// Bytes gathered before they are handed to the file even without a Flush.
constexpr std::size_t kBufferBytes = 64 * 1024;
// Missing log directories: owner-writable only. A root daemon's log directory that
// others can write lets them plant files or links where the daemon writes.
constexpr mode_t kDirMode = 0755;
// The file itself: the owner writes, the group (an agent collecting the log) reads. Set
// with fchmod after creation, so the file-creation mask cannot widen or narrow it.
constexpr mode_t kFileMode = 0640;
// Roll names passed over because something else holds them, before a roll gives up.
constexpr int kMaxRollAttempts = 64;
// A roll that failed is tried again after as many bytes as the wait before it, twice
// that after the next failure, and so on up to this many limits' worth: a directory
// that stays unwritable costs a few tries and notices, and one mended is used soon.
constexpr int64_t kMaxRollWaitLimits = 64;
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

// What a file of type `mode` is, for messages about something in the wrong place.
const char* kindOf(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "something other than a regular file";
}

// What this process created for its logs, by device and inode: only these are handed
// over to the user the process runs as after start-up (HandOverLog), never a file or
// directory an operator made. Guarded by madeMu.
struct Made {
  dev_t dev;
  ino_t ino;
};
std::mutex madeMu;
std::vector<Made>& made() {
  static auto* list = new std::vector<Made>;  // never destroyed: loggers close during exit
  return *list;
}

void rememberMade(const struct stat& st) {
  std::lock_guard lock(madeMu);
  made().push_back(Made{st.st_dev, st.st_ino});
}

bool madeHere(const struct stat& st) {
  std::lock_guard lock(madeMu);
  return std::any_of(made().begin(), made().end(),
                     [&](const Made& m) { return m.dev == st.st_dev && m.ino == st.st_ino; });
}

// Creates `dir` and its missing parents. Returns 0 or the errno of the failing step.
// `dir` itself, when made here, is remembered.
int makeDirs(const std::string& dir) {
  std::string prefix;
  std::size_t pos = 0;
  bool madeLast = false;
  while (pos <= dir.size()) {
    std::size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    prefix = dir.substr(0, next);
    pos = next + 1;
    if (prefix.empty() || prefix == "." || prefix == "..") continue;
    madeLast = ::mkdir(prefix.c_str(), kDirMode) == 0;
    if (!madeLast && errno != EEXIST) return errno;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (madeLast) rememberMade(st);
  return 0;
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// `dir` is a symbolic link: opens the directory it leads to when root owns the link
// and neither the directory's group nor others may write it. A link of anyone else's
// could steer a root process's files anywhere; a directory others can write lets them
// plant files and links where the log goes. The link is read once and checked again
// after the open: a link cannot be changed, only replaced, and a replaced one has
// another inode.
int openThroughLink(const std::string& dir, const struct stat& link, std::string& opened, fathom::Error& why) {
  if (link.st_uid != 0) {
    why = Errorf("cannot open log directory \"{}\": it is a symbolic link owned by uid {} (only a link root owns "
                 "is followed)",
                 dir, link.st_uid);
    return -1;
  }
  char target[4096];
  const ssize_t n = ::readlink(dir.c_str(), target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) {
    why = Errorf("cannot open log directory \"{}\": reading the symbolic link: {}", dir,
                 errnoText(n < 0 ? errno : ENAMETOOLONG));
    return -1;
  }
  std::string to(target, static_cast<std::size_t>(n));
  if (to[0] != '/') to = dirOf(dir) + "/" + to;
  const int fd = ::open(to.c_str(), kDirFlags);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    why = (err == ELOOP || err == ENOTDIR) && ::lstat(to.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)
              ? Errorf("cannot open log directory \"{}\": it is a symbolic link to \"{}\", which is {}", dir, to,
                       kindOf(st.st_mode))
              : Errorf("cannot open log directory \"{}\": it is a symbolic link to \"{}\": {}", dir, to,
                       errnoText(err));
    return -1;
  }
  struct stat st {};
  struct stat again {};
  if (::fstat(fd, &st) != 0) {
    why = Errorf("cannot open log directory \"{}\" (a link to \"{}\"): {}", dir, to, errnoText(errno));
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = Errorf("cannot open log directory \"{}\": it is a symbolic link to \"{}\", which {} may write (mode "
                 "{:04o}); only a directory no group and no other user may write is reached through a link",
                 dir, to, (st.st_mode & S_IWOTH) != 0 ? "every user" : "its group", st.st_mode & 07777);
  } else if (::lstat(dir.c_str(), &again) != 0 || again.st_dev != link.st_dev || again.st_ino != link.st_ino) {
    why = Errorf("cannot open log directory \"{}\": the symbolic link was replaced while it was followed", dir);
  }
  if (why) {
    ::close(fd);
    return -1;
  }
  opened = std::move(to);
  return fd;
}

// Opens the log's directory `dir` (creating it and its parents when missing and
// `create`); `opened` is then the directory's own path (where a link led). -1 and the
// reason on failure. Links higher up the path are followed (/var/log may well be one).
int openLogDir(const std::string& dir, bool create, std::string& opened, fathom::Error& why) {
  int fd = ::open(dir.c_str(), kDirFlags);
  if (fd < 0 && errno == ENOENT && create) {
    if (int err = makeDirs(dir); err != 0) {
      why = Errorf("cannot create log directory \"{}\": {}", dir, errnoText(err));
      return -1;
    }
    fd = ::open(dir.c_str(), kDirFlags);
  }
  if (fd >= 0) {
    opened = dir;
    return fd;
  }
  const int err = errno;
  struct stat st {};
  if ((err == ELOOP || err == ENOTDIR) && ::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (S_ISLNK(st.st_mode)) return openThroughLink(dir, st, opened, why);
    why = Errorf("cannot open log directory \"{}\": it is {}", dir, kindOf(st.st_mode));
    return -1;
  }
  why = Errorf("cannot open log directory \"{}\": {}", dir, errnoText(err));
  return -1;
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
  if (fd_ >= 0 && count_ >= rollAt_) rollLocked();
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

fathom::Error RollingFile::Open() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) return {};
  return tryOpenLocked();
}

fathom::Error RollingFile::tryOpenLocked() {
  // The directory: a link as its last component is refused (O_NOFOLLOW), so the log
  // cannot be steered elsewhere by replacing the directory with a link, unless root
  // made the link (see openThroughLink). Once opened, the directory is reopened by the
  // path it was found at, without reading a link again.
  fathom::Error dirWhy;
  std::string opened;
  const int dirFd = openLogDir(openDir_.empty() ? dir_ : openDir_, true, opened, dirWhy);
  if (dirFd < 0) return dirWhy;
  openDir_ = std::move(opened);

  // The file: never through a link, never waiting (O_NONBLOCK: a FIFO without a reader
  // fails at once instead of holding the logging thread in open). Created with
  // O_EXCL, so that only a file made here gets its mode set.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = -1;
  bool created = false;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = ::openat(dirFd, base_.c_str(), kFlags | O_CREAT | O_EXCL, kFileMode);
    if (fd >= 0) {
      created = true;
      break;
    }
    if (errno != EEXIST) break;
    fd = ::openat(dirFd, base_.c_str(), kFlags);
    // Deleted between the two calls: create it again.
    if (fd < 0 && errno != ENOENT) break;
  }
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    fathom::Error why = ::fstatat(dirFd, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)
                    ? Errorf("cannot open log file \"{}\": it is {}", path_, kindOf(st.st_mode))
                    : Errorf("cannot open log file \"{}\": {}", path_, errnoText(err));
    ::close(dirFd);
    return why;
  }
  struct stat st {};
  fathom::Error why;
  if (::fstat(fd, &st) != 0) {
    why = Errorf("cannot read the size of log file \"{}\": {}", path_, errnoText(errno));
  } else if (!S_ISREG(st.st_mode)) {
    // A FIFO with a reader, a device: opened, but no place for a size-rolled log.
    why = Errorf("cannot open log file \"{}\": it is {}", path_, kindOf(st.st_mode));
  } else if (created && ::fchmod(fd, kFileMode) != 0) {
    why = Errorf("cannot set the mode of log file \"{}\": {}", path_, errnoText(errno));
  } else if (created) {
    rememberMade(st);
  }
  if (why) {
    ::close(fd);
    ::close(dirFd);
    return why;
  }
  fd_ = fd;
  dirFd_ = dirFd;
  count_ = st.st_size;
  rollAt_ = maxFileBytes_;
  return {};
}

bool RollingFile::openLocked() {
  if (fathom::Error why = tryOpenLocked()) {
    report("{}; line lost", why);
    return false;
  }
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
  if (dirFd_ >= 0) ::close(dirFd_);
  fd_ = -1;
  dirFd_ = -1;
  count_ = 0;
}

void RollingFile::rollLocked() {
  // The file is renamed while it is still open, and closed only once that worked: a
  // roll that cannot be made (a directory the daemon may no longer write once it runs
  // unprivileged, say) loses no line. The lines go on into the file, which grows past
  // the limit, and the roll is tried again after rollWait_ more bytes, a wait that
  // doubles with each failure.
  if (!flushLocked() || fd_ < 0) return;  // a failed write closed the file: the next line reopens it
  const int dirFd = dirFd_;
  const auto putOff = [&] {
    rollAt_ = count_ + rollWait_;
    rollWait_ = std::min(2 * rollWait_, kMaxRollWaitLimits * maxFileBytes_);
  };

  const int listFd = ::dup(dirFd);
  DirHandle dir(listFd >= 0 ? ::fdopendir(listFd) : nullptr);
  if (!dir) {
    report("cannot roll log file \"{}\": listing \"{}\": {}; writing on to it", path_, dir_, errnoText(errno));
    if (listFd >= 0) ::close(listFd);
    putOff();
    return;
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
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    rolls.push_back(Roll{number, entry->d_name});
  }
  dir.reset();
  std::sort(rolls.begin(), rolls.end(), [](const Roll& a, const Roll& b) { return a.number < b.number; });

  // The next number, or the first one after it that nothing holds: renameat2 with
  // RENAME_NOREPLACE never puts the file in place of something else, and a name held
  // by a directory, a link or a FIFO (or a file that appeared since the listing) is
  // passed over rather than ending the rolling for good.
  int64_t next = rolls.empty() ? 1 : rolls.back().number + 1;
  for (int attempt = 0;; ++attempt, ++next) {
    const std::string target = fmt::format("{}.{}", base_, next);
    if (::renameat2(dirFd, base_.c_str(), dirFd, target.c_str(), RENAME_NOREPLACE) == 0) break;
    const int err = errno;
    if (err == EEXIST && attempt + 1 < kMaxRollAttempts) {
      struct stat st {};
      if (::fstatat(dirFd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        // A file that appeared since the listing: a roll like the others.
        rolls.push_back(Roll{next, target});
      } else {
        report("log roll name \"{}/{}\" is taken by {}; rolling to the next number", dir_, target,
               kindOf(st.st_mode));
      }
      continue;
    }
    report("cannot roll log file \"{}\" to \"{}/{}\": {}; writing on to it", path_, dir_, target,
           errnoText(err));
    putOff();
    return;
  }
  rolls.push_back(Roll{next, {}});

  const std::size_t keep = maxRolls_ > 0 ? static_cast<std::size_t>(maxRolls_) : 0;
  for (std::size_t i = 0; rolls.size() - i > keep; ++i) {
    if (::unlinkat(dirFd, rolls[i].name.c_str(), 0) != 0 && errno != ENOENT) {
      report("cannot delete old log file \"{}/{}\": {}", dir_, rolls[i].name, errnoText(errno));
    }
  }
  // The next line opens a new file under the name.
  closeLocked();
  rollWait_ = maxFileBytes_;
}

void HandOverLog(const std::string& path, uid_t uid, gid_t gid) {
  fathom::Error why;
  std::string opened;
  const int dirFd = openLogDir(dirOf(path), false, opened, why);
  if (dirFd < 0) return;  // the logger says why at its next line
  struct stat st {};
  if (::fstat(dirFd, &st) == 0 && madeHere(st) && ::fchown(dirFd, uid, gid) != 0) {
    Warn("Cannot give log directory {} to uid {}: {}", quoted(opened), uid, errnoText(errno));
  }
  const int fd = ::openat(dirFd, baseOf(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && madeHere(st) && ::fchown(fd, uid, gid) != 0) {
      Warn("Cannot give log file {} to uid {}: {}", quoted(path), uid, errnoText(errno));
    }
    ::close(fd);
  }
  ::close(dirFd);
}

}  // namespace fathom::log
