#pragma once
// Pseudo-terminals: the simulated modem's end of a serial line, and tests' serial peers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Status.h"

namespace tovrel::platform {

class PseudoTerminal {
 public:
  // Closes the master side and removes the link, if one was made.
  virtual ~PseudoTerminal() = default;
  // The device a serial client opens (/dev/pts/N, or the link when one was made).
  virtual const std::string& ClientPath() const = 0;
  // Waits up to `timeoutMs` (< 0: without limit) for bytes from the client; the count read,
  // 0 on time-out, -1 on failure. A client closing and reopening its end is not a failure.
  virtual int Read(std::uint8_t* buffer, std::size_t capacity, int timeoutMs) = 0;
  virtual Status Write(const std::uint8_t* bytes, std::size_t length) = 0;
  // The line rate in bit/s that the client last set on its end, 0 when unknown.
  virtual unsigned ClientBaudRate() = 0;
  // Discards bytes written by the client and not yet read.
  virtual void DiscardInput() = 0;
};

// Makes a pseudo-terminal; when `linkPath` is not empty, a symbolic link there points at the
// client device (an existing link is replaced).
Result<std::unique_ptr<PseudoTerminal>> OpenPseudoTerminal(const std::string& linkPath);

}  // namespace tovrel::platform
