#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/NamedLock.h"
#include "platform/PosixCalls.h"
#include "platform/SystemError.h"

namespace tovrel::platform {
namespace {

std::string LockFolder() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) return run;
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) return tmp;
  return "/tmp";
}

class FileNamedLock final : public NamedLock {
 public:
  explicit FileNamedLock(int fd) : fd_(fd) {}
  ~FileNamedLock() override { ::close(fd_); }

  Status Lock() override {
    if (RetryOnInterrupt([&] { return ::flock(fd_, LOCK_EX); }) != 0) {
      return LastError("cannot take the named lock");
    }
    return Status::Ok();
  }
  Status Unlock() override {
    if (::flock(fd_, LOCK_UN) != 0) return LastError("cannot release the named lock");
    return Status::Ok();
  }

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<NamedLock>> OpenNamedLock(const std::string& name) {
  std::string path = LockFolder() + "/" + name + ".lock";
  int fd = OpenRetrying(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return LastError("cannot open the lock file " + path);
  return std::unique_ptr<NamedLock>(new FileNamedLock(fd));
}

}  // namespace tovrel::platform
