/*
 * Reads the host name with gethostname into a buffer sized at run time.
 */
#include <unistd.h>

#include <climits>
#include <vector>

#include "platform/HostName.h"
#include "platform/SystemError.h"

namespace tovrel::platform {

Result<std::string> HostName() {
  long max = ::sysconf(_SC_HOST_NAME_MAX);
  std::vector<char> buffer((max > 0 ? static_cast<std::size_t>(max) : 255u) + 1u, '\0');
  // The last byte is withheld, so it stays zero and always ends the text.
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0)
    return LastError("cannot read the host name");
  return std::string(buffer.data());
}

}  // namespace tovrel::platform
