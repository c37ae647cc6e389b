#pragma once

#include "net/ModemRecord.h"

namespace tovrel {

// Told of each modem as soon as its answer has arrived, on the discovery's thread.
class DiscovererUpdater {
 public:
  // `record` is valid during the call only. Must not wait for the thread that cancels the
  // discovery: Cancel waits for a report in progress.
  virtual void OnModemFound(const ModemRecord& record) = 0;
  virtual ~DiscovererUpdater() = default;
};

}  // namespace tovrel
