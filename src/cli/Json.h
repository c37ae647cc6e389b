#pragma once
// JSON text of the command line's output.

#include <nlohmann/json.hpp>
#include <string>

namespace tovrel::cli {

// `value` as JSON text (`indent` < 0: one line). Bytes that are not valid UTF-8 (a modem's
// product text, a settings file in a Windows code page) become U+FFFD instead of failing.
inline std::string JsonText(const nlohmann::json& value, int indent = -1) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tovrel::cli
