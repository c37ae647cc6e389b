/*
 * Runs a serial update of the modem: it reads the hardware identity, loads the images into memory,
 * then erases NVRAM, writes the ZEPRA image and updates the radio module, as the settings ask.
 * Each stage starts through BeginStage, which fails after a cancel, and opens its own port, so the
 * previous stage's port must be closed by then. Within a stage, BeginStep and Outcome bracket the
 * loader's commands and feed both the log and StepsDone. The stage, the step and that list are
 * shared between threads under stageMutex_.
 */
#include "serial/SerialUpdater.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "image/ImageFile.h"
#include "updater/RateTable.h"

namespace tovrel {
namespace {

// Hardware identity bytes.
constexpr std::size_t kIdFamily = 0;
constexpr std::size_t kIdModel = 1;
constexpr std::size_t kIdRevision = 2;
constexpr std::size_t kIdProcessor = 5;

// Bytes read at each bank to find its state; its first 16-bit word tells.
constexpr std::uint32_t kBankProbeBytes = 84;
// Erased flash reads as all ones, so a bank that begins with this word counts as empty.
constexpr std::uint16_t kErasedWord = 0xFFFF;

constexpr std::uint32_t kImageHeaderBytes = 12;
// Boot loaders before version 2.01 take a CRC and length record of at most this length.
constexpr std::uint32_t kOldLoaderLengthCap = 0x6FFFF;

// Products whose last flash block after the image is cleared with zeros.
constexpr std::uint32_t kFillBlock = 0x10000;
constexpr std::uint32_t kFillPiece = 512;

// The NVRAM applet: header words (little-endian), then the parameter block at its own address.
struct NvramAppletHeader {
  static constexpr std::size_t kLoadAddress = 4;
  static constexpr std::size_t kEntryAddress = 8;
  static constexpr std::size_t kParameterAddress = 12;
  static constexpr std::size_t kSize = 16;
};
// The 20 bytes exchanged with the applet: offset in bytes 0 to 3, length in 4 to 7, signature in 8
// to 15, and in 16 to 19 the result that RunNvramApplet reads back.
struct NvramParameters {
  static constexpr std::size_t kOffset = 0;
  static constexpr std::size_t kLength = 4;
  static constexpr std::size_t kSignature = 8;
  static constexpr std::size_t kSignatureBytes = 8;
  static constexpr std::size_t kResult = 16;
  static constexpr std::size_t kSize = 20;
};
constexpr std::uint32_t kWholeNvram = 0x20000;

// Little-endian. The top byte is made unsigned before its shift, because as an int a value of 0x80
// or more would run into the sign bit.
std::uint32_t GetU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) |
         static_cast<std::uint32_t>(p[3]) << 24;
}

// The inverse of GetU32: 0x20000 is stored as 00 00 02 00.
void SetU32(std::uint8_t* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The bytes of `image` as memory holds them, from its lowest address to the end of its highest
// segment, 0xFF where no segment lies: a raw binary image gives its file's bytes.
std::vector<std::uint8_t> FlatImage(const ImageFile& image) {
  constexpr std::uint32_t kParagraph = 16;
  const auto& segments = image.Segments();
  if (segments.empty()) return {};
  // A segment counts 16-byte paragraphs: segment 0x1002 with offset 5 starts at 0x10025.
  auto start = [](const ImageSegment& s) {
    return std::uint32_t{s.segment} * kParagraph + s.offset;
  };
  std::uint32_t low = start(segments.front());
  std::uint32_t high = low;
  // The segments need not be sorted, so both ends are searched for. With 0x10 bytes at 0x1000 and
  // 0x20 bytes at 0x1040, the result runs from 0x1000 to 0x1060: 0x60 bytes, of which the 0x30 in
  // the gap stay 0xFF.
  for (const ImageSegment& s : segments) {
    low = std::min(low, start(s));
    high = std::max(high, start(s) + static_cast<std::uint32_t>(s.data.size()));
  }
  std::vector<std::uint8_t> bytes(high - low, 0xFF);
  // Where segments overlap, the later one in the list wins.
  for (const ImageSegment& s : segments)
    std::copy(s.data.begin(), s.data.end(), bytes.begin() + (start(s) - low));
  return bytes;
}

// What a succeeded step did, in the words of an end report; empty for steps that change
// nothing in the modem.
std::string StepDone(const std::string& step) {
  // These prefixes must match the texts passed to BeginStep, less the leading tab. A step whose
  // text is changed there alone would drop out of the report without an error.
  static const std::pair<const char*, const char*> kSteps[] = {
      {"Erasing all of NVRAM", "NVRAM erased"},
      {"Erasing region", "NVRAM region erased"},
      {"Erasing by signature", "NVRAM area erased"},
      {"Erasing Flash", "flash erased"},
      {"Writing Flash", "image written"},
      {"Verifying Flash", "verified"},
      {"Writing CRC and length", "CRC and length written"},
      {"Uploading BriskenProg.bin to RAM", "applet loaded"},
      {"Executing BriskenProg.bin in RAM", "applet started"},
      {"Reseting modem", "modem reset"},
  };
  // Matching by prefix lets a step carry details: "Writing Flash (0x1080000)" still gives "image
  // written".
  for (const auto& [prefix, words] : kSteps) {
    if (step.rfind(prefix, 0) == 0) return words;
  }
  return {};
}

// The stages, as RunningStage names them.
constexpr const char* kNvramStageText = "erasing NVRAM";
constexpr const char* kZepraStageText = "writing the ZEPRA image";
constexpr const char* kAppletStageText = "loading the module applet";
constexpr const char* kModuleStageText = "writing the radio module";

}  // namespace

