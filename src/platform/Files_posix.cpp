#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/Files.h"
#include "platform/PosixCalls.h"
#include "platform/SystemError.h"

namespace tovrel::platform {
namespace {

// Closes a descriptor on scope exit.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the result.
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::string FolderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Status WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError("cannot write " + path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status::Ok();
}

// The file that a write to `path` should replace: the target when `path` is a symbolic link.
std::string ReplacementTarget(const std::string& path) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return path;  // a dangling link: the rename replaces the link itself
  std::string target = resolved;
  std::free(resolved);
  return target;
}

// Temporary files of a replacement of `name` are ".<name>." followed by the six letters and
// digits that mkostemp puts in place of "XXXXXX".
constexpr std::size_t kTemporarySuffixLength = 6;

std::string TemporaryPrefix(const std::string& name) { return "." + name + "."; }

bool IsTemporaryName(const std::string& entry, const std::string& prefix) {
  if (entry.size() != prefix.size() + kTemporarySuffixLength || entry.rfind(prefix, 0) != 0)
    return false;
  for (std::size_t i = prefix.size(); i < entry.size(); ++i) {
    char c = entry[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// A writer holds an exclusive flock on its temporary file from its creation until after the
// rename, so a temporary file that can be locked belongs to a writer that died (or gave up):
// it is removed. Anything that is not a regular file of this user is left alone.
void RemoveLeftoverTemporaryFiles(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (IsTemporaryName(entry->d_name, prefix)) names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
  }
  for (const auto& name : names) {
    const std::string path = folder + "/" + name;
    Fd fd(OpenRetrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::geteuid()) {
      continue;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a writer is at work
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == info.st_dev &&
        now.st_ino == info.st_ino) {
      ::unlink(path.c_str());
    }
  }
}

// Creates and locks a fresh temporary file for a replacement in `folder`; its path goes to
// `temp`. A file removed as a leftover between its creation and the lock is made again.
Result<int> CreateLockedTemporaryFile(const std::string& folder, const std::string& prefix,
                                      std::string& temp) {
  constexpr int kAttempts = 5;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string pattern = folder + "/" + prefix + std::string(kTemporarySuffixLength, 'X');
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return LastError("cannot create a temporary file in " + folder);
    struct stat info {};
    if (RetryOnInterrupt([&] { return ::flock(fd, LOCK_EX); }) != 0 || ::fstat(fd, &info) != 0) {
      Status error = LastError("cannot lock a temporary file in " + folder);
      ::unlink(name.data());
      ::close(fd);
      return error;
    }
    if (info.st_nlink > 0) {
      temp.assign(name.data());
      return fd;
    }
    ::close(fd);
  }
  return Result<int>::Error("cannot keep a temporary file in " + folder +
                            ": other writers remove them");
}

}  // namespace

Status CreateFolders(const std::string& path, unsigned mode) {
  if (path.empty()) return Status::Error("cannot create a folder with an empty name");
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (part.empty() || part.back() == '/') continue;
    if (::mkdir(part.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    int err = errno;
    struct stat info {};
    if (::stat(part.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    errno = err == EEXIST ? ENOTDIR : err;
    return LastError("cannot create the folder " + part);
  }
  return Status::Ok();
}

bool IsFolderWritable(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  return ::access(path.c_str(), W_OK | X_OK) == 0;
}

Result<std::optional<std::string>> ReadWholeFile(const std::string& path, std::size_t maxBytes) {
  using Out = Result<std::optional<std::string>>;
  Fd fd(OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Out(std::optional<std::string>());
    return LastError("cannot read " + path);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return LastError("cannot read " + path);
  if (!S_ISREG(info.st_mode)) return Out::Error("cannot read " + path + ": not a regular file");
  const auto tooLarge = [&] {
    return Out::Error("cannot read " + path + ": it is larger than " + std::to_string(maxBytes) +
                      " bytes");
  };
  if (static_cast<std::uint64_t>(info.st_size) > maxBytes) return tooLarge();
  std::string contents;
  contents.reserve(static_cast<std::size_t>(info.st_size));
  std::vector<char> buffer(65536);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError("cannot read " + path);
    }
    if (n == 0) break;
    contents.append(buffer.data(), static_cast<std::size_t>(n));
    if (contents.size() > maxBytes) return tooLarge();  // it grew while it was read
  }
  return Out(std::optional<std::string>(std::move(contents)));
}

Status ReplaceFileAtomically(const std::string& path, std::string_view contents,
                             unsigned newFileMode) {
  const std::string target = ReplacementTarget(path);
  const std::string folder = FolderOf(target);
  mode_t mode = static_cast<mode_t>(newFileMode & 07777u);
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0) mode = old.st_mode & 07777;

  const std::string prefix = TemporaryPrefix(NameOf(target));
  RemoveLeftoverTemporaryFiles(folder, prefix);
  std::string temp;
  auto created = CreateLockedTemporaryFile(folder, prefix, temp);
  if (!created.ok()) return created.status();
  // Stays open, and locked, until the rename is done: see RemoveLeftoverTemporaryFiles.
  Fd fd(*created);

  auto fail = [&](Status status) {
    ::unlink(temp.c_str());
    return status;
  };
  if (Status s = WriteAll(fd.get(), contents, temp); !s) return fail(s);
  if (::fchmod(fd.get(), mode) != 0)
    return fail(LastError("cannot set the permissions of " + temp));
  if (::fsync(fd.get()) != 0) return fail(LastError("cannot flush " + temp));
  if (::rename(temp.c_str(), target.c_str()) != 0)
    return fail(LastError("cannot replace " + target));
  // The contents are on disk (fsync above); closing can no longer lose them.
  fd.Close();

  // Makes the rename itself durable; a failure here leaves a complete file either way.
  Fd dir(OpenRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return Status::Ok();
}

bool CanOpenForReading(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  return fd.get() >= 0;
}

std::string NotRegularFileOrTerminal(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};  // nothing there, or it cannot be asked
  if (S_ISREG(info.st_mode)) return {};
  if (S_ISDIR(info.st_mode)) return "a folder";
  if (S_ISFIFO(info.st_mode)) return "a FIFO";
  if (S_ISSOCK(info.st_mode)) return "a socket";
  if (S_ISCHR(info.st_mode)) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() >= 0 && ::isatty(fd.get()) == 1) return {};
  }
  return "a device that is not a terminal";
}

std::optional<std::int64_t> FileModifiedTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtime);
}

}  // namespace tovrel::platform
