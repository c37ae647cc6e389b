/*
 * Mirrors one set of images into a folder by walking all image kinds rather than just the map,
 * since absent kinds need their old file deleted.
 */
#include "sim/OtaDump.h"

#include <fmt/format.h>

#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/Files.h"

namespace tovrel::sim {

bool DumpCommittedImages(const std::map<int, std::vector<std::uint8_t>>& images,
                         const std::string& folder, const OtaModem::LogSink& log) {
  Status made = platform::CreateFolders(folder, 0755);
  if (!made) {
    log("dump: " + made.message());
    return false;
  }
  // A failed write clears this flag but the loop goes on, so the other kinds are still brought up
  // to date.
  bool ok = true;
  for (int kind = 0; kind < kOtaImageKinds; ++kind) {
    const std::string path = fmt::format("{}/{}.bin", folder, OtaImageName(kind));
    auto found = images.find(kind);
    if (found == images.end()) {
      // The error code overload does not throw, and a file that was never there is fine.
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
      continue;
    }
    const auto& bytes = found->second;
    Status written = platform::ReplaceFileAtomically(
        path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0644);
    if (!written) {
      log("dump: " + written.message());
      ok = false;
    } else {
      log(fmt::format("dump: {} ({} bytes)", path, bytes.size()));
    }
  }
  return ok;
}

}  // namespace tovrel::sim