SerialFirmwareSet ShippedFirmwareSet() { return SerialFirmwareSet{}; }

// Update stops with WrongHardwareError when this is false, before it loads an image or erases
// anything. Identity 12, 20, 1 passes; 12, 20, 2 does not.
bool IsSupportedHardware(const HardwareIdentity& id) {
  return id[kIdFamily] == 12 && id[kIdModel] == 20 && id[kIdRevision] <= 1;
}

// The processor byte selects the pair; the family byte matters for processor 3 alone. For an
// unknown processor there is no pair, and ZepraSteps stops before it erases.
std::optional<FlashBankPair> FlashBanks(const HardwareIdentity& id) {
  switch (id[kIdProcessor]) {
    case 0:
      return FlashBankPair{0x01020000, 0x01090000};
    case 1:
    case 5:
      return FlashBankPair{0x01080000, 0x01120000};
    case 2:
      return FlashBankPair{0x01200000, 0x01300000};
    case 3:
      if (id[kIdFamily] == 12) return FlashBankPair{0x10100000, 0x10280000};
      if (id[kIdFamily] == 13 || id[kIdFamily] == 14) return FlashBankPair{0x10400000, 0x10800000};
      return FlashBankPair{0x10200000, 0x10400000};
    case 4:
      return FlashBankPair{0x10100000, 0x10280000};
    default:
      return std::nullopt;
  }
}

// An erased bank is taken first, bank A if both are erased. Otherwise the bank with the lower
// first word is overwritten and the other is kept: 5 in A and 7 in B gives bank A, 7 and 5 gives
// bank B, and equal words give bank B.
std::uint32_t ChooseFlashBank(const FlashBankPair& banks, std::uint16_t wordA,
                              std::uint16_t wordB) {
  if (wordA == kErasedWord) return banks.bankA;
  if (wordB == kErasedWord || wordA >= wordB) return banks.bankB;
  return banks.bankA;
}

// Members are initialised in the order the class declares them, not in the order of this list.
// modulePort_ moves `env` away, so it has to be declared after bootPort_, which still needs it
// whole.
SerialUpdater::SerialUpdater(SerialSettingsProvider settings, UpdateLog& log,
                             SerialFirmwareSet firmwareSet, ResourceLookup resources, SerialEnv env)
    : provider_(std::move(settings)),
      log_(log),
      configuredSet_(std::move(firmwareSet)),
      resources_(std::move(resources)),
      pause_([clock = env.clock](unsigned ms) { clock->SleepMs(ms); }),
      bootPort_(env),
      modulePort_(std::move(env)) {}

SerialUpdater::~SerialUpdater() = default;

