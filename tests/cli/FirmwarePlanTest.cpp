/*
 * Tests how a choice of firmware options becomes a plan, and what the plan tells the user.
 * PlanFirmwareSet takes the choice and whether the link is serial, and yields either an error with
 * a message or the ordered steps, the loaded images and the settings. The table test compares all
 * of these with one row per option set and then copies the plan into a SessionSettings through
 * ApplyTo. The text tests check the summary sentence and the message for a broken file.
 */
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "cli/FirmwarePlan.h"
#include "image/Resources.h"

namespace tovrel::cli {
namespace {

using Error = FirmwarePlan::Error;

// One row of the table. Rows are filled by position, so a new field belongs at the end or every
// row has to change. The defaults from error onwards let a row that expects an error stop after
// the error itself, since the test looks at nothing later in that case.
struct PlanCase {
  const char* name;
  bool serial;
  FirmwareChoice choice;  // "FILE" stands for a 100-byte binary, "BAD" for a broken HEX file
  Error error = Error::kNone;
  // The settings the plan gives, and its actions in order ("erase-nvram", "write zepra
  // carried", "write boot file", ...).
  bool customSet = false;
  bool programZepra = true;
  bool programBoot = false;
  // As the rows use it: 0 when nothing is erased, 1 for "all" and 2 for an
  // "offset:<start>:<length>" region.
  int nvramMode = 0;
  std::vector<std::string> actions = {};
};

class PlanTable : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanTable, SetIsTheCarriedImagePlusTheOptions) {
  const PlanCase& c = GetParam();
  test::TempDir dir;
  test::WriteFileText(dir.File("image.bin"), std::string(100, 'x'));
  // The first record is off by one in its checksum. Its bytes 04, 01, 02, 03 and 04 add up to 0E,
  // and a record must sum to 00 in its low byte, which needs F2 where this one has F3.
  test::WriteFileText(dir.File("bad.hex"), ":0400000001020304F3\n:00000001FF\n");
  test::WriteFileText(dir.File("good.hex"),
                      ":100000000102030405060708090A0B0C0D0E0F1068\n:00000001FF\n");
  // Rows are built before the temporary folder exists, so they name files by keyword and the paths
  // are put in here. Other text passes through unchanged. "MISSING" becomes a path at which no
  // file was written.
  auto file = [&](const std::string& s) {
    if (s == "FILE") return dir.File("image.bin");
    if (s == "BAD") return dir.File("bad.hex");
    if (s == "HEX") return dir.File("good.hex");
    if (s == "MISSING") return dir.File("missing.bin");
    return s;
  };
  // The row itself is const, so the paths go into a copy, which is also what the settings are
  // compared with further down.
  FirmwareChoice choice = c.choice;
  choice.zepra = file(choice.zepra);
  choice.bootImage = file(choice.bootImage);
  choice.modem = file(choice.modem);

  FirmwarePlan plan = PlanFirmwareSet(choice, c.serial);
  ASSERT_EQ(plan.error, c.error) << plan.message;
  // A refused choice has no steps worth comparing; it only has to explain itself.
  if (c.error != Error::kNone) {
    EXPECT_FALSE(plan.message.empty());
    return;
  }
  EXPECT_EQ(plan.customSet, c.customSet);
  EXPECT_EQ(plan.programZepra, c.programZepra);
  EXPECT_EQ(plan.programBoot, c.programBoot);
  EXPECT_EQ(plan.nvram.mode, c.nvramMode);
  std::vector<std::string> actions;
  for (const auto& step : plan.steps) {
    // Flattens a step into the form the rows use: a write becomes "write boot file" or "write
    // zepra carried", and other steps keep just their action. Comparing the whole list also fixes
    // the order, with the NVRAM erase and the boot image ahead of the ZEPRA image.
    actions.push_back(step.action == "write" ? "write " + step.image + " " + step.source
                                             : step.action);
    if (step.action == "write") {
      EXPECT_GT(step.bytes, 0u);
      // The plan keeps the images it announces: those are what the update writes.
      const auto& image = step.image == "boot" ? plan.images.boot : plan.images.application;
      // ASSERT rather than EXPECT, because the next line dereferences the image.
      ASSERT_NE(image, nullptr) << step.image;
      EXPECT_EQ(image->Size(), step.bytes);
    }
  }
  EXPECT_EQ(actions, c.actions);

