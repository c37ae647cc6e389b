#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/NamedLock.h"
#include "platform/Paths.h"
#include "platform/PosixCalls.h"
#include "platform/SystemError.h"

namespace tovrel::platform {
namespace {

// The one state of a lock file in this process. flock belongs to an open file description, not
// to a thread, so the threads of this process take turns here first; the thread whose turn it
// is holds the flock of the one descriptor for them all.
struct SharedLock {
  explicit SharedLock(int descriptor) : fd(descriptor) {}
  ~SharedLock() { ::close(fd); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

  const int fd;
  std::mutex mutex;
  std::condition_variable released;
  std::thread::id owner;  // valid while depth > 0
  unsigned depth = 0;     // how many Locks the owner has not yet undone
};

using FileId = std::pair<dev_t, ino_t>;

// The lock files that this process has open, by file identity.
struct Registry {
  std::mutex mutex;
  std::map<FileId, std::weak_ptr<SharedLock>> locks;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

// The shared state of the file open on `fd` (whose identity is `id`); takes `fd` over, closing
// it when the file is already open here.
std::shared_ptr<SharedLock> Share(int fd, FileId id) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  for (auto it = registry.locks.begin(); it != registry.locks.end();) {
    it = it->second.expired() ? registry.locks.erase(it) : std::next(it);
  }
  if (auto it = registry.locks.find(id); it != registry.locks.end()) {
    if (auto existing = it->second.lock()) {
      ::close(fd);
      return existing;
    }
  }
  auto shared = std::make_shared<SharedLock>(fd);
  registry.locks[id] = shared;
  return shared;
}

// How often a bounded wait tries the lock of the other processes again.
constexpr std::chrono::milliseconds kRetryInterval{20};

// "pid 1234 (tovrel-cli)": this process, for the holder note.
std::string OwnNote() {
  std::string name = "unknown program";
  if (auto exe = ExecutablePath(); exe.ok()) name = exe->substr(exe->find_last_of('/') + 1);
  return "pid " + std::to_string(::getpid()) + " (" + name + ")\n";
}

class FileNamedLock final : public NamedLock {
 public:
  FileNamedLock(std::shared_ptr<SharedLock> shared, std::string path)
      : shared_(std::move(shared)), path_(std::move(path)) {}

  Status Lock() override {
    auto held = Take(std::nullopt);
    if (!held.ok()) return held.status();
    return Status::Ok();
  }

  Result<bool> LockWithin(std::chrono::milliseconds limit) override { return Take(limit); }

  std::string HolderNote() const override {
    char buffer[256];
    ssize_t n = RetryOnInterrupt([&] { return ::pread(shared_->fd, buffer, sizeof buffer, 0); });
    if (n <= 0) return std::string();
    std::string note(buffer, static_cast<std::size_t>(n));
    note = note.substr(0, note.find('\n'));
    // Only printable text: the note is shown to the user.
    note.erase(std::remove_if(note.begin(), note.end(),
                              [](char c) {
                                return static_cast<unsigned char>(c) < 0x20 ||
                                       static_cast<unsigned char>(c) >= 0x7f;
                              }),
               note.end());
    return note;
  }

  Status Unlock() override {
    SharedLock& s = *shared_;
    std::lock_guard<std::mutex> guard(s.mutex);
    if (s.depth == 0 || s.owner != std::this_thread::get_id())
      return Status::Error("cannot release the lock " + path_ + ": this thread does not hold it");
    if (--s.depth > 0) return Status::Ok();
    Status status;
    // The note is only a hint: one that stays names a past holder, and no lock depends on it.
    const int emptied = ::ftruncate(s.fd, 0);
    (void)emptied;
    if (::flock(s.fd, LOCK_UN) != 0) status = LastError("cannot release the lock " + path_);
    s.released.notify_one();
    return status;
  }

 private:
  // Waits for the lock, without limit when `limit` is nullopt.
  Result<bool> Take(std::optional<std::chrono::milliseconds> limit) {
    SharedLock& s = *shared_;
    const auto deadline = std::chrono::steady_clock::now() + limit.value_or(kRetryInterval);
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(s.mutex);
    if (s.depth > 0 && s.owner == me) {
      ++s.depth;
      return true;
    }
    auto free = [&] { return s.depth == 0; };
    if (!limit) {
      s.released.wait(guard, free);
    } else if (!s.released.wait_until(guard, deadline, free)) {
      return false;
    }
    s.owner = me;
    s.depth = 1;
    guard.unlock();
    // The other threads wait above while this one waits for the other processes.
    bool granted = false;
    Status error;
    if (!limit) {
      granted = RetryOnInterrupt([&] { return ::flock(s.fd, LOCK_EX); }) == 0;
      if (!granted) error = LastError("cannot take the lock " + path_);
    } else {
      for (;;) {
        if (::flock(s.fd, LOCK_EX | LOCK_NB) == 0) {
          granted = true;
          break;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
          error = LastError("cannot take the lock " + path_);
          break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kRetryInterval, deadline - now));
      }
    }
    if (granted) {
      const std::string note = OwnNote();
      if (::ftruncate(s.fd, 0) == 0) {
        const ssize_t written = ::pwrite(s.fd, note.data(), note.size(), 0);
        (void)written;  // without a note a waiter says "another process"
      }
      return true;
    }
    guard.lock();
    s.depth = 0;
    s.released.notify_one();
    if (!error.ok()) return error;
    return false;
  }

  std::shared_ptr<SharedLock> shared_;
  std::string path_;
};

}  // namespace

std::string NamedLockFile(const std::string& name, const std::string& folder) {
  return folder + "/" + name + ".lock";
}

Result<std::unique_ptr<NamedLock>> OpenNamedLock(const std::string& name,
                                                 const std::string& folder) {
  using Out = Result<std::unique_ptr<NamedLock>>;
  if (name.empty() || name.find('/') != std::string::npos)
    return Out::Error("cannot use \"" + name + "\" as the name of a lock");
  if (folder.empty()) return Out::Error("cannot open the lock " + name + ": no folder given");
  const std::string path = NamedLockFile(name, folder);
  int fd = OpenRetrying(path.c_str(),
                        O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return Out::Error("refusing the lock file " + path + ": a symbolic link");
    return LastError("cannot open the lock file " + path);
  }
  struct stat info {};
  std::string problem;
  if (::fstat(fd, &info) != 0) {
    problem = "cannot examine it";
  } else if (!S_ISREG(info.st_mode)) {
    problem = "not a regular file";
  } else if (info.st_uid != ::geteuid()) {
    problem = "it belongs to another user";
  } else if ((info.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    problem = "others may access it and it cannot be made private";
  }
  if (!problem.empty()) {
    ::close(fd);
    return Out::Error("refusing the lock file " + path + ": " + problem);
  }
  return std::unique_ptr<NamedLock>(
      new FileNamedLock(Share(fd, FileId(info.st_dev, info.st_ino)), path));
}

}  // namespace tovrel::platform