// Setting the flag under the lock that BeginStage takes leaves two outcomes: the next stage does
// not start, or it has started and RunningStage already names it. The flag is also atomic because
// the module's synchronisation polls it without this lock.
void SerialUpdater::Cancel() {
  std::lock_guard<std::mutex> lock(stageMutex_);
  cancelled_.store(true);
}

// False after a cancel, and the caller then returns without touching the port. After true, the
// caller must reach EndStage on every path, or RunningStage would go on naming a finished stage.
bool SerialUpdater::BeginStage(const char* what) {
  std::lock_guard<std::mutex> lock(stageMutex_);
  if (cancelled_.load()) return false;
  stage_ = what;
  return true;
}

void SerialUpdater::EndStage() {
  std::lock_guard<std::mutex> lock(stageMutex_);
  stage_.clear();
}

std::string SerialUpdater::RunningStage() const {
  std::lock_guard<std::mutex> lock(stageMutex_);
  return stage_;
}

// Returns a copy, since the worker may be appending meanwhile. The list outlasts the update and is
// cleared when the next one starts.
std::vector<std::string> SerialUpdater::StepsDone() const {
  std::lock_guard<std::mutex> lock(stageMutex_);
  return steps_;
}

// Opens a step whose result Outcome adds to the log. The text is kept in step_ because Outcome
// derives the report entry from it.
void SerialUpdater::BeginStep(const std::string& text) {
  {
    // The lock covers just the shared text, so a reader of the stage or the steps does not wait
    // for the log.
    std::lock_guard<std::mutex> lock(stageMutex_);
    step_ = text;
  }
  log_.Write(text);
  // The step that follows may take long; flushing first shows which one is running.
  log_.Flush();
}

// Opens at the initial rate, where each stage begins talking to the boot loader. The port name
// comes from settings_, so Update must have fetched the settings first.
bool SerialUpdater::OpenBootPort() {
  Status st = bootPort_.Open(settings_.portName, kInitialRateIndex);
  if (!st) log_.Line("\t" + st.message());
  return st.ok();
}

// Closes the step that BeginStep opened and passes `ok` through, so that callers can test it
// directly. For "\tErasing Flash ... " the list gains "flash erased" on success and "Erasing Flash
// failed" on failure; a successful step without words in StepDone adds nothing.
bool SerialUpdater::Outcome(bool ok) {
  log_.Line(ok ? "succeeded!" : "failed!");
  std::lock_guard<std::mutex> lock(stageMutex_);
  // The step's text without its tab and its " ... ".
  const std::size_t from = step_.find_first_not_of('\t');
  std::string step = from == std::string::npos ? std::string() : step_.substr(from);
  if (auto dots = step.find(" ... "); dots != std::string::npos) step.erase(dots);
  if (!ok) {
    steps_.push_back(step + " failed");
  } else if (std::string words = StepDone(step); !words.empty()) {
    steps_.push_back(words);
  }
  step_.clear();
  return ok;
}

