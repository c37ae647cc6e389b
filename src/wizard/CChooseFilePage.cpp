/*
 * Decides whether the chosen files and NVRAM erase are complete enough to go on, and moves the
 * choice between the view and the run's settings. The rules are free functions on ChooseFileFields
 * and need no page. The page reads the view's fields, runs ApplyUpdateRule on them and hands the
 * resulting state back after each change. OnNext runs the rule again and then NvramFitError before
 * StoreFields writes the settings. ParseNvram takes an NVRAM choice from a single text and checks
 * it with the NvramValuesError that the page's rule uses.
 */
#include "wizard/CChooseFilePage.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "serial/SerialUpdater.h"
#include "session/FirmwareSet.h"
#include "wizard/CTovrelSheet.h"
#include "wizard/TextInput.h"

namespace tovrel {
namespace {

// The whole text must be a decimal number that fits 32 bits: "007" gives 7, while "-1", "12a", "
// 5" and "4294967296" give nothing.
std::optional<std::uint32_t> ReadUnsigned(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// The NVRAM offset and length edits hold at most this many digits.
constexpr std::size_t kNvramDigits = CChooseFilePage::kNvramDigits;
// Written out by hand for the messages, so it has to change together with kNvramDigits.
constexpr const char* kNvramDigitsWord = "five";

// Stricter than ReadUnsigned in length: leading zeros count towards `most`, so with a limit of
// five "000001" is refused though its value is 1.
bool AllDigits(std::string_view text, std::size_t most) {
  if (text.empty() || text.size() > most) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

FileProbe DefaultFileProbe() {
  FileProbe probe;
  probe.canOpen = [](const std::string& path) { return platform::CanOpenForReading(path); };
  probe.modifiedText = [](const std::string& path) -> std::optional<std::string> {
    std::optional<std::int64_t> when = platform::FileModifiedTime(path);
    if (!when) return std::nullopt;
    std::string text = platform::FormatLocalTimeAt(*when, "%x %H:%M");
    // An empty text counts as a failure, so the page shows kUnableToRetrieve instead of a blank.
    if (text.empty()) return std::nullopt;
    return text;
  };
  return probe;
}

ChooseFileState ApplyUpdateRule(const ChooseFileFields& f, const FileProbe& probe) {
  ChooseFileState s;
  s.zepraEnabled = f.programZepra;
  s.bootEnabled = f.programBoot;
  s.modemEnabled = f.programModem;
  bool missing = (f.programZepra && f.zepraFileName.empty()) ||
                 (f.programModem && f.modemFileName.empty()) ||
                 (f.programBoot && f.bootFileName.empty());
  // Only the ZEPRA file is probed; for the boot and modem files a name is enough at this point. A
  // file that opens but yields no time does not block Next.
  if (f.programZepra) {
    if (f.zepraFileName.empty()) {
      s.lastModified = CChooseFilePage::kInvalidZepra;
    } else if (!probe.canOpen(f.zepraFileName)) {
      s.lastModified = CChooseFilePage::kInvalidZepra;
      missing = true;
    } else {
      s.lastModified =
          probe.modifiedText(f.zepraFileName).value_or(CChooseFilePage::kUnableToRetrieve);
    }
  }
  s.offsetShown = f.nvramOption == kNvramOffset;
  s.signatureShown = f.nvramOption == kNvramSignature;
  // A value too long for its edit is left to Next, which refuses it with its own message; the
  // other values of the option are checked as usual.
  ChooseFileFields fitting = f;
  if (fitting.offset.size() > kNvramDigits) fitting.offset = "0";
  if (fitting.length.size() > kNvramDigits) fitting.length = "1";
  if (fitting.signature.size() > CChooseFilePage::kSignatureLength)
    fitting.signature.resize(CChooseFilePage::kSignatureLength);
  const bool bad = !NvramValuesError(fitting).empty();
  // An NVRAM erase alone is enough to go on, without any image.
  const bool anything =
      f.programZepra || f.programBoot || f.programModem || f.nvramOption != kNvramNone;
  s.nextEnabled = !missing && !bad && anything;
  return s;
}

// Only the values of the selected option are looked at, so leftover text in the other option's
// edits does no harm. An offset of 0 is accepted, a length of 0 is not.
std::string NvramValuesError(const ChooseFileFields& f) {
  if (f.nvramOption == kNvramOffset) {
    if (!ReadUnsigned(f.offset)) return "the offset is not a number";
    std::optional<std::uint32_t> length = ReadUnsigned(f.length);
    if (!length) return "the length is not a number";
    if (*length == 0) return "the length to erase must not be 0";
  } else if (f.nvramOption == kNvramSignature) {
    if (f.signature.size() != CChooseFilePage::kSignatureLength)
      return fmt::format("the signature must have exactly {} characters",
                         CChooseFilePage::kSignatureLength);
  }
  return {};
}

std::string NvramFitError(const ChooseFileFields& f) {
  if (f.nvramOption == kNvramOffset) {
    // The pairs hold pointers so that the texts are not copied. `what` is a plain character
    // pointer, so the choice between "an offset" and "a length" compares it as a string_view; ==
    // on the pointers would compare addresses.
    for (auto [what, text] : {std::pair{"offset", &f.offset}, std::pair{"length", &f.length}}) {
      if (text->size() > kNvramDigits) {
        return fmt::format(
            "The NVRAM {0} {1} has more than {2} digits, more than the {0} field takes. Enter "
            "{3} {0} of at most {2} digits.",
            what, *text, kNvramDigitsWord, std::string_view(what) == "offset" ? "an" : "a");
      }
    }
  } else if (f.nvramOption == kNvramSignature &&
             f.signature.size() > CChooseFilePage::kSignatureLength) {
    return fmt::format(
        "The NVRAM signature \"{}\" has more than {} characters, more than the signature field "
        "takes. Enter a signature of exactly {} characters.",
        f.signature, CChooseFilePage::kSignatureLength, CChooseFilePage::kSignatureLength);
  }
  return {};
}

NvramChoice ParseNvram(std::string_view text) {
  NvramChoice c;
  const auto colon = text.find(':');
  // Without a colon find returns npos and substr takes the whole text, so "all" is its own kind.
  // "all:" has a colon, passes both tests below and ends as an error.
  const std::string_view kind = text.substr(0, colon);
  const std::string_view rest =
      colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  ChooseFileFields f;
  if (EqualsIgnoreCase(kind, "none") && colon == std::string_view::npos) return c;
  if (EqualsIgnoreCase(kind, "all") && colon == std::string_view::npos) {
    c.mode = kNvramAll;
    return c;
  }
  if (EqualsIgnoreCase(kind, "offset")) {
    const auto second = rest.find(':');
    const std::string_view offset = rest.substr(0, second);
    const std::string_view length =
        second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);
    // "offset:100:20" splits into 100 and 20. In "offset:1:2:3" the length part is "2:3", which
    // fails the digit test, as does an empty part.
    if (second == std::string_view::npos || !AllDigits(offset, kNvramDigits) ||
        !AllDigits(length, kNvramDigits)) {
      c.error = fmt::format("offset:O:L takes two decimal numbers of at most {} digits",
                            kNvramDigitsWord);
      return c;
    }
    f.nvramOption = kNvramOffset;
    f.offset = std::string(offset);
    f.length = std::string(length);
  } else if (EqualsIgnoreCase(kind, "signature")) {
    f.nvramOption = kNvramSignature;
    // Everything after the first colon belongs to the signature, further colons included.
    f.signature = std::string(rest);
  } else {
    c.error = "expected none, all, offset:O:L or signature:S, not " + std::string(text);
    return c;
  }
  c.error = NvramValuesError(f);
  // c.mode is set only after this check, so a result with an error keeps the default mode.
  if (!c.error.empty()) return c;
  c.mode = f.nvramOption;
  // For a signature both texts are empty and become 0. For an offset the digit limit was checked
  // above.
  c.offset = static_cast<std::int32_t>(ReadUnsigned(f.offset).value_or(0));
  c.length = static_cast<std::int32_t>(ReadUnsigned(f.length).value_or(0));
  c.signature = f.signature;
  return c;
}

bool CarriedSetHasModuleLoader(SetRoute route) {
  return route == SetRoute::kBootLoader ? ShippedFirmwareSet().moduleFlag
                                        : CarriedFirmwareSet().hasModuleFirmware;
}

std::string UnwritableSetMessage(const ChooseFileFields& f, SetRoute route,
                                 const std::string& interfaceName, bool moduleLoader) {
  const bool nvram = f.nvramOption != kNvramNone;
  // Tested first, because an empty choice would collect no reasons below and return the empty text
  // that means everything can be written.
  if (!f.programZepra && !f.programBoot && !f.programModem && !nvram)
    return "There is nothing to write: the firmware set holds no image and no NVRAM erase.";
  const bool bootLoader = route == SetRoute::kBootLoader;
  std::vector<std::string> unwritable;
  // Tells a partly writable set from one that cannot be written at all. Over the boot loader, a
  // ZEPRA image with a boot image "cannot be written in full", while a boot image alone gives
  // "nothing of this firmware set can be written".
  bool writable = f.programZepra;  // every interface writes the ZEPRA image
  if (f.programBoot) {
    if (bootLoader)
      unwritable.push_back(
          "the boot image is written only over the air (IP, Ethernet, SMS or PPP)");
    else
      writable = true;
  }
  if (f.programModem) {
    if (!moduleLoader)
      unwritable.push_back(
          "the firmware set carried in this program has no radio-module loader, which the "
          "radio-module firmware is written with");
    else
      writable = true;
  }
  if (nvram) {
    if (!bootLoader)
      unwritable.push_back("the NVRAM erase is done only by the boot loader (the Boot interface)");
    else
      writable = true;
  }
  if (unwritable.empty()) return {};
  std::string reasons;
  // The separator goes before each reason except the first, so a single reason stands without one.
  for (const std::string& r : unwritable) reasons += (reasons.empty() ? "" : "; ") + r;
  return fmt::format("Over the {} interface {}: {}.", interfaceName,
                     writable ? "this firmware set cannot be written in full"
                              : "nothing of this firmware set can be written",
                     reasons);
}

ChooseFileFields FieldsFromSettings(const SessionSettings& s) {
  ChooseFileFields f;
  f.programZepra = s.programZepra;
  f.zepraFileName = s.zepraFileName;
  f.programBoot = s.programBoot;
  f.bootFileName = s.bootFileName;
  f.programModem = s.programModem;
  f.modemFileName = s.modemFileName;
  f.nvramOption = s.nvramEraseMode;
  // The cast mirrors the one in StoreFields: 4294967295 is stored as -1 and comes back as
  // "4294967295", not as "-1", which ReadUnsigned would refuse.
  f.offset = std::to_string(static_cast<std::uint32_t>(s.nvramOffset));
  f.length = std::to_string(static_cast<std::uint32_t>(s.nvramLength));
  f.signature = s.nvramSignature;
  return f;
}

void StoreFields(const ChooseFileFields& f, SessionSettings& s) {
  s.programZepra = f.programZepra;
  s.zepraFileName = f.zepraFileName;
  s.programBoot = f.programBoot;
  s.bootFileName = f.bootFileName;
  s.programModem = f.programModem;
  s.modemFileName = f.modemFileName;
  s.nvramEraseMode = f.nvramOption;
  // Text that is no number is stored as 0. That can happen when another NVRAM option is selected,
  // since the offset and length are then not checked.
  s.nvramOffset = static_cast<std::int32_t>(ReadUnsigned(f.offset).value_or(0));
  s.nvramLength = static_cast<std::int32_t>(ReadUnsigned(f.length).value_or(0));
  s.nvramSignature = f.signature;
}

CChooseFilePage::CChooseFilePage(CTovrelSheet& sheet, ChooseFileView& view,
                                 SessionSettings& settings, FileProbe probe)
    : CCommonPropertyPage(sheet), view_(view), settings_(settings), probe_(std::move(probe)) {}

const char* CChooseFilePage::FilterFor(ChooseFileItem item) {
  return item == ChooseFileItem::kModem ? kHexFilter : kBinaryFilter;
}

void CChooseFilePage::Activate() {
  view_.SetFields(FieldsFromSettings(settings_));
  Update();
}

void CChooseFilePage::OnCheckBox(ChooseFileItem item) {
  // Comes before the focus call, so the view has the new enabled state of the file edit when it is
  // asked to focus it.
  Update();
  view_.FocusFileEdit(item);
}

void CChooseFilePage::OnChanged() { Update(); }

void CChooseFilePage::OnBrowse(ChooseFileItem item) {
  std::optional<std::string> path = view_.ChooseFile(item, FilterFor(item));
  // No path means that nothing was chosen; the old file name and state stay.
  if (!path) return;
  view_.SetFileName(item, *path);
  Update();
}

void CChooseFilePage::OnNext() {
  ChooseFileFields fields = view_.Fields();
  // The rule runs on freshly read fields and probes the ZEPRA file again, so a file that has
  // become unreadable since the last Update stops the move here, without a message.
  if (!ApplyUpdateRule(fields, probe_).nextEnabled) return;  // Next is disabled
  // Needed because ApplyUpdateRule lets overlong values through on purpose. Nothing is stored when
  // this refuses, and the page stays.
  if (std::string error = NvramFitError(fields); !error.empty()) {
    Sheet().ShowMessage(error);
    return;
  }
  StoreFields(fields, settings_);
  Sheet().MoveToNextPage();
}

void CChooseFilePage::Update() {
  // Reads the fields from the view each time, so callers that change a field must do so before
  // calling this.
  ChooseFileState state = ApplyUpdateRule(view_.Fields(), probe_);
  view_.ApplyState(state);
  Sheet().EnableButtons(state.nextEnabled ? kNextButton : 0u);
}

}  // namespace tovrel
