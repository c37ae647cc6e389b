#pragma once
// Small text readings of the command line's options.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wizard/TextInput.h"

namespace tovrel::cli {

// EqualsIgnoreCase and ParseUnsigned, shared with the pages.
using tovrel::EqualsIgnoreCase;
using tovrel::ParseUnsigned;
// "0c1401..." for raw bytes.
std::string HexBytes(std::string_view bytes);

}  // namespace tovrel::cli
