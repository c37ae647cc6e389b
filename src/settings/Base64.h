#pragma once
// Base64 with the standard alphabet (A-Z, a-z, 0-9, "+", "/") and "=" padding.

#include <string>
#include <string_view>

namespace tovrel {

// The encoding of `bytes`, padded with "=" to a multiple of four characters, no line breaks.
std::string Base64Encode(std::string_view bytes);

// The bytes encoded in `text`. Characters outside the alphabet, "=" included, are skipped, so
// padding, line breaks and stray characters do not matter; a final group of a single character
// carries no whole byte and is dropped.
std::string Base64Decode(std::string_view text);

}  // namespace tovrel
