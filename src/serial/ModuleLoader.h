#pragma once
// The radio module's loader, reached through the relay applet running in the modem: the flat
// Intel HEX images, the STX frame protocol, the loader's commands and the module stage of a
// serial update.
//
// Frame, both directions (multi-byte fields big-endian unless noted):
//   STX 0x02 | length (u16) | payload (length bytes; the first is the command letter) |
//   checksum (u16: two's complement of the 16-bit sum of the payload bytes)
// The receiver answers a good frame with ACK (0x06), unframed.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Status.h"
#include "serial/ModuleLoaderPort.h"
#include "serial/ResourceLookup.h"
#include "updater/UpdateLog.h"
#include "updater/Updater.h"

namespace tovrel {

// One image as a flat buffer.
struct LoaderImage {
  bool inUse = true;                 // an image that is not in use is not loaded
  std::vector<std::uint8_t> buffer;  // `capacity` bytes; 0xFF where no record wrote
  std::string name;                  // file path or resource name
  std::uint32_t capacity = 0;
  std::uint32_t start = 0;         // buffer offset of the first byte to send
  std::uint32_t end = 0;           // buffer offset after the last byte to send
  std::uint32_t length = 0;        // end - start
  std::uint16_t checksum = 0;      // two's complement of the 16-bit sum of [start, end)
  std::uint16_t baseSegment = 0;   // the segment that buffer offset 0 stands for
  std::uint16_t firstSegment = 0;  // of the first extended segment address record
  std::uint16_t startCS = 0;       // execution start, from the first start record
  std::uint16_t startIP = 0;
};

// The 4-byte access code of the SECURITY command: a key of the module's loader, taken from
// the settings and never written to a log.
using ModuleAccessCode = std::array<std::uint8_t, 4>;

// "5AA53CC3" (8 hexadecimal digits, either case) to its four bytes in that order; nothing for
// any other text.
std::optional<ModuleAccessCode> ParseAccessCode(std::string_view hex);

// The state of the module side of serial updates; one for the life of the program.
struct ModuleLoaderContext {
  static constexpr std::uint32_t kLoaderCapacity = 0x20000;
  static constexpr std::uint32_t kFirmwareCapacity = 0x40000;
  static constexpr unsigned kAckRepeatLimitMs = 30000;

  unsigned traceFlags = 0;                     // 0x10 command tags, 0x20 frame bytes
  std::uint16_t lastErrorNumber = 0;           // the leading number of lastErrorText
  std::string lastErrorText;                   // the last failure's numbered text
  unsigned rateSelection = 2;                  // 0: 9600, 1: 19200, 2: 38400, 3: 115200
  std::string portName;                        // the configured port
  unsigned configuredRateIndex = 4;            // the configured line rate (RateTable.h)
  std::uint32_t eraseParameter = 24790;        // 24 bits
  std::string areaTag = "PROD";                // 4 characters
  std::uint32_t anchorAddress = 0;             // 24 bits, from the IDENTIFY reply
  std::uint32_t chunkSize = 1024;              // data bytes per PROGRAM_DATA
  std::optional<ModuleAccessCode> accessCode;  // none: SECURITY fails without sending
  LoaderImage loader;                          // capacity kLoaderCapacity
  LoaderImage firmware;                        // capacity kFirmwareCapacity
  bool connected = false;                      // between synchronisation and the end of the stage
  // The synchronisation gives up repeating ACK this long (milliseconds) after it began.
  unsigned ackRepeatLimitMs = kAckRepeatLimitMs;
  // Ends the synchronisation, and every wait in it, when set; not owned, may be null.
  const std::atomic<bool>* cancel = nullptr;
};

// A context with both buffers allocated and filled with 0xFF; fails with "070: Could not
// allocate image memory".
Result<std::unique_ptr<ModuleLoaderContext>> CreateModuleLoaderContext();

// Where LoadFlatHexImage reads: a text file, or a carried resource of type "HEX" whose lines
// must end with carriage return and line feed.
struct HexSource {
  enum class Kind { kFile, kResource };
  Kind kind = Kind::kFile;
  std::string name;
  static HexSource File(std::string path) { return {Kind::kFile, std::move(path)}; }
  static HexSource Resource(std::string name) { return {Kind::kResource, std::move(name)}; }
};

// The names of the module images carried by firmware sets that update the module.
inline constexpr const char* kModuleFirmwareResource = "ZepraE.hex";
inline constexpr const char* kModuleLoaderResource = "apploade.hxl";

// Runs the module side over `port`, writing its steps to `log`. One thread at a time (the
// update's worker); the context, port and log must outlive this object.
class ModuleLoader {
 public:
  // The module stage's weight in progress reports: the firmware buffer's capacity.
  static constexpr std::uint32_t kModuleWeight = ModuleLoaderContext::kFirmwareCapacity;

  ModuleLoader(ModuleLoaderContext& context, ModuleLoaderPort& port, UpdateLog& log,
               ResourceLookup resources);

  // The fixed pauses of the stage (the loader's start-up, a rate change) go through `pause`
  // (milliseconds); the default sleeps.
  void SetPause(std::function<void(unsigned ms)> pause) { pause_ = std::move(pause); }
  // Receives (traceFlags AND the step's mask, text) for every command and frame step; the
  // SECURITY frame's bytes are never passed. None by default.
  void SetTraceHook(std::function<void(unsigned mask, std::string_view text)> hook) {
    traceHook_ = std::move(hook);
  }