const UpdaterError* SerialUpdater::Update(int /*timeoutMs*/) {
  {
    std::lock_guard<std::mutex> lock(stageMutex_);
    // Each run starts afresh, so a Cancel counts from this point on.
    cancelled_.store(false);
    stage_.clear();
    steps_.clear();
  }
  // The settings are fetched once per run, so that all stages work from the same values even if
  // the user changes them meanwhile.
  settings_ = provider_ ? provider_() : SerialUpdaterSettings{};

  // The hardware identity.
  if (!OpenBootPort()) return GenericFailure();
  HardwareIdentity hardware{};
  bool identified = loader_.ReadHardwareIdentity(hardware);
  if (identified) {
    std::string hex;
    for (std::uint8_t b : hardware) hex += fmt::format("{:02x}", b);
    log_.Line("\tHardwareRev:     " + hex);
  }
  // Closed whether or not the identity was read, because each later stage opens the port itself.
  bootPort_.Close();
  if (!identified) return GenericFailure();
  if (!IsSupportedHardware(hardware)) return WrongHardwareError();
  hardware_ = hardware;
  set_ = configuredSet_;

  // Sizes, and the images.
  const bool custom = settings_.customSet;
  const bool zepraRuns = !custom || settings_.programZepra;
  // The module is updated only if the firmware set includes it; a custom set can leave it out but
  // cannot add it.
  moduleRuns_ = set_.moduleFlag && (!custom || settings_.programModem);
  zepraSize_ = 0;
  moduleWeight_ = 0;
  if (zepraRuns) {
    // Both images are loaded before the first stage, so a missing or bad file ends the update
    // while the modem is still unchanged.
    if (!LoadWorkingImage()) return GenericFailure();
    zepraSize_ = static_cast<std::uint32_t>(image_.size());
  }
  if (moduleRuns_ && !PrepareModule()) return GenericFailure();
  const std::uint32_t total = zepraSize_ + moduleWeight_;

  if (custom) {
    const bool erases = settings_.nvramEraseMode != 0;
    const bool erased = erases && NvramStage();
    // When the erase is all that this set asks for, its outcome is the update's; otherwise a
    // failed erase does not stop the images, but the update that writes them is no success.
    if (erases && !settings_.programZepra && !moduleRuns_) {
      return erased ? OkResult() : GenericFailure();
    }
    // The result to return if all the images are written. A failure to write one takes precedence
    // over the erase's failure.
    const UpdaterError* written = erases && !erased ? NvramEraseFailedError() : OkResult();
    if (settings_.programZepra) {
      if (!ZepraStage(0, total)) return GenericFailure();
      if (!moduleRuns_) return written;
      // The module's progress continues where the ZEPRA image's ended, so its base is the size of
      // that image.
      return RunModule(zepraSize_, total) ? written : GenericFailure();
    }
    if (!moduleRuns_) return written;
    // No ZEPRA stage runs here to start the relay applet, so it is started on its own first.
    if (!AppletOnlyStage()) return GenericFailure();
    return RunModule(0, moduleWeight_) ? written : GenericFailure();
  }
  if (!ZepraStage(0, total)) return GenericFailure();
  if (!moduleRuns_) return OkResult();
  return RunModule(zepraSize_, total) ? OkResult() : GenericFailure();
}

bool SerialUpdater::LoadWorkingImage() {
  image_.clear();
  if (application_) {
    image_ = FlatImage(*application_);
  } else if (settings_.customSet && settings_.programZepra && !settings_.zepraFileName.empty()) {
    // A file was named but no image came from it. Failing here keeps the update from writing the
    // carried image in place of the one the user chose.
    log_.Line("\tthe ZEPRA image \"" + settings_.zepraFileName + "\" was not loaded");
    return false;
  } else {
    // A custom set without a ZEPRA file keeps the set's image (the command line's --nvram
    // alone).
    auto bytes = resources_ ? resources_(set_.zepraResource, "BIN") : std::nullopt;
    if (!bytes) {
      log_.Line("\tthe firmware image " + set_.zepraResource + " is not in this program");
      return false;
    }
    // Copied, because the padding below must not touch the carried bytes.
    image_.assign(bytes->begin(), bytes->end());
  }
  // An image of 1001 bytes becomes 1002. zepraSize_, the erase, the CRC and the recorded length
  // all use the padded size.
  if (image_.size() % 2 != 0) image_.push_back(0xFF);
  return true;
}

bool SerialUpdater::PrepareModule() {
  // Created at the first module update and kept for later ones, so the image buffers are allocated
  // once. The settings below are refreshed in every run.
  if (!moduleContext_) {
    auto created = CreateModuleLoaderContext();
    if (!created) {
      log_.Line("\t" + created.message());
      return false;
    }
    moduleContext_ = std::move(*created);
  }
  ModuleLoaderContext& context = *moduleContext_;
  context.portName = settings_.portName;
  context.configuredRateIndex = settings_.baudCode;
  context.accessCode = settings_.accessCode;
  context.cancel = &cancelled_;
  // This object serves just to load the images. They stay in the context, where the second
  // ModuleLoader made by RunModule finds them.
  ModuleLoader module(context, modulePort_, log_, resources_);
  std::optional<std::string> file;
  // Without a file, PrepareModuleImages takes the module firmware from the carried resource.
  if (settings_.customSet) file = settings_.modemFileName;
  if (!module.PrepareModuleImages(file, moduleWeight_)) {
    log_.Line("\t" + context.lastErrorText);
    return false;
  }
  return true;
}

