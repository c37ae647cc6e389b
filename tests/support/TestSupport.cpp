/*
 * Gives tests private folders, whole-file reads and writes, a polling wait and the locations of
 * the build. UserFolderEnv lays out user folders under a given root, and IsolateUserFolders
 * applies that layout to the test process itself, using a TempDir that lives as long as the
 * program. The file helpers report no errors: a file that cannot be opened reads as an empty
 * string.
 */
#include "TestSupport.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/Environment.h"

namespace tovrel::test {

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto candidate = base / ("tovrel-test-" + std::to_string(rd()));
    // Returns false when the folder already exists, so a name in use leads to another draw; other
    // failures throw.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate.string();
      break;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports a failed removal without throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    // Checks once more at the deadline, so a condition that came true since the last check still
    // counts.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::pair<std::string, std::string>> UserFolderEnv(const std::string& root) {
  std::vector<std::pair<std::string, std::string>> env = {{"HOME", root + "/home"},
                                                          {"XDG_CONFIG_HOME", root + "/config"},
                                                          {"XDG_STATE_HOME", root + "/state"},
                                                          {"XDG_RUNTIME_DIR", root + "/run"}};
  for (const auto& [variable, path] : env) std::filesystem::create_directories(path);
  return env;
}

bool IsolateUserFolders() {
  constexpr const char* kMarker = "TOVREL_TEST_USER_FOLDERS";
  // A child that inherits the marker keeps the folders its parent set up.
  if (platform::GetEnvironmentVariable(kMarker)) return true;
  // Lives until the program ends; removed then with everything in it.
  static TempDir dir;
  for (const auto& [variable, path] : UserFolderEnv(dir.path())) {
    platform::SetEnvironmentVariable(variable, path);
  }
  platform::SetEnvironmentVariable(kMarker, dir.path());
  return true;
}

std::string BinDir() {
  auto dir = platform::GetEnvironmentVariable("TOVREL_BIN_DIR");
  // An empty variable counts as unset.
  return dir && !dir->empty() ? *dir : TOVREL_BUILD_BIN_DIR;
}

std::string SourceDir() {
  auto dir = platform::GetEnvironmentVariable("TOVREL_SOURCE_DIR");
  return dir && !dir->empty() ? *dir : TOVREL_SOURCE_ROOT;
}

std::string CarriedFirmwareDir() { return TOVREL_CARRIED_FIRMWARE_DIR; }

}  // namespace tovrel::test
