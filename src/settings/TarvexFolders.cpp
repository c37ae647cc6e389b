/*
 * Builds each path from a per-user base folder and one shared name; a failed lookup's status goes
 * back to the caller.
 */
#include "settings/TarvexFolders.h"

#include "platform/Paths.h"

namespace tovrel {

Result<std::string> TarvexConfigFolder() {
  auto base = platform::UserConfigFolder();
  if (!base.ok()) return base.status();
  return *base + "/" + kTarvexFolderName;
}

Result<std::string> TarvexStateFolder() {
  auto base = platform::UserStateFolder();
  if (!base.ok()) return base.status();
  return *base + "/" + kTarvexFolderName;
}

}  // namespace tovrel
