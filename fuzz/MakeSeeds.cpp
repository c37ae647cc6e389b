// tovrel-fuzz-seeds FOLDER: writes seed inputs for the protocol fuzz targets into
// FOLDER/<target>/, recorded from whole updates against the simulated modem's own models (the
// over-the-air engine, the boot loader and the module loader): what the modem said, burst by
// burst, at the points where the program waited for it. Replayed by the fuzz targets, each
// seed runs the same update; the fuzzer mutates from there.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "FakeSerialLine.h"
#include "FuzzInput.h"
#include "OtaScenario.h"
#include "ScriptedSerialPeer.h"
#include "SerialScenarios.h"
#include "sim/OtaModem.h"
#include "sim/SerialModemModel.h"

using tovrel::fuzz::AppendBurst;
using tovrel::fuzz::Bytes;

namespace {

// A socket whose peer is the simulator's over-the-air engine; what it receives is recorded.
class ModelSocket : public tovrel::fuzz::ClockedSocket {
 public:
  explicit ModelSocket(Bytes& recording) : modem_(tovrel::sim::OtaModemConfig{}), out_(recording) {}

  void Close() override {}
  int Send(const std::uint8_t* bytes, int length) override {
    for (auto& reply : modem_.Receive({bytes, static_cast<std::size_t>(length)}, now_)) {
      queue_.push_back(std::move(reply));
    }
    return length;
  }
  int ReceiveWait(std::uint8_t* buffer, int capacity, std::uint32_t ms) override {
    if (queue_.empty()) {
      const auto timer = modem_.NextTimerMs();
      if (timer && *timer <= now_ + ms) {
        now_ = std::max(now_, *timer);
        for (auto& reply : modem_.OnTimer(now_)) queue_.push_back(std::move(reply));
      }
    }
    if (queue_.empty()) {
      out_.push_back(0);  // silence for this wait
      out_.push_back(0);
      now_ += ms == tovrel::kWaitForever ? 1000 : ms;
      return -1;
    }
    Bytes reply = std::move(queue_.front());
    queue_.erase(queue_.begin());
    AppendBurst(out_, reply);
    const auto n = std::min<std::size_t>(reply.size(), static_cast<std::size_t>(capacity));
    std::copy_n(reply.begin(), n, buffer);
    return static_cast<int>(n);
  }
  int Receive(std::uint8_t* buffer, int capacity) override {
    return ReceiveWait(buffer, capacity, tovrel::kWaitForever);
  }
  bool GetLocalAddress(std::string&, std::uint16_t&) override { return false; }
  bool IsOpen() const override { return true; }
  bool IsConnected() const override { return true; }
  std::uint64_t Now() const override { return now_; }

 private:
  tovrel::sim::OtaModem modem_;
  Bytes& out_;
  std::vector<Bytes> queue_;
  std::uint64_t now_ = 1000;
};

// A serial peer that is the simulator's modem on a virtual clock; the bursts it hands out are
// recorded. A wait with nothing from the modem is recorded as an empty burst; after a few of
// them in a row the line breaks, which ends the update.
class ModelPeer : public tovrel::fuzz::SerialPeer {
 public:
  ModelPeer(Bytes& recording, bool moduleLoader) : model_(Config(), {}), out_(recording) {
    model_.Start(now_);
    if (moduleLoader) model_.brisken().Start(now_);
  }
  void Written(const std::uint8_t* bytes, std::size_t length) override {
    model_.Receive(bytes, length, now_, outbox_);
    now_ += 1;
  }
  std::optional<Bytes> NextBurst(int timeoutMs) override {
    model_.Poll(now_, outbox_);
    if (outbox_.empty()) {
      const auto deadline = model_.NextDeadlineMs();
      const std::uint64_t limit =
          now_ + static_cast<std::uint64_t>(timeoutMs < 0 ? 60000 : timeoutMs);
      if (deadline && *deadline <= limit) {
        now_ = std::max(now_, *deadline);
        model_.Poll(now_, outbox_);
      }
    }
    if (outbox_.empty()) {
      if (++silences_ > 3) return std::nullopt;
      now_ += static_cast<std::uint64_t>(timeoutMs < 0 ? 1000 : timeoutMs);
      out_.push_back(0);
      return Bytes{};
    }
    silences_ = 0;
    Bytes burst = std::move(outbox_);
    outbox_.clear();
    AppendBurst(out_, burst);
    return burst;
  }
  void Purged() override { outbox_.clear(); }