// Needs the context filled by PrepareModule, which Update calls beforehand whenever moduleRuns_ is
// set. bootPort_ must be closed by now, since both ports use the same device.
bool SerialUpdater::RunModule(std::uint32_t base, std::uint32_t total) {
  if (!BeginStage(kModuleStageText)) return false;
  ModuleLoader module(*moduleContext_, modulePort_, log_, resources_);
  module.SetPause(pause_);
  bool ok = module.RunModuleStage(Callback(), base, total);
  EndStage();
  return ok;
}

void SerialUpdater::ReportZepraProgress(unsigned percent) {
  UpdaterCallback* callback = Callback();
  if (!callback) return;
  // The product is formed in 64 bits so that it cannot overflow. At 40 percent of a 500000-byte
  // image this gives 200000.
  auto done = static_cast<std::uint32_t>(std::uint64_t{percent} * zepraSize_ / 100);
  callback->OnProgress(kZepraImage, done, zepraSize_, base_ + done, total_);
}

bool SerialUpdater::ZepraStage(std::uint32_t base, std::uint32_t total) {
  if (!BeginStage(kZepraStageText)) return false;
  bool ok = false;
  if (OpenBootPort()) {
    // ReportZepraProgress reads these two during the flash write, so they are set before the steps
    // run.
    base_ = base;
    total_ = total;
    ok = ZepraSteps();
    // ZepraSteps returns from many places and leaves the port open; this one call closes it for
    // all of them.
    bootPort_.Close();
  }
  EndStage();
  return ok;
}

bool SerialUpdater::ZepraSteps() {
  auto begin = [this](const std::string& text) { BeginStep(text); };
  log_.LineEnd();
  log_.Line("ZEPRA Update Stage");
  log_.Line("\tInitial baud rate = 19200");
  bootPort_.SetRate(kInitialRateIndex);

  begin("\tGetting product identity ... ");
  BootLoaderIdentity boot;
  if (!Outcome(loader_.Identify(boot))) return false;
  log_.Line("\t\tProductId:     " + EscapedText(boot.product));
  log_.Line(fmt::format("\t\tbootVersion:   {}.{:02}.{:04}", boot.major, boot.minor, boot.build));
  log_.LineEnd();

  const unsigned rate = settings_.baudCode;
  if (rate != kInitialRateIndex) {
    begin("\tIncreasing baud rate ... ");
    // The order matters: the loader gets the command at the old rate, and only once that succeeded
    // does the PC's side follow. If the PC switched first, the loader could not read the command.
    bool raised = loader_.SetBaudRate(static_cast<std::uint8_t>(rate)) && bootPort_.SetRate(rate);
    if (!Outcome(raised)) return false;
  }

  auto banks = FlashBanks(hardware_);
  if (!banks) {
    log_.Line("\tCPU not supported by this updater.");
    return false;
  }
  const auto length = static_cast<std::uint32_t>(image_.size());
  const std::uint32_t bankSize = banks->BankSize();
  // Checked before the erase, so that an image too long for its bank cannot reach into the other
  // one.
  if (image_.size() > bankSize) {
    log_.Line(fmt::format(
        "\tThe ZEPRA image ({} bytes) is larger than a flash bank of this modem ({} bytes).",
        image_.size(), bankSize));
    return false;
  }
  std::array<std::uint8_t, kBankProbeBytes> probe{};
  std::uint16_t wordA = 0;
  std::uint16_t wordB = 0;
  // A failed read does not end the stage. The word stays 0, which ranks lowest, so that bank is
  // chosen unless the other is erased; if both reads fail, bank B is.
  if (loader_.ReadMemory(banks->bankA, kBankProbeBytes, probe.data())) {
    wordA = static_cast<std::uint16_t>(probe[0] | probe[1] << 8);
  }
  if (loader_.ReadMemory(banks->bankB, kBankProbeBytes, probe.data())) {
    wordB = static_cast<std::uint16_t>(probe[0] | probe[1] << 8);
  }
  const std::uint32_t bank = ChooseFlashBank(*banks, wordA, wordB);
  const std::uint8_t* data = image_.data();

  begin("\tErasing Flash ... ");
  // An image without room for its header cannot be given a CRC and length.
  if (!Outcome(length >= kImageHeaderBytes && loader_.EraseFlash(bank, length))) return false;

  begin(fmt::format("\tWriting Flash (0x{:x}) ... ", bank));
  bool written = loader_.WriteFlash(bank, data, length,
                                    [this](unsigned percent) { ReportZepraProgress(percent); });
  if (!Outcome(written)) return false;

  begin("\tVerifying Flash ... ");
  // Verified before the CRC and length are recorded, so a bank that was written badly does not get
  // that record.
  if (!Outcome(loader_.VerifyCRC(bank, data, length))) return false;

  begin("\tWriting CRC and length ... ");
  bool oldLoader = boot.major < 2 || (boot.major == 2 && boot.minor == 0);
  // On a 2.00 loader an image of 0x70000 bytes is recorded as 0x6FFFF; from 2.01 on, the full
  // length is recorded.
  std::uint32_t recorded = oldLoader ? std::min(length, kOldLoaderLengthCap) : length;
  if (!Outcome(loader_.WriteCRCAndLength(bank, data, recorded))) return false;

  // The radio module's update goes on through the relay applet; the modem stays in its loader.
  if (moduleRuns_) return AppletStage();

  const std::uint8_t product = hardware_[kIdProcessor];
  if ((product == 1 || product == 5) && bank % kFillBlock == 0) {
    // The fill stays in the image's bank: an image that fills it has no block after it there.
    const std::uint32_t from = bank + length;
    // With the bank at 0x01080000 and 0x54320 bytes of image, the fill runs from 0x010D4320 to
    // 0x010E0000. An image that ends exactly on a block boundary gets the whole next block, if the
    // bank has one.
    const std::uint32_t to = std::min((from / kFillBlock + 1) * kFillBlock, bank + bankSize);
    const std::array<std::uint8_t, kFillPiece> zeros{};
    // The last piece may be shorter: 0xBCE0 bytes make 94 pieces of 512 and one of 224. The empty
    // callback keeps the fill out of the progress reports.
    for (std::uint32_t at = from; at < to; at += kFillPiece) {
      loader_.WriteFlash(at, zeros.data(), std::min(kFillPiece, to - at), {});
    }
  }

  begin("\tReseting modem ... ");
  return Outcome(loader_.Reset());
}

