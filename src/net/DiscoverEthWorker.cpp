#include "net/DiscoverEthWorker.h"

namespace tovrel {
namespace {

// How long the destructor waits before it says nothing more and just waits on.
constexpr unsigned kStopWaitMs = 5000;

}  // namespace

DiscoverEthWorker::DiscoverEthWorker(DiscoveryTarget target) : target_(std::move(target)) {}

DiscoverEthWorker::~DiscoverEthWorker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    if (discoverer_ != nullptr) discoverer_->Cancel();
  }
  // The thread uses this object until it ends, so it is never left running behind it.
  if (Wait(kStopWaitMs) != 0) Wait(kInfinite);
}

void DiscoverEthWorker::Run() {
  Discoverer discoverer(this, target_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    discoverer_ = &discoverer;
  }
  // Failures of the socket or the broadcast leave the list as it is.
  discoverer.DiscoverNotify();
  std::lock_guard<std::mutex> lock(mutex_);
  discoverer_ = nullptr;
}

void DiscoverEthWorker::OnModemFound(const ModemRecord& record) {
  if (list_ == nullptr) return;
  list_->Enable();
  list_->AddItem(AddressListLine(record));
  if (!list_->HasSelection()) list_->SelectFirst();
}

}  // namespace tovrel
