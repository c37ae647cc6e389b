#pragma once

#include <string>

#include "cli/Cli.h"

namespace tovrel::cli {

struct ImageOptions {
  std::string file;      // an image file, or
  std::string resource;  // the name of a carried resource
  std::string saveTo;    // write the image in the format of this file's extension
  bool json = false;
};

// `tovrel-cli image`: describes an image (format, segments, size, start, CRC-32 as the network
// update sends it for the application image) and optionally saves it in another format.
int RunImage(const ImageOptions& options);

}  // namespace tovrel::cli
