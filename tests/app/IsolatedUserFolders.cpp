// Points HOME and the XDG folders of this test program at a temporary folder before any test
// runs, so that no test reads or writes the real user's files or locks. Child processes that
// the tests start inherit the same folders and keep them.

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "TestSupport.h"

namespace {

constexpr const char* kMarker = "TOVREL_TEST_USER_FOLDERS";

struct IsolatedUserFolders {
  IsolatedUserFolders() {
    if (std::getenv(kMarker)) return;
    dir = std::make_unique<tovrel::test::TempDir>();
    const std::pair<const char*, const char*> folders[] = {{"HOME", "home"},
                                                           {"XDG_CONFIG_HOME", "config"},
                                                           {"XDG_STATE_HOME", "state"},
                                                           {"XDG_RUNTIME_DIR", "run"}};
    for (const auto& [variable, name] : folders) {
      std::string path = dir->File(name);
      std::filesystem::create_directories(path);
      setenv(variable, path.c_str(), 1);
    }
    setenv(kMarker, dir->path().c_str(), 1);
  }
  std::unique_ptr<tovrel::test::TempDir> dir;
};

IsolatedUserFolders g_isolatedUserFolders;

}  // namespace
