#pragma once
// One update per modem on this machine: a named lock per modem (its address and port, or its
// serial device), held for the whole run, and a note of who holds it so that a second run can
// say so at once instead of both stalling.

#include <memory>
#include <string>

#include "platform/Status.h"

namespace tovrel::cli {

class ModemLock {
 public:
  // Releases the lock.
  ~ModemLock();
  ModemLock(const ModemLock&) = delete;
  ModemLock& operator=(const ModemLock&) = delete;

  // Takes the lock of `key` ("ip-10.1.2.3-17336", "serial-/dev/ttyUSB0"; any text) for
  // `shown` ("10.1.2.3:17336"). When another process holds it, fails at once with a message
  // that names it: "another update of 10.1.2.3:17336 runs on this machine (tovrel-cli, pid
  // 1234)". When no lock can be made at all the run goes on unguarded (an empty lock).
  static Result<std::unique_ptr<ModemLock>> Acquire(const std::string& key,
                                                    const std::string& shown);

 private:
  struct Held;
  explicit ModemLock(std::shared_ptr<Held> held);
  std::shared_ptr<Held> held_;
};

}  // namespace tovrel::cli
