#include "gui/GuiDiscovery.h"

namespace tovrel::gui {
namespace {

class WorkerDiscovery final : public EthernetDiscovery, private AddressListControl {
 public:
  WorkerDiscovery(DiscoveredModemList& list, const DiscoveryTarget& target)
      : list_(list), worker_(target) {
    worker_.SetListControl(this);
  }
  // The worker's destructor cancels the search and waits for its thread.
  ~WorkerDiscovery() override = default;

  void Start() override { worker_.Start(); }
  bool Running() const override { return worker_.IsRunning(); }
  void Stop() override { worker_.Stop(0); }

 private:
  // AddressListControl, on the worker's thread. The page's list enables itself and selects
  // its first line as each line arrives, so only the lines are passed on.
  void Enable() override {}
  void AddItem(const std::string& line) override { list_.AddModemLine(line); }
  bool HasSelection() override { return true; }
  void SelectFirst() override {}

  DiscoveredModemList& list_;
  DiscoverEthWorker worker_;
};

}  // namespace

EthernetDiscoveryFactory MakeEthernetDiscovery(DiscoveryTarget target) {
  return [target](DiscoveredModemList& list) -> std::unique_ptr<EthernetDiscovery> {
    return std::make_unique<WorkerDiscovery>(list, target);
  };
}

}  // namespace tovrel::gui
