#include "cli/ModemLock.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/Files.h"
#include "platform/NamedLock.h"
#include "platform/Signals.h"
#include "settings/TarvexFolders.h"

namespace tovrel::cli {
namespace {

// How long a lock may take to be granted before it counts as held by another process.
constexpr std::chrono::milliseconds kGrantWait{300};

// A name the lock and the holder note can use as a file name.
std::string SafeName(const std::string& key) {
  std::string name = "tovrel-update-";
  for (char c : key) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-';
    name += plain ? c : '_';
  }
  return name;
}

std::string HolderNotePath(const std::string& name) {
  auto folder = TarvexStateFolder();
  if (!folder.ok()) return {};
  if (!platform::CreateFolders(*folder).ok()) return {};
  return *folder + "/" + name + ".holder";
}

}  // namespace

struct ModemLock::Held {
  std::unique_ptr<platform::NamedLock> lock;
  std::mutex mutex;
  std::condition_variable granted;
  bool locked = false;
  bool release = false;  // set by the destructor; the thread that took the lock releases it
  std::string notePath;
};

ModemLock::ModemLock(std::shared_ptr<Held> held) : held_(std::move(held)) {}

ModemLock::~ModemLock() {
  if (!held_ || !held_->lock) return;
  std::lock_guard<std::mutex> guard(held_->mutex);
  held_->release = true;
  held_->granted.notify_all();
}

Result<std::unique_ptr<ModemLock>> ModemLock::Acquire(const std::string& key,
                                                      const std::string& shown) {
  const std::string name = SafeName(key);
  auto held = std::make_shared<Held>();
  held->notePath = HolderNotePath(name);
  auto folder = TarvexStateFolder();
  if (!folder.ok() || !platform::CreateFolders(*folder).ok())
    return std::unique_ptr<ModemLock>(new ModemLock(held));
  auto opened = platform::OpenNamedLock(name, *folder);
  if (!opened.ok()) return std::unique_ptr<ModemLock>(new ModemLock(held));
  held->lock = std::move(opened.value());

  // The lock waits without limit; a thread of its own takes it, and a grant that does not come
  // at once means another process holds it. That thread then stays behind, blocked, and the
  // state it shares with it lives until it ends.
  // The lock belongs to the thread that took it, so that thread also gives it back.
  std::thread([held] {
    Status st = held->lock->Lock();
    std::unique_lock<std::mutex> guard(held->mutex);
    held->locked = st.ok();
    held->granted.notify_all();
    if (!held->locked) return;
    held->granted.wait(guard, [&] { return held->release; });
    (void)held->lock->Unlock();  // the system releases it at exit in any case
  }).detach();
  bool locked;
  {
    std::unique_lock<std::mutex> guard(held->mutex);
    locked = held->granted.wait_for(guard, kGrantWait, [&] { return held->locked; });
  }
  if (locked) {
    if (!held->notePath.empty()) {
      // The note only names the holder to a second run, which says "another process" without.
      (void)platform::ReplaceFileAtomically(
          held->notePath, fmt::format("{}\ntovrel-cli\n", platform::CurrentProcessId()));
    }
    return std::unique_ptr<ModemLock>(new ModemLock(held));
  }
  std::string holder = "another process";
  if (!held->notePath.empty()) {
    auto note = platform::ReadWholeFile(held->notePath);
    if (note.ok() && note.value()) {
      const std::string text = *note.value();
      auto end = text.find('\n');
      std::string pid = text.substr(0, end);
      if (!pid.empty()) holder = "tovrel-cli, pid " + pid;
    }
  }
  return Status::Error("another update of " + shown + " runs on this machine (" + holder +
                       "); wait for it to end, or stop it");
}

}  // namespace tovrel::cli