bool SerialUpdater::NvramStage() {
  if (!BeginStage(kNvramStageText)) return false;
  // NvramSteps closes the port on each of its paths, so nothing is left to close here.
  bool ok = OpenBootPort() && NvramSteps();
  EndStage();
  return ok;
}

bool SerialUpdater::NvramSteps() {
  log_.LineEnd();
  log_.Line("Erase NVRAM Stage");
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  std::string signature;
  bool ok = true;
  switch (settings_.nvramEraseMode) {
    case 1:
      length = kWholeNvram;
      BeginStep("\tErasing all of NVRAM ... ");
      break;
    case 2:
      offset = settings_.nvramOffset;
      length = settings_.nvramLength;
      BeginStep(fmt::format("\tErasing region (offset: {} length: {}) ... ", offset, length));
      break;
    case 3:
      // A longer signature is cut to 8 characters and a shorter one fails without starting the
      // applet: "ABCDEFGHIJ" becomes "ABCDEFGH", while "ABC" is refused.
      signature = settings_.nvramSignature.substr(0, NvramParameters::kSignatureBytes);
      BeginStep("\tErasing by signature (" + signature + ") ... ");
      ok = signature.size() == NvramParameters::kSignatureBytes;
      break;
    default:
      bootPort_.Close();
      return false;
  }
  // Outcome is called even when the signature was refused, because BeginStep has already opened
  // the step.
  ok = Outcome(ok && RunNvramApplet(offset, length, signature));
  bootPort_.Close();
  return ok;
}

