#pragma once
// The folders that this program shares with the maker's other tools.

#include <string>

#include "platform/Status.h"

namespace tovrel {

// The folder name below the user's configuration and state folders.
inline constexpr const char* kTarvexFolderName = "Tarvex";

// The user's configuration folder followed by "/Tarvex" (named, not created).
Result<std::string> TarvexConfigFolder();
// The user's state folder followed by "/Tarvex" (named, not created).
Result<std::string> TarvexStateFolder();

}  // namespace tovrel
