#pragma once
// JSON text of the command line's output, and the time its events carry.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/Clock.h"

namespace tovrel::cli {

// `value` as JSON text (`indent` < 0: one line). Bytes that are not valid UTF-8 (a modem's
// product text, a settings file in a Windows code page) become U+FFFD instead of failing.
inline std::string JsonText(const nlohmann::json& value, int indent = -1) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Milliseconds since the program started (since the first call, which Main makes first).
inline std::uint64_t MsSinceStart() {
  static const std::uint64_t start = platform::TickMs();
  return platform::TickMs() - start;
}

// The JSON result of a command: {"event": "result", "ok", "code", "message", "t"}.
inline nlohmann::json ResultEvent(bool ok, const std::string& code, const std::string& message) {
  nlohmann::json j = {{"event", "result"}, {"ok", ok}, {"code", code}};
  if (!message.empty()) j["message"] = message;
  j["t"] = MsSinceStart();
  return j;
}

}  // namespace tovrel::cli
