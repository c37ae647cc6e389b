/*
 * Text reaches the file and the tee through one private routine, Emit, which also tracks whether a
 * line is open and releases the lines held back until it ends. The public writing methods take the
 * mutex and pass their text to Emit, and those that end a line flush afterwards. Emit expects the
 * mutex to be held and calls the tee under it, so a tee must not call back into the log. The
 * functions outside the class prepare text for log lines.
 */
#include "updater/UpdateLog.h"

#include <fmt/format.h>

#include "platform/Clock.h"
#include "platform/Files.h"

namespace tovrel {

Status UpdateLog::Open(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The old file is closed before the new path is checked, so an early error return leaves no file
  // attached.
  if (file_.is_open()) file_.close();
  file_.clear();
  // A FIFO would block the open below until a reader came, and a socket or another device is
  // no log either.
  if (std::string what = platform::NotRegularFileOrTerminal(path); !what.empty())
    return Status::Error("cannot open the update log " + path + ": it is " + what +
                         ", not a regular file or a terminal");
  bool endsOpen = false;
  {
    std::ifstream existing(path, std::ios::binary | std::ios::ate);
    // Opened at its end, the stream's position is the file's size. An empty file has no last byte
    // to read, and a missing one needs no line end.
    if (existing && existing.tellg() > 0) {
      existing.seekg(-1, std::ios::end);
      char last = '\n';
      endsOpen = existing.get(last) && last != '\n';
    }
  }
  file_.open(path, std::ios::out | std::ios::app | std::ios::binary);
  if (!file_.is_open()) return Status::Error("cannot open the update log " + path);
  if (endsOpen) file_ << '\n' << std::flush;
  lineOpen_ = false;
  ended_ = false;
  return Status::Ok();
}

void UpdateLog::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_.is_open()) file_.close();
}

bool UpdateLog::IsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_.is_open();
}

void UpdateLog::Emit(std::string_view text) {
  // The empty check also protects text.back() below, which needs at least one character.
  if (ended_ || text.empty()) return;
  if (file_.is_open()) file_.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (tee_) tee_(text);
  lineOpen_ = text.back() != '\n';
  if (lineOpen_ || waiting_.empty()) return;
  // The list is moved out first, so the nested Emit calls find waiting_ empty and return before
  // this loop instead of starting it again.
  std::vector<std::string> lines = std::move(waiting_);
  waiting_.clear();
  for (std::string& line : lines) {
    line += '\n';
    Emit(line);
  }
  if (file_.is_open()) file_.flush();
}

void UpdateLog::Write(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  Emit(text);
}

void UpdateLog::LineEnd() {
  std::lock_guard<std::mutex> lock(mutex_);
  Emit("\n");
  if (file_.is_open()) file_.flush();
}

void UpdateLog::Line(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // One lock covers both pieces, so text from another thread cannot land between the line and its
  // end.
  Emit(text);
  Emit("\n");
  if (file_.is_open()) file_.flush();
}

void UpdateLog::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_.is_open()) file_.flush();
}

void UpdateLog::LineWhenLineEnds(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lineOpen_) {
    waiting_.emplace_back(text);
    return;
  }
  Emit(text);
  Emit("\n");
  if (file_.is_open()) file_.flush();
}

void UpdateLog::FinalLine(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ending the open line through Emit also writes the lines waiting for it, so they come between
  // "interrupted!" and `text`.
  if (lineOpen_) Emit("interrupted!\n");
  waiting_.clear();
  Emit(text);
  Emit("\n");
  if (file_.is_open()) file_.flush();
  // Set last, because Emit drops everything once it is true.
  ended_ = true;
}

void UpdateLog::SetTee(std::function<void(std::string_view)> tee) {
  std::lock_guard<std::mutex> lock(mutex_);
  tee_ = std::move(tee);
}

std::string LogTimeText() { return platform::FormatLocalTime("%X"); }
std::string LogDateTimeText() { return platform::FormatLocalTime("%A, %B %d, %Y %X"); }

namespace {

// The length of the valid UTF-8 sequence at the start of `text` (2 to 4), or 0 when there is
// none. Overlong forms, surrogates and values above U+10FFFF are not valid.
std::size_t Utf8SequenceLength(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  std::uint32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 0x82 and ends as 0x20AC.
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0u) != 0x80u) return 0;
    value = (value << 6) | (byte(i) & 0x3Fu);
  }
  if ((length == 3 && value < 0x800) || (length == 4 && value < 0x10000) || value > 0x10FFFF ||
      (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  return length;
}

}  // namespace

std::string EscapedText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t length = c >= 0x80 ? Utf8SequenceLength(text.substr(i)) : 0;
    // U+0080..U+009F, the C1 controls, are encoded as C2 80 .. C2 9F.
    const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (length == 0 || c1) {
      // An invalid byte is escaped alone and reading resumes at the next one, so E2 41 becomes
      // "\xe2A".
      const std::size_t bytes = c1 ? 2 : 1;
      for (std::size_t k = 0; k < bytes; ++k)
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i + k]));
      i += bytes;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

}  // namespace tovrel
