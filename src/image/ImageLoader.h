#pragma once
// Images from files and from the resources carried inside the program.

#include <memory>
#include <string>

#include "image/ImageFile.h"
#include "platform/Status.h"

namespace tovrel {

// ".hex" or ".hxl" (any case) read as Intel HEX, anything else as raw binary. The error says
// which file, and which line and what is wrong for a bad HEX file.
Result<std::unique_ptr<ImageFile>> ReadImageFile(const std::string& path);
// ReadImageFile, null on any failure.
std::unique_ptr<ImageFile> LoadImageFile(const std::string& path);

// `type` "BIN" or "HEX" (any case); an unknown name or type is an error.
Result<std::unique_ptr<ImageFile>> ReadImageResource(const std::string& name,
                                                     const std::string& type);
// ReadImageResource, null on any failure.
std::unique_ptr<ImageFile> LoadImageResource(const std::string& name, const std::string& type);

}  // namespace tovrel