  SessionSettings s;
  plan.ApplyTo(s);
  EXPECT_EQ(s.customSet, c.customSet);
  // Without a custom set only the flag itself is checked. The modem flag is false in all rows that
  // get this far, since each row with a modem file expects a usage error.
  if (c.customSet) {
    EXPECT_EQ(s.programZepra, c.programZepra);
    EXPECT_EQ(s.zepraFileName, choice.zepra);
    EXPECT_EQ(s.programBoot, c.programBoot);
    EXPECT_FALSE(s.programModem);
    EXPECT_EQ(s.nvramEraseMode, c.nvramMode);
  }
}

// The second value is the serial flag, and the same option can fare differently by link: an NVRAM
// erase is accepted over serial only, a boot image over the air only. An error row also fixes the
// kind of error: kUsage for options that do not fit together or the link, kBadImage for a file
// that cannot be used.
INSTANTIATE_TEST_SUITE_P(
    Options, PlanTable,
    ::testing::Values(
        PlanCase{
            "NoOptions", false, {}, Error::kNone, false, true, false, 0, {"write zepra carried"}},
        PlanCase{"ZepraFile",
                 false,
                 {.zepra = "FILE"},
                 Error::kNone,
                 true,
                 true,
                 false,
                 0,
                 {"write zepra file"}},
        PlanCase{"BootImageAddsToTheCarriedImage",
                 false,
                 {.bootImage = "FILE"},
                 Error::kNone,
                 true,
                 true,
                 true,
                 0,
                 {"write boot file", "write zepra carried"}},
        PlanCase{"BootImageAlone",
                 false,
                 {.noZepra = true, .bootImage = "FILE"},
                 Error::kNone,
                 true,
                 false,
                 true,
                 0,
                 {"write boot file"}},
        PlanCase{"NvramAddsToTheCarriedImage",
                 true,
                 {.nvram = "all"},
                 Error::kNone,
                 true,
                 true,
                 false,
                 1,
                 {"erase-nvram", "write zepra carried"}},
        PlanCase{"NvramNoneIsTheCarriedSet",
                 true,
                 {.nvram = "none"},
                 Error::kNone,
                 false,
                 true,
                 false,
                 0,
                 {"write zepra carried"}},
        PlanCase{"NvramAlone",
                 true,
                 {.noZepra = true, .nvram = "offset:4096:256"},
                 Error::kNone,
                 true,
                 false,
                 false,
                 2,
                 {"erase-nvram"}},
        PlanCase{"NothingLeft", false, {.noZepra = true}, Error::kUsage},
        PlanCase{"NothingLeftSerial", true, {.noZepra = true, .nvram = "none"}, Error::kUsage},
        PlanCase{"ZepraAndNoZepra", false, {.zepra = "FILE", .noZepra = true}, Error::kUsage},
        PlanCase{"ModemWithoutAModuleLoader", true, {.modem = "FILE"}, Error::kUsage},
        PlanCase{"ModemOverTheAir", false, {.modem = "FILE"}, Error::kUsage},
        PlanCase{"NvramOverTheAir", false, {.nvram = "all"}, Error::kUsage},
        PlanCase{"BootImageThroughTheBootLoader", true, {.bootImage = "FILE"}, Error::kUsage},
        PlanCase{"BadNvram", true, {.nvram = "offset:1:0"}, Error::kUsage},
        PlanCase{"BrokenHex", false, {.zepra = "BAD"}, Error::kBadImage},
        PlanCase{"MissingFile", false, {.bootImage = "MISSING"}, Error::kBadImage},
        PlanCase{"HexOverTheAir",
                 false,
                 {.zepra = "HEX"},
                 Error::kNone,
                 true,
                 true,
                 false,
                 0,
                 {"write zepra file"}},
        // The boot loader is given a file's bytes as they are: HEX text would be flashed.
        PlanCase{"HexThroughTheBootLoader", true, {.zepra = "HEX"}, Error::kBadImage}),
    [](const ::testing::TestParamInfo<PlanCase>& p) { return std::string(p.param.name); });

// What a build with stand-in images adds to a plan that writes one of them.
std::string StandInSentence() {
  return CarriedFirmwareIsStandIn() ? " This build carries stand-in images, not the maker's "
                                      "firmware; it writes them to a simulated modem only."
                                    : "";
}

TEST(FirmwarePlanText, SaysWhatTheRunWritesInOrder) {
  FirmwareChoice choice;
  choice.nvram = "offset:4096:256";
  FirmwarePlan plan = PlanFirmwareSet(choice, true);
  ASSERT_TRUE(plan.ok()) << plan.message;
  // The name and size are those of the carried image, so replacing that image means updating this
  // text too. The last sentence depends on the build and is therefore added separately.
  EXPECT_EQ(plan.Summary(),
            "This run erases the NVRAM region at offset 4096, length 256, then writes the "
            "carried ZEPRA image ZEPRA_2108_QX4410.BIN (1086140 bytes)." +
                StandInSentence());
}

// The carried image and the NVRAM applet are the build's, and may be stand-ins; a file given
// instead is the user's.
TEST(FirmwarePlanText, SaysWhenTheBuildsImagesAreStandIns) {
  test::TempDir dir;
  test::WriteFileText(dir.File("image.bin"), std::string(100, 'x'));
  struct Case {
    const char* name;
    bool serial;
    FirmwareChoice choice;
    bool carried;
  };
  // The last value says whether the run uses anything that comes with the build. An erase with the
  // user's own ZEPRA file still counts, because the NVRAM applet is the build's.
  const Case cases[] = {
      {"CarriedImage", false, {}, true},
      {"NvramEraseWithAFile", true, {.zepra = dir.File("image.bin"), .nvram = "all"}, true},
      {"FileOverTheAir", false, {.zepra = dir.File("image.bin")}, false},
      {"FileThroughTheBootLoader", true, {.zepra = dir.File("image.bin")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FirmwarePlan plan = PlanFirmwareSet(c.choice, c.serial);
    ASSERT_TRUE(plan.ok()) << plan.message;
    const std::string summary = plan.Summary();
    const bool says = summary.find("stand-in") != std::string::npos;
    // Both conditions must hold: if CarriedFirmwareIsStandIn() is false, no row may show the
    // words, not even those marked as carried.
    EXPECT_EQ(says, c.carried && CarriedFirmwareIsStandIn()) << summary;
  }
}

TEST(FirmwarePlanText, TheLoadersReasonNamesTheFileAndLine) {
  test::TempDir dir;
  test::WriteFileText(dir.File("bad.hex"),
                      ":0400000001020304F2\n:0400100005060708D3\n:00000001FF\n");
  FirmwareChoice choice;
  choice.zepra = dir.File("bad.hex");
  FirmwarePlan plan = PlanFirmwareSet(choice, false);
  EXPECT_EQ(plan.error, Error::kBadImage);
  EXPECT_NE(plan.message.find("bad.hex"), std::string::npos) << plan.message;
  EXPECT_NE(plan.message.find("line 2"), std::string::npos) << plan.message;
}

}  // namespace
}  // namespace tovrel::cli