  const tovrel::sim::SerialModemModel& model() const { return model_; }

 private:
  static tovrel::sim::SerialModemConfig Config() {
    tovrel::sim::SerialModemConfig config;
    config.announceAfterReset = true;
    return config;
  }
  tovrel::sim::SerialModemModel model_;
  Bytes& out_;
  tovrel::sim::LineOutput outbox_;
  std::uint64_t now_ = 1000;
  int silences_ = 0;
};

// Runs `scenario` with the serial line saying what `seed` (after its configuration byte) says.
bool Replay(const Bytes& seed, const std::function<bool()>& scenario) {
  tovrel::fuzz::FuzzInput input(seed.data() + 1, seed.size() - 1);
  tovrel::fuzz::ScriptedSerialPeer peer(input);
  tovrel::fuzz::SetSerialPeer(&peer);
  const bool ok = scenario();
  tovrel::fuzz::SetSerialPeer(nullptr);
  return ok;
}

bool Write(const std::filesystem::path& file, const Bytes& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  int failures = 0;
  // `replay` runs the scenario on the recorded seed through the fuzz target's own fakes.
  const auto report = [&](const std::string& name, bool ok, const Bytes& seed,
                          const std::filesystem::path& file, const std::function<bool()>& replay) {
    if (!Write(file, seed)) {
      std::fprintf(stderr, "cannot write %s\n", file.string().c_str());
      ++failures;
      return;
    }
    const bool replayed = replay() == ok;
    std::printf("%-40s %6zu bytes, the update %s, %s\n", name.c_str(), seed.size(),
                ok ? "succeeded" : "FAILED", replayed ? "replays" : "DOES NOT REPLAY");
    if (!ok || !replayed) ++failures;
  };

  for (const std::uint8_t config :
       std::initializer_list<std::uint8_t>{0x00, 0x01, 0x02, 0x04, 0x0A, 0x12}) {
    Bytes seed = {config};
    const bool ok = tovrel::fuzz::RunOtaScenario(config, std::make_unique<ModelSocket>(seed));
    char name[32];
    std::snprintf(name, sizeof name, "update-%02x", config);
    report("ota_replies/" + std::string(name), ok, seed, folder / "ota_replies" / name, [&] {
      tovrel::fuzz::FuzzInput input(seed.data() + 1, seed.size() - 1);
      return tovrel::fuzz::RunOtaScenario(config,
                                          std::make_unique<tovrel::fuzz::ScriptedSocket>(input));
    });
  }
  for (const std::uint8_t config :
       std::initializer_list<std::uint8_t>{0x00, 0x01, 0x02, 0x04, 0x06, 0x08, 0x1B}) {
    Bytes seed = {config};
    ModelPeer peer(seed, false);
    tovrel::fuzz::SetSerialPeer(&peer);
    tovrel::UpdateLog log;
    std::string text;
    log.SetTee([&text](std::string_view t) { text += t; });
    const bool ok = tovrel::fuzz::RunBootLoaderScenario(config, log);
    tovrel::fuzz::SetSerialPeer(nullptr);
    if (!ok)
      std::fprintf(stderr, "%s\nthe modem's last violation: %s\n", text.c_str(),
                   peer.model().lastViolation().c_str());
    char name[32];
    std::snprintf(name, sizeof name, "update-%02x", config);
    report("boot_loader_replies/" + std::string(name), ok, seed,
           folder / "boot_loader_replies" / name, [&] {
             return Replay(seed, [&] { return tovrel::fuzz::RunBootLoaderScenario(config, log); });
           });
  }
  for (const std::uint8_t config : std::initializer_list<std::uint8_t>{0x01, 0x02, 0x08, 0x03}) {
    Bytes seed = {config};
    ModelPeer peer(seed, true);
    tovrel::fuzz::SetSerialPeer(&peer);
    tovrel::UpdateLog log;
    const bool ok = tovrel::fuzz::RunModuleLoaderScenario(config, log);
    tovrel::fuzz::SetSerialPeer(nullptr);
    char name[32];
    std::snprintf(name, sizeof name, "stage-%02x", config);
    report("module_loader_replies/" + std::string(name), ok, seed,
           folder / "module_loader_replies" / name, [&] {
             return Replay(seed,
                           [&] { return tovrel::fuzz::RunModuleLoaderScenario(config, log); });
           });
  }
  return failures == 0 ? 0 : 1;
}
