#include <fcntl.h>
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

Result<std::optional<std::string>> ReadWholeFile(const std::string& path) {
  using Out = Result<std::optional<std::string>>;
  Fd fd(OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Out(std::optional<std::string>());
    return LastError("cannot read " + path);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return LastError("cannot read " + path);
  if (!S_ISREG(info.st_mode)) return Out::Error("cannot read " + path + ": not a regular file");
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

  std::string temp = folder + "/." + NameOf(target) + ".XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) return LastError("cannot create a temporary file in " + folder);
  temp.assign(name.data());

  auto fail = [&](Status status) {
    ::unlink(temp.c_str());
    return status;
  };
  if (Status s = WriteAll(fd.get(), contents, temp); !s) return fail(s);
  if (::fchmod(fd.get(), mode) != 0)
    return fail(LastError("cannot set the permissions of " + temp));
  if (::fsync(fd.get()) != 0) return fail(LastError("cannot flush " + temp));
  if (fd.Close() != 0) return fail(LastError("cannot write " + temp));
  if (::rename(temp.c_str(), target.c_str()) != 0)
    return fail(LastError("cannot replace " + target));

  // Makes the rename itself durable; a failure here leaves a complete file either way.
  Fd dir(OpenRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return Status::Ok();
}

}  // namespace tovrel::platform
