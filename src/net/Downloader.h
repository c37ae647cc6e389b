#pragma once
// The interfaces of a file-transfer client: download, upload, request-response, and the
// observer that follows a transfer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/DownloaderError.h"

namespace tovrel {

using TransferBytes = std::vector<std::uint8_t>;

// Follows a transfer; called on the thread that runs it.
class DownloadUpdater {
 public:
  // Progress of `name` (`count` bytes so far), or during a discovery an answer's element text
  // with count 0. `flag` is reserved (false).
  virtual void OnData(std::string_view text, std::uint32_t count, bool flag) = 0;
  // The operation on `name` has ended.
  virtual void OnFinished(std::string_view name) = 0;
  virtual ~DownloadUpdater() = default;
};

// One file's outcome in a DownloadAll.
struct DownloadOutcome {
  std::string name;
  const DownloaderError* result = nullptr;
  TransferBytes bytes;
};

class Downloader {
 public:
  virtual ~Downloader() = default;
  // Fetches `name` into `bytes`.
  virtual const DownloaderError* Download(const std::string& name, TransferBytes& bytes) = 0;
  // Fetches each name in turn, one outcome per name attempted (a cancel stops the list); the
  // first failure, or OK.
  virtual const DownloaderError* DownloadAll(const std::vector<std::string>& names,
                                             std::vector<DownloadOutcome>& outcomes) = 0;
  // Any thread: the running operation stops at its next check.
  virtual void Cancel() = 0;
  // Not owned; null for none.
  virtual void SetObserver(DownloadUpdater* observer) = 0;
  virtual DownloadUpdater* GetObserver() const = 0;
};

class Uploader {
 public:
  virtual ~Uploader() = default;
  // Stores `bytes` as `name`.
  virtual const DownloaderError* Upload(const std::string& name, const TransferBytes& bytes) = 0;
  virtual void Cancel() = 0;
};

class DownloaderUploader : public Downloader, public Uploader {
 public:
  // Sends `request` under `name` and collects the server's `response`.
  virtual const DownloaderError* Exchange(const std::string& name, const TransferBytes& request,
                                          TransferBytes& response) = 0;
};

}  // namespace tovrel
