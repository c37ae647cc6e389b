/*
 * Checks the path of the running program and the user's configuration and state folders. The
 * folder tests change environment variables of the whole process, so a scope object puts each one
 * back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/Environment.h"
#include "platform/Paths.h"

namespace tovrel::platform {
namespace {

// Sets or clears an environment variable for a scope.
class ScopedEnv {
 public:
  // A null value clears the variable, which differs from setting it to "". The name is kept as a
  // pointer and must outlive the object, as the string literals used here do.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    old_ = platform::GetEnvironmentVariable(name);
    if (value)
      platform::SetEnvironmentVariable(name, value);
    else
      platform::UnsetEnvironmentVariable(name);
  }
  // A variable that did not exist before is removed again, not left empty.
  ~ScopedEnv() {
    if (old_)
      platform::SetEnvironmentVariable(name_, *old_);
    else
      platform::UnsetEnvironmentVariable(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ExecutablePath, IsTheRunningTestProgram) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path.ok()) << path.message();
  EXPECT_EQ(path->front(), '/');
  // Tied to the name of the test binary: renaming that in the build breaks this check.
  EXPECT_EQ(std::filesystem::path(*path).filename(), "tovrel_platform_tests");
  EXPECT_TRUE(std::filesystem::is_regular_file(*path));
}

TEST(UserFolders, FollowTheXdgVariablesElseTheHomeFolder) {
  ScopedEnv home("HOME", "/home/tester");
  struct Case {
    const char* variable;
    Result<std::string> (*folder)();
    const char* fallback;
  };
  for (const Case& c : {Case{"XDG_CONFIG_HOME", &UserConfigFolder, "/home/tester/.config"},
                        Case{"XDG_STATE_HOME", &UserStateFolder, "/home/tester/.local/state"}}) {
    {
      ScopedEnv set(c.variable, "/elsewhere/folder");
      EXPECT_EQ(c.folder().value(), "/elsewhere/folder") << c.variable;
    }
    // Unset, empty and relative values must all lead to the fallback. The cast gives the list one
    // element type, since nullptr alone would not deduce as a character pointer.
    for (const char* ignored : {static_cast<const char*>(nullptr), "", "relative/folder"}) {
      ScopedEnv set(c.variable, ignored);
      EXPECT_EQ(c.folder().value(), c.fallback)
          << c.variable << "=" << (ignored ? ignored : "(unset)");
    }
  }
}

}  // namespace
}  // namespace tovrel::platform
