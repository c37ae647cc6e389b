#pragma once
// HMAC-MD5 (RFC 2104) on the system's MD5, for the CRAM-MD5 login of the mail client.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovrel::sms {

using Md5Digest = std::array<std::uint8_t, 16>;

// The MD5 digest of `bytes`.
Md5Digest Md5(std::string_view bytes);

// HMAC-MD5 of `message` under `key`: a key longer than the 64-byte block is hashed first, a
// shorter one padded with zero bytes.
Md5Digest HmacMd5(std::string_view key, std::string_view message);

// The 32 lower-case hexadecimal digits of a digest.
std::string Md5Hex(const Md5Digest& digest);

}  // namespace tovrel::sms
