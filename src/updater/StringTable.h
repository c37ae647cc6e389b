#pragma once
// The program's string table (ids 102 to 138) and its numbered inserts.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace tovrel {

// The text of string-table entry `id`, or an empty text for an id the table does not hold.
std::string LoadString(int id);

// One insert: a text for "%n!s!", a number for "%n!d!".
using MessageArg = std::variant<std::string, std::int64_t>;

// Replaces "%n!s!" and "%n!d!" (n from 1) with argument n and "%%" with "%"; an insert with no
// argument, or of the other kind, becomes empty text or its value as written. Anything else is
// copied unchanged.
std::string FormatMessageText(std::string_view pattern, std::initializer_list<MessageArg> args);

// LoadString(id) formatted with `args`.
std::string FormatString(int id, std::initializer_list<MessageArg> args = {});

// The fixed version label: product part identifier, "_", version number, space, build date.
const std::string& VersionLabel();

}  // namespace tovrel
