/*
 * Builds error text from errno, worded to read on after a "what: " prefix.
 */
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/SystemError.h"

namespace tovrel::platform {

std::string ErrorText(int error_number) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  std::string text = strerror_r(error_number, buffer, sizeof buffer);
#else
  std::string text =
      strerror_r(error_number, buffer, sizeof buffer) == 0 ? buffer : "unknown error";
#endif
  // The cast matters: tolower on a negative char is undefined.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

int LastErrorNumber() { return errno; }

Status LastError(std::string_view what) {
  // Taken before the strings are built, since an allocation may change errno.
  int err = errno;
  return Status::Error(std::string(what) + ": " + ErrorText(err));
}

}  // namespace tovrel::platform
