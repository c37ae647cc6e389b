#pragma once
// The update log: plain text, flushed at every line end, shared by the update session and the
// serial stages. Safe to use from several threads; each call is atomic.

#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Status.h"

namespace tovrel {

class UpdateLog {
 public:
  UpdateLog() = default;
  UpdateLog(const UpdateLog&) = delete;
  UpdateLog& operator=(const UpdateLog&) = delete;

  // Appends to `path` from now on; a file whose last line was left open (a run that was
  // killed) gets its line end first. On failure the log stays detached and discards text.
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
  // Writes `text` as a line (and flushes) at once when no line is open; otherwise right after
  // the open line ends, so that a step's line and its outcome stay together.
  void LineWhenLineEnds(std::string_view text);
  // The last words of a process that ends now: an open line is ended with "interrupted!",
  // `text` is written as a line and flushed, and from then on the log discards all text.
  void FinalLine(std::string_view text);

  // Also hands every piece of text to `tee` (for a front-end that echoes the log); may be empty.
  void SetTee(std::function<void(std::string_view)> tee);

 private:
  void Emit(std::string_view text);
  mutable std::mutex mutex_;
  std::ofstream file_;
  bool lineOpen_ = false;             // text was written since the last line end
  std::vector<std::string> waiting_;  // lines for the end of the open line
  bool ended_ = false;                // FinalLine was written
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
