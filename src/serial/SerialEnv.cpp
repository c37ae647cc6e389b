/*
 * Supplies the serial drivers' default clock, a single shared object that passes time reads and
 * sleeps to the platform layer.
 */
#include "serial/SerialEnv.h"

#include "platform/Clock.h"

namespace tovrel {
namespace {

class SystemClock final : public SerialClock {
 public:
  std::uint64_t NowMs() override { return platform::TickMs(); }
  void SleepMs(unsigned ms) override { platform::SleepMs(ms); }
};

}  // namespace

SerialClock& SystemSerialClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace tovrel
