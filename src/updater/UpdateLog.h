#pragma once
// The update log: plain text, flushed at every line end, shared by the update session and the
// serial stages. Safe to use from several threads; each call is atomic.

#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/Status.h"

namespace tovrel {

class UpdateLog {
 public:
  UpdateLog() = default;
  UpdateLog(const UpdateLog&) = delete;
  UpdateLog& operator=(const UpdateLog&) = delete;

  // Appends to `path` from now on. On failure the log stays detached and discards text.
  Status Open(const std::string& path);
  void Close();
  bool IsOpen() const;

  // Writes text without a line end and without flushing.
  void Write(std::string_view text);
  // Writes a line feed and flushes.
  void LineEnd();
  // Write(text) then LineEnd().
  void Line(std::string_view text);
  // Flushes what was written.
  void Flush();

  // Also hands every piece of text to `tee` (for a front-end that echoes the log); may be empty.
  void SetTee(std::function<void(std::string_view)> tee);

 private:
  void Emit(std::string_view text);
  mutable std::mutex mutex_;
  std::ofstream file_;
  std::function<void(std::string_view)> tee_;
};

// Local time of day ("14:03:27") and date with time ("Friday, December 18, 2026 14:03:27"),
// as the log shows them.
std::string LogTimeText();
std::string LogDateTimeText();

// `text` that came from outside the program (a modem's product or revision text) made safe
// for a log line and a terminal: control characters (below 0x20, 0x7F and the C1 range
// U+0080..U+009F) and bytes that are not part of valid UTF-8 become "\xNN"; a backslash
// stays as it is. Valid UTF-8 text without control characters is returned unchanged.
std::string EscapedText(std::string_view text);

}  // namespace tovrel
