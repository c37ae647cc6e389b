#include "cli/FirmwarePlan.h"

#include <fmt/format.h>

#include "image/ImageLoader.h"
#include "image/Resources.h"
#include "serial/SerialUpdater.h"
#include "session/StandInFirmware.h"

namespace tovrel::cli {
namespace {

bool HasHexExtension(const std::string& path) {
  auto dot = path.find_last_of('.');
  auto slash = path.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string ext = path.substr(dot);
  return EqualsIgnoreCase(ext, ".hex") || EqualsIgnoreCase(ext, ".hxl");
}

FirmwarePlan Failed(FirmwarePlan::Error error, std::string message) {
  FirmwarePlan plan;
  plan.error = error;
  plan.message = std::move(message);
  return plan;
}

std::string NvramText(const NvramChoice& n) {
  switch (n.mode) {
    case 1:
      return "erases all of NVRAM";
    case 2:
      return fmt::format("erases the NVRAM region at offset {}, length {}", n.offset, n.length);
    case 3:
      return "erases the NVRAM area of signature " + n.signature;
    default:
      return {};
  }
}

// Every image begins with a header that the update leaves out of its checksum; a file that holds
// no more than that has no firmware in it, and the modem would refuse it only once contacted.
constexpr std::uint32_t kZepraHeaderBytes = 12;
constexpr std::uint32_t kBootHeaderBytes = 8;

// Empty when an image of `bytes` from `file` can be written; otherwise why not.
std::string TooShort(const char* option, const std::string& file, std::uint64_t bytes,
                     std::uint32_t header, const char* what) {
  if (bytes > header) return {};
  return fmt::format(
      "{}: {} holds {} bytes, no more than the {}-byte header of {}: the file is empty or cut "
      "short",
      option, file, bytes, header, what);
}

}  // namespace

std::string FirmwarePlan::Summary() const {
  std::string text = "This run ";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i > 0) text += ", then ";
    text += steps[i].text;
  }
  text += ".";
  // A build's carried images (and the applet that erases NVRAM) may be stand-ins.
  for (const Step& step : steps) {
    if (step.source == "carried" || step.action == "erase-nvram") {
      if (std::string note = StandInNote(); !note.empty()) text += " " + note;
      break;
    }
  }
  return text;
}

void FirmwarePlan::ApplyTo(SessionSettings& s) const {
  if (!customSet) return;
  // As the Choose files page's Next stores its fields; a ZEPRA image without a file name is
  // the carried one.
  ChooseFileFields f;
  f.programZepra = programZepra;
  f.zepraFileName = zepraFileName;
  f.programBoot = programBoot;
  f.bootFileName = bootFileName;
  f.nvramOption = nvram.mode;
  f.offset = std::to_string(nvram.offset);
  f.length = std::to_string(nvram.length);
  f.signature = nvram.signature;
  StoreFields(f, s);
  s.customSet = true;
}

FirmwarePlan PlanFirmwareSet(const FirmwareChoice& c, bool serial,
                             const std::string& interfaceName) {
  using Error = FirmwarePlan::Error;
  if (!c.zepra.empty() && c.noZepra)
    return Failed(Error::kUsage, "--zepra and --no-zepra exclude each other");
  // Options that only one kind of update takes.
  if (serial && !c.bootImage.empty())
    return Failed(Error::kUsage, "--boot-image applies to the IP interface only");
  if (!serial && !c.modem.empty())
    return Failed(Error::kUsage, "--modem applies to the Boot interface only");
  if (!serial && !c.nvram.empty())
    return Failed(Error::kUsage, "--nvram applies to the Boot interface only");

  FirmwarePlan plan;
  if (!c.nvram.empty()) {
    plan.nvram = ParseNvram(c.nvram);
    if (!plan.nvram.error.empty()) return Failed(Error::kUsage, "--nvram: " + plan.nvram.error);
  }
  plan.programZepra = !c.noZepra;
  plan.zepraFileName = c.zepra;
  plan.programBoot = !c.bootImage.empty();
  plan.bootFileName = c.bootImage;
  plan.customSet = c.noZepra || !c.zepra.empty() || plan.programBoot || plan.nvram.mode != 0;

  // What this interface writes of the set, by the wizard's own rule (the Configuration page's):
  // an item it cannot write would be left out without a word.
  ChooseFileFields fields;
  fields.programZepra = plan.programZepra;
  fields.programBoot = plan.programBoot;
  fields.programModem = !c.modem.empty();
  fields.nvramOption = plan.nvram.mode;
  const SetRoute route = serial ? SetRoute::kBootLoader : SetRoute::kOverTheAir;
  if (std::string why = UnwritableSetMessage(
          fields, route, interfaceName.empty() ? (serial ? "Boot" : "IP") : interfaceName,
          CarriedSetHasModuleLoader(route));
      !why.empty())
    return Failed(Error::kUsage, why);
  // The order the updaters keep: the NVRAM erase before the ZEPRA stage; over the air the boot
  // image before the application image.
  if (plan.nvram.mode != 0) {
    FirmwarePlan::Step step;
    step.action = "erase-nvram";
    step.text = NvramText(plan.nvram);
    plan.steps.push_back(step);
  }
  if (plan.programBoot) {
    auto image = ReadImageFile(c.bootImage);
    if (!image.ok()) return Failed(Error::kBadImage, "--boot-image: " + image.message());
    FirmwarePlan::Step step{"write", "boot", "file", c.bootImage, image.value()->Size(), {}};
    if (std::string why =
            TooShort("--boot-image", c.bootImage, step.bytes, kBootHeaderBytes, "a boot image");
        !why.empty())
      return Failed(Error::kBadImage, why);
    step.text = fmt::format("writes the boot image {} ({} bytes)", c.bootImage, step.bytes);
    plan.steps.push_back(step);
    plan.images.boot = std::move(image.value());
  }
  if (plan.programZepra) {
    FirmwarePlan::Step step{"write", "zepra", "carried", kZepraResource, 0, {}};
    if (c.zepra.empty()) {
      auto image = ReadImageResource(kZepraResource, "BIN");
      if (!image.ok()) return Failed(Error::kBadImage, image.message());
      step.bytes = image.value()->Size();
      step.text =
          fmt::format("writes the carried ZEPRA image {} ({} bytes)", kZepraResource, step.bytes);
      plan.images.application = std::move(image.value());
    } else {
      // The boot loader is given the file's bytes as they are.
      if (serial && HasHexExtension(c.zepra)) {
        return Failed(Error::kBadImage,
                      "--zepra: " + c.zepra +
                          " is an Intel HEX file, but the boot loader writes a file's bytes as "
                          "they are: give the binary image (tovrel-cli image " +
                          c.zepra + " --save FILE.bin makes one)");
      }
      auto image = ReadImageFile(c.zepra);
      if (!image.ok()) return Failed(Error::kBadImage, "--zepra: " + image.message());
      step.source = "file";
      step.name = c.zepra;
      step.bytes = image.value()->Size();
      if (std::string why =
              TooShort("--zepra", c.zepra, step.bytes, kZepraHeaderBytes, "a ZEPRA image");
          !why.empty())
        return Failed(Error::kBadImage, why);
      step.text = fmt::format("writes the ZEPRA image {} ({} bytes)", c.zepra, step.bytes);
      plan.images.application = std::move(image.value());
    }
    plan.steps.push_back(step);
  }
  return plan;
}

}  // namespace tovrel::cli
