#pragma once
// The search behind the Ethernet interface's address list: one discovery on a thread of its
// own, one line in the list per modem as soon as it answers.

#include <mutex>
#include <string>

#include "net/Discoverer.h"
#include "net/DiscovererUpdater.h"
#include "threads/ActiveObj.h"

namespace tovrel {

// The list of discovered modems on the Configuration page. Called on the worker's thread; an
// implementation hands the calls to the control's own thread.
class AddressListControl {
 public:
  virtual ~AddressListControl() = default;
  virtual void Enable() = 0;
  virtual void AddItem(const std::string& line) = 0;
  virtual bool HasSelection() = 0;
  virtual void SelectFirst() = 0;
};

class DiscoverEthWorker : public ActiveObj, public DiscovererUpdater {
 public:
  explicit DiscoverEthWorker(DiscoveryTarget target = {});
  // Cancels a running search and waits for the thread (the cancel ends it within about
  // 1000 ms); no line is added once this has begun.
  ~DiscoverEthWorker() override;

  // The list to fill; not owned; set before Start.
  void SetListControl(AddressListControl* list) { list_ = list; }

  // Adds AddressListLine(record), enabling the list, and selects the first line when none is.
  void OnModemFound(const ModemRecord& record) override;

 protected:
  // One search per Start.
  void Run() override;

 private:
  const DiscoveryTarget target_;
  AddressListControl* list_ = nullptr;
  std::mutex mutex_;  // guards discoverer_ and stopping_
  Discoverer* discoverer_ = nullptr;
  bool stopping_ = false;
};

}  // namespace tovrel