  // Loads `source` into `image` as a RAM image (its first extended segment is its base) or a
  // flash image (base 0xC000, programmed bytes at offsets 26 to 0x3BFFE). Every load starts
  // from a buffer of 0xFF. False with the numbered text in lastErrorText.
  bool LoadFlatHexImage(LoaderImage& image, const HexSource& source, bool ramImage);
  // The module firmware as a flash image, from `moduleFile` when given (a text file) or else
  // the resource kModuleFirmwareResource, and the loader kModuleLoaderResource as a RAM image.
  // True with `weight` = kModuleWeight; false with the numbered text in lastErrorText.
  bool PrepareModuleImages(const std::optional<std::string>& moduleFile, std::uint32_t& weight);
  // Opens the port (context portName), synchronises, raises the rate when configured, loads
  // and starts the RAM loader, erases, programs and verifies the module flash, writes the
  // anchor record and resets the module; the port is closed at the end in every case.
  // Progress p (percent) goes to `callback` (may be null) as OnProgress(kModuleImage,
  // p * weight / 100, weight, base + p * weight / 100, total).
  bool RunModuleStage(UpdaterCallback* callback, std::uint32_t base, std::uint32_t total);
  // Waits for the loader's 'A' (8 s), repeats ACK until it is answered (for at most the
  // context's ackRepeatLimitMs), SECURITY (3 tries), then IDENTIFY. The context's cancel flag
  // ends it, and every wait in it, at once.
  bool SyncModuleLoader();

  // Frames. Bytes that are not the awaited one never extend a wait, so that a line that never
  // falls silent cannot hold a step for ever.
  // SendLoaderFrame: up to 3 attempts, each waiting for ACK until 1000 ms after the frame has
  // left the line (at the port's rate).
  // ReceiveLoaderFrame: a good frame of at most `capacity` payload bytes whose STX comes within
  // `limitMs`; bad frames are skipped unacknowledged and the wait for a repeated frame begins
  // again, at most kMaxBadFrames times; a good one is answered with two ACKs.
  static constexpr int kMaxBadFrames = 8;
  bool SendLoaderFrame(const std::vector<std::uint8_t>& payload);
  bool ReceiveLoaderFrame(std::size_t capacity, unsigned limitMs,
                          std::vector<std::uint8_t>& payload);

  // The loader's commands; false with the command's numbered text in lastErrorText.
  bool Ack();
  bool Baud();  // to the context's rateSelection, on the loader and then on the PC
  bool Erase();
  bool Execute();   // the loader image's start address
  bool Identify();  // takes anchorAddress
  bool Reset();
  bool Security();
  bool ProgAnchor();
  bool SendData(std::uint16_t segment, std::uint16_t offset, const std::uint8_t* data,
                std::size_t length);
  bool ProgramData(std::uint16_t segment, std::uint16_t offset, const std::uint8_t* data,
                   std::size_t length);
  bool Verify(std::uint16_t segment, std::uint16_t offset, std::uint32_t length,
              std::uint16_t checksum);

  // Sends the RAM loader, verifies and starts it.
  bool np_load_main();
  // Erases, programs and verifies the module firmware and writes its anchor record.
  bool load_application();

 private:
  struct Texts {
    const char* send;   // the frame could not be sent
    const char* reply;  // no reply came
    const char* wrong;  // the reply was not the expected one
  };

  bool Fail(std::string text);
  // Milliseconds on the port's clock.
  std::uint64_t NowMs() const { return port_.Clock().NowMs(); }
  // One byte that arrives before `untilMs` and before the synchronisation's bound; false at
  // once when the synchronisation is cancelled or the port has failed.
  bool ReadByteBefore(std::uint64_t untilMs, std::uint8_t& byte);
  // The synchronisation was cancelled, or its bound has passed.
  bool Interrupted() const;
  void Trace(unsigned mask, std::string_view text);
  void TraceFrame(std::string_view tag, const std::vector<std::uint8_t>& payload);
  void Progress(unsigned percent);
  // Sends `payload`, receives a reply of at most `capacity` bytes within `limitMs`, and checks
  // that it begins with `letter` and 0.
  bool Exchange(std::string_view name, const std::vector<std::uint8_t>& payload,
                std::uint8_t letter, std::size_t capacity, unsigned limitMs, const Texts& texts);

  ModuleLoaderContext& context_;
  ModuleLoaderPort& port_;
  UpdateLog& log_;
  ResourceLookup resources_;
  std::function<void(unsigned)> pause_;
  std::function<void(unsigned, std::string_view)> traceHook_;
  UpdaterCallback* callback_ = nullptr;
  // While SyncModuleLoader runs: the context's cancel flag ends every wait, and while it
  // repeats ACK, no wait lasts past `syncBound_`.
  bool syncing_ = false;
  std::optional<std::uint64_t> syncBound_;  // on NowMs's clock
  std::uint32_t base_ = 0;
  std::uint32_t total_ = 0;
};

}  // namespace tovrel
