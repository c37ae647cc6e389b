/*
 * Drives the boot loader update and the module loader stage over the serial line, with firmware
 * made up here and settings picked by one configuration byte. The caller sets the serial peer
 * first, as the fuzz target does. Both scenarios take their resources from one set, built on first
 * use, through the lookup of ScenarioResources. Their pauses are replaced by empty functions, so
 * those cost no time. A false result is an ordinary outcome, while Broken marks a failed check or
 * a scenario that cannot be set up.
 */
#include "SerialScenarios.h"

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "image/ImageLoader.h"
#include "image/Resources.h"
#include "serial/ModuleLoader.h"
#include "serial/SerialUpdater.h"

namespace tovrel::fuzz {
namespace {

constexpr const char* kRelayApplet = "RELAY.BIN";
constexpr std::uint32_t kRelayAddress = 0x00300000;

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(n);
  // The i / 251 term keeps blocks of 256 bytes from being alike: with seed 11, byte 0 is 11 but
  // byte 256 is 12.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}

// One Intel HEX record with a carriage return and line feed.
std::string HexLine(unsigned type, unsigned address, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> bytes = {
      static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(address >> 8),
      static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(type)};
  bytes.insert(bytes.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (std::uint8_t b : bytes) sum += b;
  // The checksum brings the sum of all bytes to 0 modulo 256. The end record 00 00 00 01 sums to 1
  // and gets FF, so the line is :00000001FF; a sum of 0 gives 0x100, which the cast turns into 00.
  // The count is one byte too, so data may hold at most 255 bytes.
  bytes.push_back(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
  std::string line = ":";
  for (std::uint8_t b : bytes) line += fmt::format("{:02X}", b);
  return line + "\r\n";
}

// `length` bytes at `segment`:`offset` in records of 32 bytes, then the start record and the end.
std::string HexImage(std::uint16_t segment, std::uint16_t offset, std::size_t length,
                     std::uint8_t seed, bool withStart) {
  // The segment comes first because data records carry only a 16-bit offset; `offset` + `length`
  // must therefore stay within 64 KB, or HexLine wraps the address.
  std::string text =
      HexLine(2, 0, {static_cast<std::uint8_t>(segment >> 8), static_cast<std::uint8_t>(segment)});
  const auto data = Pattern(length, seed);
  for (std::size_t at = 0; at < length; at += 32) {
    // The last record takes what is left: 300 bytes make nine records of 32 and one of 12.
    const std::size_t n = std::min<std::size_t>(32, length - at);
    text += HexLine(0, static_cast<unsigned>(offset + at),
                    std::vector<std::uint8_t>(data.begin() + at, data.begin() + at + n));
  }
  if (withStart) {
    text += HexLine(3, 0,
                    {static_cast<std::uint8_t>(segment >> 8), static_cast<std::uint8_t>(segment),
                     static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset)});
  }
  return text + HexLine(1, 0, {});
}

struct Resources {
  std::map<std::string, std::vector<std::uint8_t>> byName;  // name + "/" + type
  std::string zepraFile;
  std::string moduleFile;  // the module firmware, for sets given file by file

  Resources() {
    auto zepra = Pattern(700, 11);
    byName[std::string(kZepraResource) + "/BIN"] = zepra;
    zepraFile = ScratchFile("zepra.bin");
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before a scenario loads it.
    std::ofstream(zepraFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(zepra.data()),
               static_cast<std::streamsize>(zepra.size()));
    auto nvram = FindResource(kNvramAppletResource, "BIN");
    // The applet is copied from the program's own resources. The next line reads `nvram` unchecked
    // and so relies on Broken not returning.
    if (!nvram) Broken("the NVRAM applet is not carried");
    byName[std::string(kNvramAppletResource) + "/BIN"].assign(nvram->begin(), nvram->end());
    auto relay = Pattern(64, 13);
    std::copy(std::begin("BRLY"), std::begin("BRLY") + 4, relay.begin());
    byName[std::string(kRelayApplet) + "/BIN"] = relay;
    const std::string firmware = HexImage(0xC000, 0x0020, 300, 17, false);
    const std::string loader = HexImage(0x1000, 0x0000, 96, 19, true);
    byName[std::string(kModuleFirmwareResource) + "/HEX"].assign(firmware.begin(), firmware.end());
    byName[std::string(kModuleLoaderResource) + "/HEX"].assign(loader.begin(), loader.end());
    moduleFile = ScratchFile("module.hex");
    std::ofstream(moduleFile, std::ios::binary) << firmware;
  }
};

const Resources& TheResources() {
  // Built once and kept until the program exits, which keeps the spans that ScenarioResources
  // hands out valid.
  static const Resources resources;
  return resources;
}

}  // namespace

ResourceLookup ScenarioResources() {
  return [](const std::string& name,
            const std::string& type) -> std::optional<std::span<const std::uint8_t>> {
    const auto& all = TheResources().byName;
    auto it = all.find(name + "/" + type);
    if (it == all.end()) return std::nullopt;
    return std::span<const std::uint8_t>(it->second);
  };
}

// Bit 0 adds the module, bits 1-2 are the NVRAM erase mode, bit 3 picks the baud code and bit 4
// leaves out the ZEPRA image. Bit 4 counts only when the mode is not 0, as only then is the set a
// custom one. So 0x13 means module, mode 1, baud code 4 and no ZEPRA.
bool RunBootLoaderScenario(std::uint8_t config, UpdateLog& log) {
  const bool module = (config & 1) != 0;
  const int nvramMode = (config >> 1) & 3;
  SerialUpdaterSettings settings;
  settings.portName = "/dev/fuzz";
  settings.baudCode = (config & 8) != 0 ? 7 : 4;
  settings.accessCode = ModuleAccessCode{0x5A, 0xA5, 0x3C, 0xC3};
  if (nvramMode != 0) {
    settings.customSet = true;
    settings.programZepra = (config & 16) == 0;
    settings.zepraFileName = TheResources().zepraFile;
    settings.programModem = module;
    settings.modemFileName = TheResources().moduleFile;
    settings.nvramEraseMode = nvramMode;
    settings.nvramOffset = 0x100;
    settings.nvramLength = 0x200;
    settings.nvramSignature = "TOVRELFZ";
  }
  SerialFirmwareSet set = ShippedFirmwareSet();
  if (module) {
    set.appletResource = kRelayApplet;
    set.appletAddress = kRelayAddress;
    set.moduleFlag = true;
  }

  std::atomic<bool> cancel{false};
  // The boot loader must be caught before the updater runs. Nothing sets `cancel`, so the catch
  // has to end by itself.
  if (!CatchBootLoader(settings.portName, log, cancel)) return false;
  // The lambda holds a copy, so later changes to `settings` would not reach the updater.
  SerialUpdater updater([settings] { return settings; }, log, set, ScenarioResources());
  updater.SetPause([](unsigned) {});
  // The ZEPRA file is loaded before the update, as the Programming page loads it.
  std::unique_ptr<ImageFile> zepra;
  if (settings.customSet && settings.programZepra) {
    zepra = LoadImageFile(settings.zepraFileName);
    updater.SetApplicationImage(zepra.get());
  }
  return updater.Update(-1) == OkResult();
}

// Bits 0-1 are the rate selection, bit 2 leaves out the access code and bit 3 turns on the trace
// check: 0x0E means selection 2, no code, trace checked.
bool RunModuleLoaderScenario(std::uint8_t config, UpdateLog& log) {
  auto created = CreateModuleLoaderContext();
  if (!created) Broken("no module loader context: " + created.message());
  ModuleLoaderContext& context = **created;
  context.portName = "/dev/fuzz";
  // A line rate index that leaves the selection alone.
  context.configuredRateIndex = 3;
  context.rateSelection = config & 3u;
  if ((config & 4) == 0) context.accessCode = ModuleAccessCode{0x5A, 0xA5, 0x3C, 0xC3};
  std::atomic<bool> cancel{false};
  context.cancel = &cancel;

  ModuleLoaderPort port;
  ModuleLoader loader(context, port, log, ScenarioResources());
  loader.SetPause([](unsigned) {});
  if ((config & 8) != 0) {
    context.traceFlags = 0x30;
    loader.SetTraceHook([](unsigned, std::string_view text) {
      // A line fails only if 44 directly follows "<STX>: " and the mark is absent: "<STX>: 44 5A"
      // ends the run, "<STX>: 44 (withheld)" passes.
      if (text.find("(withheld)") == std::string_view::npos &&
          text.find("<STX>: 44") != text.npos) {
        Broken("a SECURITY frame's bytes reached the trace");
      }
    });
  }
  std::uint32_t weight = 0;
  // This must come before the stage, which needs the `weight` filled in here. The images do not
  // depend on the fuzz input, so a failure is Broken and not a false result.
  if (!loader.PrepareModuleImages(std::nullopt, weight)) {
    Broken("the scenario's module images do not load: " + context.lastErrorText);
  }
  return loader.RunModuleStage(nullptr, 0, weight);
}

}  // namespace tovrel::fuzz
