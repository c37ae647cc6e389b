#pragma once
// Helpers shared by the tests: temporary folders, waits on conditions with deadlines.

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tovrel::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Polls `condition` every few milliseconds until it holds or `timeout` passes; true if it held.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

std::string ReadFileText(const std::string& path);
void WriteFileText(const std::string& path, const std::string& text);

// The variables that point a program's user folders (HOME, XDG_CONFIG_HOME, XDG_STATE_HOME,
// XDG_RUNTIME_DIR) at "home", "config", "state" and "run" under `root`, which it creates.
std::vector<std::pair<std::string, std::string>> UserFolderEnv(const std::string& root);

// Points HOME and the XDG folders of this test program at a fresh temporary folder (once per
// process, and not again in child processes that inherit them), so that no test reads or
// writes the real user's files or locks. Returns true; call it from a static initialiser.
bool IsolateUserFolders();

// The folder of the built executables (TOVREL_BIN_DIR overrides the build's own).
std::string BinDir();
// The source tree (TOVREL_SOURCE_DIR overrides the build's own).
std::string SourceDir();
// The folder of the carried firmware's files: resources/ of the source tree (the stand-ins), or
// the folder of the maker's images that TOVREL_FIRMWARE_DIR named.
std::string CarriedFirmwareDir();

}  // namespace tovrel::test
