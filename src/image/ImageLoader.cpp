/*
 * Turns a file path or an embedded resource into a loaded ImageFile. Both readers choose the
 * format from text alone, the path's extension or the resource type, then pass a stream to the
 * chosen class's Load and turn its failure into an error that names the source. Embedded bytes are
 * wrapped in a stream buffer so that the same Load serves both. The two pointer-returning
 * functions wrap the readers and drop the error text.
 */
#include "image/ImageLoader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <istream>
#include <streambuf>

#include "image/Resources.h"
#include "platform/SystemError.h"

namespace tovrel {

namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Read-only stream buffer over bytes that outlive it; nothing is copied.
class MemoryBuffer : public std::streambuf {
 public:
  explicit MemoryBuffer(std::span<const std::uint8_t> bytes) {
    // The get area is never written through; streambuf only takes non-const pointers.
    char* begin = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
    // The get area spans all the bytes at once, so the inherited underflow reports end of file
    // after the last one. The inherited seek functions fail, so a Load over this buffer has to
    // read straight through.
    setg(begin, begin, begin + bytes.size());
  }
};

using ImageResult = Result<std::unique_ptr<ImageFile>>;

}  // namespace

ImageResult ReadImageFile(const std::string& path) {
  const auto dot = path.rfind('.');
  // The last dot of the whole path counts, folders included: "fw.hex/image" gives ".hex/image",
  // which matches neither extension and reads as binary.
  const std::string extension = dot == std::string::npos ? std::string() : Lower(path.substr(dot));
  const bool hex = extension == ".hex" || extension == ".hxl";

  // Asked before the file is opened: opening a FIFO for reading waits for a writer, for ever.
  std::error_code ec;
  // This overload does not throw. A missing or unreadable path passes both tests below, and the
  // open then reports the failure.
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (std::filesystem::is_directory(status)) {
    return ImageResult::Error(fmt::format("cannot open {}: it is a folder", path));
  }
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    return ImageResult::Error(fmt::format(
        "cannot open {}: it is not a regular file (a FIFO, a device or a socket)", path));
  }
  std::ifstream in(path, hex ? std::ios::in : std::ios::in | std::ios::binary);
  if (!in.is_open()) {
    return platform::LastError(fmt::format("cannot open {}", path));
  }
  std::unique_ptr<ImageFile> image;
  if (hex) {
    image = std::make_unique<IEHexFile>();
  } else {
    image = std::make_unique<BinFile>();
  }
  if (!image->Load(in)) {
    return ImageResult::Error(fmt::format("{}: {}", path, image->Error()));
  }
  // Reaching the end of the file is normal; failing before it is not.
  if (in.bad() || (in.fail() && !in.eof())) {
    // Load was content with the bytes it got, but the stream broke off, so the partial image is
    // dropped.
    return ImageResult::Error(fmt::format("cannot read {}: reading stopped before the end", path));
  }
  return ImageResult(std::move(image));
}

std::unique_ptr<ImageFile> LoadImageFile(const std::string& path) {
  auto result = ReadImageFile(path);
  if (!result) return nullptr;
  return std::move(result.value());
}

ImageResult ReadImageResource(const std::string& name, const std::string& type) {
  const std::string kind = Lower(type);
  if (kind != "bin" && kind != "hex") {
    return ImageResult::Error(
        fmt::format("resource {}: type \"{}\" is neither BIN nor HEX", name, type));
  }
  const auto bytes = FindResource(name, type);
  if (!bytes) {
    return ImageResult::Error(fmt::format("no resource {} of type {} is carried", name, type));
  }
  // The buffer is declared before the stream that points to it, so it is destroyed after it.
  MemoryBuffer buffer(*bytes);
  std::istream in(&buffer);
  std::unique_ptr<ImageFile> image;
  if (kind == "hex") {
    image = std::make_unique<IEHexFile>();
  } else {
    image = std::make_unique<BinFile>();
  }
  if (!image->Load(in)) {
    return ImageResult::Error(fmt::format("resource {}: {}", name, image->Error()));
  }
  return ImageResult(std::move(image));
}

std::unique_ptr<ImageFile> LoadImageResource(const std::string& name, const std::string& type) {
  auto result = ReadImageResource(name, type);
  if (!result) return nullptr;
  return std::move(result.value());
}

}  // namespace tovrel
