#pragma once
// Where the program lives and where the user keeps configuration and state.

#include <string>

#include "platform/Status.h"

namespace tovrel::platform {

// The full path of the running executable, symbolic links resolved.
Result<std::string> ExecutablePath();

// The user's configuration folder: XDG_CONFIG_HOME when set to an absolute path, else
// ~/.config. The folder is named, not created.
Result<std::string> UserConfigFolder();

// The user's state folder (logs and other data that outlive a run): XDG_STATE_HOME when set to
// an absolute path, else ~/.local/state. Named, not created.
Result<std::string> UserStateFolder();

}  // namespace tovrel::platform
