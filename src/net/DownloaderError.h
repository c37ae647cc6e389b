#pragma once
// Results of the transfer client and the discovery: immutable instances created once,
// recognised by identity (never by code), never copied or freed.

#include <cstdint>
#include <string>

namespace tovrel {

class DownloaderError {
 public:
  DownloaderError(std::uint8_t code, std::string message);
  virtual ~DownloaderError();
  DownloaderError(const DownloaderError&) = delete;
  DownloaderError& operator=(const DownloaderError&) = delete;

  // Unique within the class.
  virtual std::uint8_t Code() const;
  // The text shown to the user.
  virtual const std::string& Message() const;

 private:
  std::uint8_t code_;
  std::string message_;
};

// Failures of the transfer protocol client.
class AFTPAccessError : public DownloaderError {
 public:
  using DownloaderError::DownloaderError;
};

// Failures of the discovery.
class DiscovererError : public DownloaderError {
 public:
  using DownloaderError::DownloaderError;
};

const DownloaderError* DownloadOk();             // 0 "OK"
const DownloaderError* FileNotFoundError();      // 1 "File not found."
const DownloaderError* DownloadFailure();        // 2 "An error has occurred."
const DownloaderError* RequestCancelledError();  // 3 "Request cancelled."

// The AFTPAccessError with `code` 10 to 15, or null for any other code:
// 10 authentication timed out, 11 not implemented, 12 transmission error, 13 host busy,
// 14 cannot reach the named host (not connected), 15 the host does not answer.
const DownloaderError* AFTPAccessErrorInstance(int code);
inline const DownloaderError* AuthenticationTimeoutError() { return AFTPAccessErrorInstance(10); }
inline const DownloaderError* TransmissionError() { return AFTPAccessErrorInstance(12); }
inline const DownloaderError* HostNameError() { return AFTPAccessErrorInstance(14); }
inline const DownloaderError* HostUnreachableError() { return AFTPAccessErrorInstance(15); }

// DiscovererError 30 "A discover is already in-progress.".
const DownloaderError* DiscoverInProgressError();

// The result for the code of an error packet: 0 OK, 1 file not found, 2 authentication timed
// out, 3 the generic failure, 4 not implemented, 5 transmission error, 6 host busy, 7 host
// name error, above 7 the generic failure.
const DownloaderError* ErrorForPacketCode(std::uint16_t code);

}  // namespace tovrel
