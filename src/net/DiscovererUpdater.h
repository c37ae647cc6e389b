#pragma once

#include <string>

#include "net/ModemRecord.h"

namespace tovrel {

// Told of each modem as soon as its answer has arrived, on the discovery's thread.
class DiscovererUpdater {
 public:
  // `record` is valid during the call only. Must not wait for the thread that cancels the
  // discovery: Cancel waits for a report in progress.
  virtual void OnModemFound(const ModemRecord& record) = 0;
  // The answer from `address` grew past the bound of one answer (or of the whole search) and
  // was dropped: no modem is listed for it. After the search's modems, on the same thread.
  virtual void OnAnswerDropped(const std::string& address) { (void)address; }
  virtual ~DiscovererUpdater() = default;
};

}  // namespace tovrel
