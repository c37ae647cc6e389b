/*
 * Tests the wizard step where the user chooses image files and an NVRAM erase, from the rule that
 * enables Next to the values that land in the settings. ApplyUpdateRule is checked first as a
 * function from fields to state, with a probe made of lambdas so that no disk is read; the
 * platform's probe is then tried on real files. The last two tests drive the page through a fake
 * view: they write into its fields as a user would, and the page sees a typed value once OnChanged
 * or OnNext is called.
 */
#include <gtest/gtest.h>

#include "WizardFakes.h"

namespace tovrel::test {
namespace {

// A probe that opens every file but "missing.bin" and knows the time of "old.bin" only.
FileProbe TestProbe() {
  FileProbe probe;
  probe.canOpen = [](const std::string& path) { return path != "missing.bin"; };
  // An empty result means the time could not be read, which is not the same as a file that does
  // not open: "new.bin" opens and has no time, so it ends as "Unable to retrieve" with Next still
  // enabled.
  probe.modifiedText = [](const std::string& path) -> std::optional<std::string> {
    if (path == "old.bin") return "01/02/26 09:30";
    return std::nullopt;
  };
  return probe;
}

TEST(ChooseFileRuleTest, Table) {
  struct Case {
    const char* name;
    ChooseFileFields fields;
    bool next;
    // What the rule wants shown as the time. No value means that it leaves the text on the page
    // alone, so a row without one also checks that the rule did not touch it.
    std::optional<std::string> lastModified;
    bool offsetShown = false;
    bool signatureShown = false;
  };
  // Gives each row a fresh default ChooseFileFields with just its own edits, so a row states what
  // differs from an untouched page.
  auto F = [](auto edit) {
    ChooseFileFields f;
    edit(f);
    return f;
  };
  const Case cases[] = {
      {"nothing chosen", F([](ChooseFileFields&) {}), false, std::nullopt},
      {"erase all, nothing else", F([](ChooseFileFields& f) { f.nvramOption = kNvramAll; }), true,
       std::nullopt},
      {"ZEPRA checked without a name", F([](ChooseFileFields& f) { f.programZepra = true; }), false,
       "Invalid ZEPRA bin"},
      {"ZEPRA that does not open", F([](ChooseFileFields& f) {
         f.programZepra = true;
         f.zepraFileName = "missing.bin";
       }),
       false, "Invalid ZEPRA bin"},
      {"ZEPRA with its time", F([](ChooseFileFields& f) {
         f.programZepra = true;
         f.zepraFileName = "old.bin";
       }),
       true, "01/02/26 09:30"},
      {"ZEPRA whose time cannot be read", F([](ChooseFileFields& f) {
         f.programZepra = true;
         f.zepraFileName = "new.bin";
       }),
       true, "Unable to retrieve"},
      {"unchecked ZEPRA leaves the time as it was", F([](ChooseFileFields& f) {
         // The name would block Next if its box were checked; unchecked, it is not looked at, and
         // the Boot file alone makes the choice complete.
         f.zepraFileName = "missing.bin";
         f.programBoot = true;
         f.bootFileName = "boot.bin";
       }),
       true, std::nullopt},
      {"Boot checked without a name", F([](ChooseFileFields& f) { f.programBoot = true; }), false,
       std::nullopt},
      {"Modem checked without a name", F([](ChooseFileFields& f) {
         // The erase alone would enable Next, as the second row shows, so the false here comes
         // from the checked item that has no name.
         f.programModem = true;
         f.nvramOption = kNvramAll;
       }),
       false, std::nullopt},
      {"Offset with offset and length", F([](ChooseFileFields& f) {
         f.nvramOption = kNvramOffset;
         // Zero is a usable offset but not a usable length: "0" with "512" passes, while "16" with
         // "0" in the next row does not.
         f.offset = "0";
         f.length = "512";
       }),
       true, std::nullopt, true},
      {"Offset with length 0", F([](ChooseFileFields& f) {
         f.nvramOption = kNvramOffset;
         f.offset = "16";
         f.length = "0";
       }),
       false, std::nullopt, true},
      {"Offset without an offset", F([](ChooseFileFields& f) {
         f.nvramOption = kNvramOffset;
         f.length = "16";
       }),
       false, std::nullopt, true},
      {"Signature of 8 characters", F([](ChooseFileFields& f) {
         f.nvramOption = kNvramSignature;
         f.signature = "ABCDEFGH";
       }),
       true, std::nullopt, false, true},
      {"Signature of 7 characters", F([](ChooseFileFields& f) {
         f.nvramOption = kNvramSignature;
         f.signature = "ABCDEFG";
       }),
       false, std::nullopt, false, true},
      {"an erase option out of range counts as chosen",
       F([](ChooseFileFields& f) { f.nvramOption = 7; }), true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChooseFileState s = ApplyUpdateRule(c.fields, TestProbe());
    EXPECT_EQ(s.nextEnabled, c.next);
    EXPECT_EQ(s.lastModified, c.lastModified);
    EXPECT_EQ(s.offsetShown, c.offsetShown);
    EXPECT_EQ(s.signatureShown, c.signatureShown);
    // The three enable flags follow the check boxes alone, whatever the names hold.
    EXPECT_EQ(s.zepraEnabled, c.fields.programZepra);
    EXPECT_EQ(s.bootEnabled, c.fields.programBoot);
    EXPECT_EQ(s.modemEnabled, c.fields.programModem);
  }
}

TEST(ChooseFileRuleTest, ThePlatformsProbeOpensTheFileAndReadsItsTime) {
  TempDir dir;
  WriteFileText(dir.File("z.bin"), "image");
  FileProbe probe = DefaultFileProbe();
  EXPECT_TRUE(probe.canOpen(dir.File("z.bin")));
  EXPECT_FALSE(probe.canOpen(dir.File("absent.bin")));
  std::optional<std::string> text = probe.modifiedText(dir.File("z.bin"));
  ASSERT_TRUE(text.has_value());
  // The file was written just now, so its time cannot be compared with a fixed text; the blank
  // between date and time is what can be relied on.
  EXPECT_NE(text->find(' '), std::string::npos);
  EXPECT_FALSE(probe.modifiedText(dir.File("absent.bin")).has_value());
}

// Starts the page with two reasons to refuse Next, a checked ZEPRA without a name and a length of
// 0, so that the test can lift them one at a time. The settings must be in place before MakeSheet,
// which fills the controls from them.
class CChooseFilePageTest : public SheetFixture {
 protected:
  void SetUp() override {
    settings_.customSet = settings_.bootInterface = true;
    settings_.programZepra = true;
    settings_.zepraFileName = "";
    settings_.programModem = false;
    settings_.nvramEraseMode = kNvramOffset;
    settings_.nvramOffset = -1;  // shown as unsigned
    settings_.nvramLength = 0;
    MakeSheet();
  }
};

TEST_F(CChooseFilePageTest, TheControlsFollowTheUserAndNextStoresThem) {
  EXPECT_EQ(Page(), "ChooseFiles");
  // The stored -1 read as 32 unsigned bits, 2^32 - 1.
  EXPECT_EQ(chooseFiles_.fields.offset, "4294967295");
  EXPECT_EQ(chooseFiles_.lastModified, "Invalid ZEPRA bin");
  EXPECT_EQ(sheetView_.buttons, 0u);

  // The fake file dialog answers with this name, and OnBrowse puts it into the field of the item
  // it was called for.
  chooseFiles_.chosen = "z.bin";
  sheet_->ChooseFiles().OnBrowse(ChooseFileItem::kZepra);
  EXPECT_EQ(chooseFiles_.filters, (std::vector<std::string>{"Binary Images (*.bin)|*.bin"}));
  EXPECT_EQ(chooseFiles_.lastModified, "12/18/26 14:00");
  EXPECT_EQ(sheetView_.buttons, 0u);  // length 0

  // Writing a field is silent; OnChanged makes the page apply the rule again.
  chooseFiles_.fields.offset = "32";
  chooseFiles_.fields.length = "128";
  sheet_->ChooseFiles().OnChanged();
  EXPECT_EQ(sheetView_.buttons, static_cast<unsigned>(kNextButton));

  // A newly checked item without a name takes the focus and turns Next off again, although the
  // ZEPRA file and the erase are complete.
  chooseFiles_.fields.programModem = true;
  sheet_->ChooseFiles().OnCheckBox(ChooseFileItem::kModem);
  EXPECT_EQ(chooseFiles_.focused, ChooseFileItem::kModem);
  EXPECT_EQ(sheetView_.buttons, 0u);
  sheet_->OnNext();  // disabled: nothing happens
  EXPECT_EQ(Page(), "ChooseFiles");

  chooseFiles_.chosen = "m.hex";
  sheet_->ChooseFiles().OnBrowse(ChooseFileItem::kModem);
  EXPECT_EQ(chooseFiles_.filters.back(), "Hex Files (*.hex)|*.hex");
  sheet_->OnNext();
  EXPECT_EQ(Page(), "Configuration");
  EXPECT_EQ(settings_.zepraFileName, "z.bin");
  EXPECT_TRUE(settings_.programModem);
  EXPECT_EQ(settings_.modemFileName, "m.hex");
  EXPECT_EQ(settings_.nvramEraseMode, kNvramOffset);
  EXPECT_EQ(settings_.nvramOffset, 32);
  EXPECT_EQ(settings_.nvramLength, 128);
}

// A stored NVRAM value longer than its edit takes is shown whole, and Next refuses it with a
// message instead of storing a cut one (a cut offset erases another region; a cut signature of 9
// characters would pass as one of 8). Once the user enters a value that fits, Next stores it.
TEST(CChooseFilePageStoredValues, AValueThatDoesNotFitIsShownWholeAndRefusedOnNext) {
  struct Case {
    const char* name;
    int mode;
    std::int32_t offset, length;
    const char* signature;
    // Points at the field under test, so one loop body can read and edit the offset, the length or
    // the signature.
    std::string ChooseFileFields::*field;
    const char* shown;
    const char* fits;
  };
  const Case cases[] = {
      {"offset", kNvramOffset, 123456, 16, "", &ChooseFileFields::offset, "123456", "12345"},
      {"length", kNvramOffset, 16, 1234567, "", &ChooseFileFields::length, "1234567", "512"},
      {"signature", kNvramSignature, 0, 0, "ABCDEFGHI", &ChooseFileFields::signature, "ABCDEFGHI",
       "ABCDEFGH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SheetRig r;
    r.settings_.customSet = r.settings_.bootInterface = true;
    r.settings_.programZepra = true;
    r.settings_.zepraFileName = "z.bin";
    r.settings_.programModem = false;
    r.settings_.nvramEraseMode = c.mode;
    r.settings_.nvramOffset = c.offset;
    r.settings_.nvramLength = c.length;
    r.settings_.nvramSignature = c.signature;
    r.MakeSheet();
    ASSERT_EQ(r.Page(), "ChooseFiles");
    EXPECT_EQ(r.chooseFiles_.fields.*c.field, c.shown);

    // A disabled Next would do nothing at all, so the message below shows that Next was enabled
    // and the refusal came from storing the fields.
    r.sheet_->OnNext();
    EXPECT_EQ(r.Page(), "ChooseFiles");
    ASSERT_EQ(r.sheetView_.messages.size(), 1u);
    EXPECT_NE(r.sheetView_.messages[0].find(c.shown), std::string::npos)
        << r.sheetView_.messages[0];
    EXPECT_EQ(r.settings_.nvramOffset, c.offset) << "nothing is stored";
    EXPECT_EQ(r.settings_.nvramLength, c.length);
    EXPECT_EQ(r.settings_.nvramSignature, c.signature);

    r.chooseFiles_.fields.*c.field = c.fits;
    r.sheet_->ChooseFiles().OnChanged();
    r.sheet_->OnNext();
    EXPECT_EQ(r.Page(), "Configuration");
    EXPECT_EQ(r.sheetView_.messages.size(), 1u);
    // Turning the settings back into texts lets a stored number and a stored signature be compared
    // through the same member pointer.
    EXPECT_EQ(FieldsFromSettings(r.settings_).*c.field, c.fits);
  }
}

}  // namespace
}  // namespace tovrel::test
