#pragma once
// The seam between the Configuration page and the discovery of modems on the local network.
// The discovery library implements EthernetDiscovery on its worker (DiscoverEthWorker); the
// page hands it the list to fill. Tests implement it with a fake that reports lines on demand.

#include <functional>
#include <memory>
#include <string>

namespace tovrel {

// The Configuration page's list of modems found (control 1040), as the discovery sees it.
class DiscoveredModemList {
 public:
  virtual ~DiscoveredModemList() = default;
  // One modem found, as its list line (the address, then " - " and its name, then its status in
  // parentheses, as the discovery formats it). Any thread, usually the discovery's worker;
  // never waits for the user-interface thread. The list enables itself, adds the line and
  // selects the first line when none is selected.
  virtual void AddModemLine(const std::string& line) = 0;
};

// One search for modems. Created by the page for each search; destroyed by the page when a new
// search replaces it or the page goes.
class EthernetDiscovery {
 public:
  // Stops the search and waits for its worker to end; no AddModemLine comes after.
  virtual ~EthernetDiscovery() = default;
  // Starts the search on a worker of its own. User-interface thread.
  virtual void Start() = 0;
  // Whether the search still runs. Any thread.
  virtual bool Running() const = 0;
  // Asks the search to end soon; it returns at once. User-interface thread.
  virtual void Stop() = 0;
};

// Makes a search that fills `list`; `list` outlives the search.
using EthernetDiscoveryFactory =
    std::function<std::unique_ptr<EthernetDiscovery>(DiscoveredModemList& list)>;

}  // namespace tovrel
