/*
 * Finds folders from the environment first and from the system second. The two folder functions
 * share one helper, which turns to the home folder only when their own variable holds no absolute
 * path, and passes on the error when there is no home either.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/Paths.h"
#include "platform/SystemError.h"

namespace tovrel::platform {
namespace {

Result<std::string> HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384u);
  passwd entry{};
  passwd* found = nullptr;
  int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || !found || !found->pw_dir || found->pw_dir[0] != '/') {
    return Result<std::string>::Error(
        "cannot find the home folder: HOME is not set and the user has no home in the user "
        "database");
  }
  // pw_dir points into `buffer`, so the text is copied out before that goes away.
  return std::string(found->pw_dir);
}

// `variable` when it holds an absolute path (relative ones are ignored, as the base-directory
// convention asks), else `fallback` below the home folder.
Result<std::string> XdgFolder(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value && value[0] == '/')
    return std::string(value);
  auto home = HomeFolder();
  if (!home.ok()) return home.status();
  return *home + "/" + fallback;
}

}  // namespace

Result<std::string> ExecutablePath() {
  std::vector<char> buffer(1024);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return LastError("cannot find the path of the running program");
    // readlink reports no truncation, so a completely full buffer counts as cut short: 1024 bytes
    // read into 1024 lead to another try with 2048.
    if (static_cast<std::size_t>(n) < buffer.size())
      return std::string(buffer.data(), static_cast<std::size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

Result<std::string> UserConfigFolder() { return XdgFolder("XDG_CONFIG_HOME", ".config"); }

Result<std::string> UserStateFolder() { return XdgFolder("XDG_STATE_HOME", ".local/state"); }

}  // namespace tovrel::platform