bool SerialUpdater::RunNvramApplet(std::uint32_t offset, std::uint32_t length,
                                   const std::string& signature) {
  auto applet = resources_ ? resources_(kNvramAppletResource, "BIN") : std::nullopt;
  // The header words read below reach up to byte 15, so a shorter applet is refused before they
  // are touched.
  if (!applet || applet->size() < NvramAppletHeader::kSize) return false;
  const std::uint8_t* code = applet->data();
  const std::uint32_t load = GetU32(code + NvramAppletHeader::kLoadAddress);
  const std::uint32_t entry = GetU32(code + NvramAppletHeader::kEntryAddress);
  const std::uint32_t parameters = GetU32(code + NvramAppletHeader::kParameterAddress);

  std::array<std::uint8_t, NvramParameters::kSize> block{};
  SetU32(block.data() + NvramParameters::kOffset, offset);
  SetU32(block.data() + NvramParameters::kLength, length);
  // Relies on the caller having cut the signature to 8 bytes; a longer one would run into the
  // result word. In the other modes it is empty and the field stays zero.
  std::copy(signature.begin(), signature.end(), block.begin() + NvramParameters::kSignature);
  // Zero means failure, so a nonzero word read back after the run must come from the applet.
  SetU32(block.data() + NvramParameters::kResult, 0);

  if (!loader_.UploadToRam(load, code, static_cast<std::uint32_t>(applet->size()))) return false;
  // Sent after the applet: if its address lies within the applet's own bytes, the other order
  // would overwrite the parameters.
  if (!loader_.UploadToRam(parameters, block.data(), NvramParameters::kSize)) return false;
  if (!loader_.Execute(entry)) return false;
  std::array<std::uint8_t, NvramParameters::kSize> back{};
  if (!loader_.ReadMemory(parameters, NvramParameters::kSize, back.data())) return false;
  return GetU32(back.data() + NvramParameters::kResult) != 0;
}

// Expects the boot port to be open and leaves closing it to the caller. On success the applet is
// running in the modem, so the next conversation is the module loader's.
bool SerialUpdater::AppletStage() {
  auto begin = [this](const std::string& text) { BeginStep(text); };
  log_.LineEnd();
  log_.Line("Load BriskenProg applet stage");
  auto applet = !set_.appletResource.empty() && resources_ ? resources_(set_.appletResource, "BIN")
                                                           : std::nullopt;
  if (!applet || applet->empty()) {
    log_.Line("failed!");
    return false;
  }
  const std::uint8_t* code = applet->data();
  const auto size = static_cast<std::uint32_t>(applet->size());
  const std::uint32_t address = set_.appletAddress;
  begin("\tUploading BriskenProg.bin to RAM ... ");
  if (!Outcome(loader_.UploadToRam(address, code, size))) return false;
  begin("\tVerifying BriskenProg.bin in RAM ... ");
  // The uploaded copy is checked against the applet's bytes before control is given to it.
  if (!Outcome(loader_.VerifyCRC(address, code, size))) return false;
  begin("\tExecuting BriskenProg.bin in RAM ... ");
  // The applet is entered at the address it was loaded to, unlike the NVRAM applet, whose header
  // names a separate entry.
  return Outcome(loader_.Execute(address));
}

bool SerialUpdater::AppletOnlyStage() {
  if (!BeginStage(kAppletStageText)) return false;
  bool ok = false;
  if (OpenBootPort()) {
    if (settings_.baudCode == kInitialRateIndex) {
      log_.Line("failed!");
    } else {
      ok = AppletStage();
    }
    // The module port opens the same device next, so this port has to be released even when the
    // applet failed.
    bootPort_.Close();
  }
  EndStage();
  return ok;
}

// Uses a port and a loader of its own, closed again before it returns, so an update can open the
// device afterwards.
Status CatchBootLoader(const std::string& portName, UpdateLog& log, const std::atomic<bool>& cancel,
                       SerialEnv env) {
  BootLoaderPort port(std::move(env));
  if (Status st = port.Open(portName, kInitialRateIndex); !st) return st;
  log.Write("Syncing with boot loader ... ");
  log.Flush();
  BootLoader loader(port);
  bool caught = loader.Sync(-1, &cancel);
  log.Line(caught ? "succeeded!" : "failed!");
  // Taken before Close, so that it tells how the wait ended, whatever closing does to the port's
  // state.
  bool broken = port.Failed();
  port.Close();
  // A caught loader counts as success even if a cancel arrived at the same moment; a cancel in
  // turn is reported ahead of a broken port.
  if (caught) return Status::Ok();
  if (cancel.load()) return Status::Error("the wait for the boot loader was cancelled");
  if (broken) return Status::Error("the port " + portName + " stopped working while waiting");
  return Status::Error("no boot loader answered on " + portName);
}

}  // namespace tovrel
