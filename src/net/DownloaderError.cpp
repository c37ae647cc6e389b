/*
 * Holds the fixed set of transfer results and hands them out as pointers to shared, constant
 * objects. Because there is one object per result, callers can compare pointers, as in result ==
 * DownloadOk(), and need not free anything. ErrorForPacketCode translates the protocol's error
 * numbers into these objects.
 */
#include "net/DownloaderError.h"

namespace tovrel {

DownloaderError::DownloaderError(std::uint8_t code, std::string message)
    : code_(code), message_(std::move(message)) {}
DownloaderError::~DownloaderError() = default;
std::uint8_t DownloaderError::Code() const { return code_; }
const std::string& DownloaderError::Message() const { return message_; }

namespace {

struct Instances {
  DownloaderError ok{0, "OK"};
  DownloaderError fileNotFound{1, "File not found."};
  DownloaderError failure{2, "An error has occurred."};
  DownloaderError cancelled{3, "Request cancelled."};
  // Position matters: the entry for code c sits at index c - 10. A new entry must continue the
  // sequence and also needs the array size and the range check in AFTPAccessErrorInstance raised.
  AFTPAccessError aftp[6] = {
      {10, "Timed out while attempting to authenticate. Possibly incorrect password; try again."},
      {11, "The required functionality is not implemented."},
      {12, "An error occurred transmitting the file."},
      {13, "Host unable to support a new connection. Try again later."},
      {14,
       "Unable to communicate with the specified host.\r\nEnsure that a proper domain name has "
       "been provided."},
      {15,
       "Unable to communicate with the specified host.\r\nEnsure that the provided address is "
       "correct and that the host is online."},
  };
  DiscovererError inProgress{30, "A discover is already in-progress."};
};

// Created on first use and never destroyed, so results stay valid until the process ends.
const Instances& All() {
  // Initialization of a local static is thread-safe, so first use may come from several threads at
  // once.
  static const Instances* instances = new Instances();
  return *instances;
}

}  // namespace

const DownloaderError* DownloadOk() { return &All().ok; }
const DownloaderError* FileNotFoundError() { return &All().fileNotFound; }
const DownloaderError* DownloadFailure() { return &All().failure; }
const DownloaderError* RequestCancelledError() { return &All().cancelled; }
const DownloaderError* DiscoverInProgressError() { return &All().inProgress; }

const DownloaderError* AFTPAccessErrorInstance(int code) {
  // Codes outside 10 to 15 give null, which callers must expect; code 12 gives index 2.
  if (code < 10 || code > 15) return nullptr;
  return &All().aftp[code - 10];
}

// Packet codes are numbered apart from Code(): packet code 2 gives the error whose Code() is 10,
// while packet code 3 gives the one whose Code() is 2. The result is not null for any input, as
// unknown codes become the general failure.
const DownloaderError* ErrorForPacketCode(std::uint16_t code) {
  switch (code) {
    case 0:
      return DownloadOk();
    case 1:
      return FileNotFoundError();
    case 2:
      return AFTPAccessErrorInstance(10);
    case 3:
      return DownloadFailure();
    case 4:
      return AFTPAccessErrorInstance(11);
    case 5:
      return AFTPAccessErrorInstance(12);
    case 6:
      return AFTPAccessErrorInstance(13);
    case 7:
      return AFTPAccessErrorInstance(14);
    default:
      return DownloadFailure();
  }
}

}  // namespace tovrel
