#pragma once
// The Choose files page (the switch "fromfiles"): which images to write, from which files, and
// whether to erase NVRAM first. Every change applies the update rule, which enables the file
// edits, shows the NVRAM values of the chosen option, reports the ZEPRA file's last change and
// enables Next only for a complete set. Next stores the choices into the run's settings.
// User-interface thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/SessionSettings.h"
#include "wizard/CCommonPropertyPage.h"

namespace tovrel {

enum class ChooseFileItem { kZepra, kBoot, kModem };

// NVRAM erase options, as nvramEraseMode holds them.
enum NvramOption : int { kNvramNone = 0, kNvramAll = 1, kNvramOffset = 2, kNvramSignature = 3 };

// The page's controls as the user left them.
struct ChooseFileFields {
  bool programZepra = false;
  std::string zepraFileName;
  bool programBoot = false;
  std::string bootFileName;
  bool programModem = false;
  std::string modemFileName;
  int nvramOption = kNvramNone;  // outside 0 to 3: no option selected
  // As typed, at most 5 digits; a stored value is shown whole, however long.
  std::string offset;
  std::string length;
  std::string signature;  // as typed, at most 8 characters; a stored value is shown whole
};

// What the update rule makes of the fields.
struct ChooseFileState {
  // Each file edit and its "..." button.
  bool zepraEnabled = false;
  bool bootEnabled = false;
  bool modemEnabled = false;
  // The text after "Last Modified:"; nothing: leave it as it is.
  std::optional<std::string> lastModified;
  // Offset, length and their labels; the signature and its label.
  bool offsetShown = false;
  bool signatureShown = false;
  bool nextEnabled = false;
};

// How the rule looks at the ZEPRA file.
struct FileProbe {
  // Whether the file opens for reading.
  std::function<bool(const std::string& path)> canOpen;
  // Its last change, as the user's short date, a space and the time without seconds; nothing
  // when it cannot be read.
  std::function<std::optional<std::string>(const std::string& path)> modifiedText;
};
// The platform's: the file opened, its last-write time in local time.
FileProbe DefaultFileProbe();

// The update rule, for a page or a front-end that checks a set without one.
ChooseFileState ApplyUpdateRule(const ChooseFileFields& fields, const FileProbe& probe);

// Why the NVRAM values of the chosen option keep Next disabled ("the length to erase must not
// be 0"), or empty when they are valid (always for "None" and "All").
std::string NvramValuesError(const ChooseFileFields& fields);

// Why Next refuses the NVRAM values of the chosen option: one is longer than its edit takes
// (an offset or a length of more than five digits, a signature of more than eight characters,
// as a settings file may hold), and is not to be cut to fit. Empty when each fits. Such a value
// does not disable Next, so that Next can say this.
std::string NvramFitError(const ChooseFileFields& fields);

// The NVRAM option as a text, for a front-end without the page's controls: "none", "all",
// "offset:O:L" or "signature:S" (the names in any case). O and L are decimal numbers of at most
// five digits, as the page's edits hold them; the values are then checked as the page checks
// them (NvramValuesError).
struct NvramChoice {
  int mode = kNvramNone;  // an NvramOption
  std::int32_t offset = 0;
  std::int32_t length = 0;
  std::string signature;
  std::string error;  // what is wrong with the text; empty when it is valid
};
NvramChoice ParseNvram(std::string_view text);

// How an interface writes a firmware set: through the modem's boot loader ("Boot"), or over
// the air (every other interface).
enum class SetRoute { kBootLoader, kOverTheAir };

// Whether the firmware set carried in this program, as the updaters of `route` use it, has the
// radio-module loader through which a radio-module firmware file is written.
bool CarriedSetHasModuleLoader(SetRoute route);

// The rule both front-ends apply before the modem is contacted, once the interface is known:
// every item that the fields choose must be one that `route` writes. Returns why not, naming
// each chosen item that the interface `interfaceName` cannot write ("Over the IP interface
// nothing of this firmware set can be written: the NVRAM erase is done only by the boot loader
// (the Boot interface)."), or "There is nothing to write: ..." when nothing is chosen;
// empty when every chosen item can be written. `moduleLoader`: CarriedSetHasModuleLoader.
std::string UnwritableSetMessage(const ChooseFileFields& fields, SetRoute route,
                                 const std::string& interfaceName, bool moduleLoader);

// The fields shown for the run's settings (offset and length as unsigned decimal).
ChooseFileFields FieldsFromSettings(const SessionSettings& settings);
// Stores the fields into the run's settings as Next does (offset and length read as unsigned
// decimal, 0 when they are not numbers).
void StoreFields(const ChooseFileFields& fields, SessionSettings& settings);

class ChooseFileView {
 public:
  virtual ~ChooseFileView() = default;
  // Sets every control.
  virtual void SetFields(const ChooseFileFields& fields) = 0;
  // The controls as they are now.
  virtual ChooseFileFields Fields() const = 0;
  virtual void ApplyState(const ChooseFileState& state) = 0;
  // Puts the focus into an item's file edit.
  virtual void FocusFileEdit(ChooseFileItem item) = 0;
  // Sets an item's file edit.
  virtual void SetFileName(ChooseFileItem item, const std::string& path) = 0;
  // The file chooser with `filter` ("Binary Images (*.bin)|*.bin"); nothing when cancelled.
  virtual std::optional<std::string> ChooseFile(ChooseFileItem item, const std::string& filter) = 0;
};

class CChooseFilePage : public CCommonPropertyPage {
 public:
  static constexpr const char* kCaption = "Choose files";
  static constexpr const char* kInvalidZepra = "Invalid ZEPRA bin";
  static constexpr const char* kUnableToRetrieve = "Unable to retrieve";
  static constexpr const char* kBinaryFilter = "Binary Images (*.bin)|*.bin";
  static constexpr const char* kHexFilter = "Hex Files (*.hex)|*.hex";
  static constexpr std::size_t kSignatureLength = 8;
  // The most digits that the offset and length edits take.
  static constexpr std::size_t kNvramDigits = 5;

  // `view` and `settings` must outlive the page.
  CChooseFilePage(CTovrelSheet& sheet, ChooseFileView& view, SessionSettings& settings,
                  FileProbe probe = DefaultFileProbe());

  static const char* FilterFor(ChooseFileItem item);

  // Sets the controls from the settings and applies the rule.
  void Activate() override;
  // A check box changed: applies the rule and puts the focus into its file edit.
  void OnCheckBox(ChooseFileItem item);
  // An option or the text of an edit changed: applies the rule.
  void OnChanged();
  // An item's "..." button: a chosen file goes into its edit and the rule is applied.
  void OnBrowse(ChooseFileItem item);
  // Stores the choices and goes on to the Configuration page; an NVRAM value that does not fit
  // (NvramFitError) is refused with a message instead, and nothing is stored.
  void OnNext() override;

 private:
  void Update();

  ChooseFileView& view_;
  SessionSettings& settings_;
  FileProbe probe_;
};

}  // namespace tovrel
