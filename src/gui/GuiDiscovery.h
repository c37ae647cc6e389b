#pragma once
// The Configuration page's search for modems on the local network, on DiscoverEthWorker: each
// modem that answers goes to the page's list from the worker's thread; the page posts it on to
// the user-interface thread.

#include <memory>

#include "net/DiscoverEthWorker.h"
#include "wizard/EthernetDiscovery.h"

namespace tovrel::gui {

// A factory for the page's services: searches towards `target`.
EthernetDiscoveryFactory MakeEthernetDiscovery(DiscoveryTarget target);

}  // namespace tovrel::gui
