/*
 * Describes one firmware image, either a carried resource or a file, and can write it out again in
 * the format the target path asks for. RunImage loads the image, prints its layout, start address
 * and checksum as text or JSON, and saves last. Load and save failures come back as a status whose
 * message goes to standard error, and each kind of failure has its own exit status. The helpers
 * keep no state between calls, and the loaded image is only read once it is in hand.
 */
#include "cli/ImageCommand.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/Json.h"
#include "image/CRC.h"
#include "image/ImageLoader.h"
#include "image/Resources.h"

namespace tovrel::cli {
namespace {

// A dot counts only after the last slash: "out.d/image" has its dot at 3 and its slash at 5, so
// the result is empty, while "out.d/image.HEX" gives ".hex".
std::string LowerExtension(const std::string& path) {
  auto slash = path.find_last_of('/');
  auto dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = path.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

std::string Upper(std::string text) {
  // The cast to unsigned char matters because toupper is undefined for negative values, which a
  // plain char may hold for bytes above 0x7F.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool IsHexPath(const std::string& path) {
  std::string ext = LowerExtension(path);
  return ext == ".hex" || ext == ".hxl";
}

// The checksum the network update sends for an application image: the image after its
// 12-byte header, laid out page by page. Empty when the image is too short to have one.
std::optional<std::uint32_t> ApplicationCrc(const ImageFile& image) {
  constexpr std::uint32_t kSkip = 12;
  const auto& segments = image.Segments();
  // Only the first segment is measured: 12 bytes there give no checksum, 13 are enough.
  if (segments.empty() || segments.front().data.size() <= kSkip) return std::nullopt;
  CRC32 crc;
  std::uint32_t count = 0;
  image.FeedCRC(0xFF, kSkip, crc, count, 12, 4096, false);
  return crc.Value();
}

Status Save(const ImageFile& image, const std::string& path) {
  // The target's extension alone picks the format, whatever the source was, so saving a HEX image
  // to "a.bin" converts it.
  std::unique_ptr<ImageFile> out;
  if (IsHexPath(path))
    out = std::make_unique<IEHexFile>();
  else
    out = std::make_unique<BinFile>();
  for (ImageSegment segment : image.Segments()) out->AddSegment(segment);
  out->SetStartSegment(image.GetStartSegment());
  out->SetStartOffset(image.GetStartOffset());
  // Rendered first, so that an image the format refuses leaves an existing file as it was.
  std::ostringstream content;
  if (!out->Save(content)) {
    return Status::Error(out->Error().empty()
                             ? "cannot write " + path
                             : fmt::format("cannot write {}: {}", path, out->Error()));
  }
  // Opening truncates an existing file, so from here on a failed write no longer leaves the old
  // content.
  std::ofstream file(path, IsHexPath(path) ? std::ios::out | std::ios::trunc
                                           : std::ios::out | std::ios::trunc | std::ios::binary);
  if (!file) return Status::Error("cannot create " + path);
  const std::string bytes = content.str();
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing here brings out a write error, such as a full disk, that the destructor would
  // swallow; a failure of the write above also shows up in this test.
  if (!file.flush()) return Status::Error("cannot write " + path);
  return Status::Ok();
}

}  // namespace

int RunImage(const ImageOptions& options) {
  // A placeholder error that both branches below replace before it is tested.
  Result<std::unique_ptr<ImageFile>> loaded = Status::Error("no image named");
  std::string format;
  if (!options.resource.empty()) {
    std::string type;
    // The name matches in any letter case, and an empty type afterwards means that nothing
    // matched.
    for (const ResourceInfo& r : ListResources()) {
      if (Upper(r.name) == Upper(options.resource)) type = r.type;
    }
    if (type.empty()) {
      std::string names;
      for (const ResourceInfo& r : ListResources()) names += (names.empty() ? "" : ", ") + r.name;
      std::string message =
          "no carried resource named " + options.resource + " (carried: " + names + ")";
      if (options.json)
        std::cout << JsonText(ResultEvent(false, CodeOf(kExitUsage), message)) << '\n';
      std::cerr << "tovrel-cli: " << message << "\n";
      return kExitUsage;
    }
    loaded = ReadImageResource(options.resource, type);
    format = Upper(type) == "HEX" ? "hex" : "bin";
  } else {
    loaded = ReadImageFile(options.file);
    // A file's format is told from its extension, not from its content.
    format = IsHexPath(options.file) ? "hex" : "bin";
  }
  if (!loaded.ok()) {
    // The loader's own reason: the file, and the line and what is wrong in it.
    if (options.json)
      std::cout << JsonText(ResultEvent(false, CodeOf(kExitBadImage), loaded.message())) << '\n';
    std::cerr << "tovrel-cli: " << loaded.message() << "\n";
    return kExitBadImage;
  }
  const ImageFile& image = *loaded.value();
  // Segment and offset are padded to four hex digits, so segment 0x1000 with offset 0 reads
  // "1000:0000".
  std::string start = fmt::format("{:04X}:{:04X}", image.GetStartSegment(), image.GetStartOffset());
  std::optional<std::uint32_t> crc = ApplicationCrc(image);

  if (options.json) {
    nlohmann::json j;
    j["format"] = format;
    j["size"] = image.Size();
    j["segments"] = nlohmann::json::array();
    for (const ImageSegment& s : image.Segments()) {
      j["segments"].push_back(
          {{"segment", s.segment}, {"offset", s.offset}, {"length", s.data.size()}});
    }
    j["start"] = start;
    // An image without a checksum still has the key, with null as its value.
    j["crc32"] = crc ? nlohmann::json(fmt::format("0x{:08x}", *crc)) : nlohmann::json(nullptr);
    std::cout << JsonText(j, 2) << "\n";
  } else {
    std::cout << fmt::format("format:   {}\n", format == "hex" ? "Intel HEX" : "binary");
    std::cout << fmt::format("size:     {} bytes\n", image.Size());
    std::cout << fmt::format("start:    {}\n", start);
    if (crc)
      std::cout << fmt::format("crc32:    0x{:08x} (as sent for the application image)\n", *crc);
    else
      std::cout << "crc32:    none (the image is shorter than its 12-byte header)\n";
    std::cout << fmt::format("segments: {}\n", image.Segments().size());
    std::size_t n = 0;
    for (const ImageSegment& s : image.Segments()) {
      std::cout << fmt::format("  #{:<3} {:04X}:{:04X}  {} bytes\n", n++, s.segment, s.offset,
                               s.data.size());
    }
  }
  // The description is already printed by now, so a failed save changes the exit status but does
  // not take that output back.
  if (!options.saveTo.empty()) {
    Status saved = Save(image, options.saveTo);
    if (!saved.ok()) {
      std::cerr << "tovrel-cli: " << saved.message() << "\n";
      return kExitFailure;
    }
  }
  return kExitOk;
}

}  // namespace tovrel::cli
