/*
 * Computes MD5 digests and, from two nested MD5 passes over a padded key, the HMAC of a message.
 */
#include "sms/Md5.h"

#include <cstddef>

#include "net/MD5.h"

namespace tovrel::sms {
namespace {
constexpr std::size_t kBlockBytes = 64;  // MD5's block, HMAC's key length
}  // namespace

Md5Digest Md5(std::string_view bytes) { return MD5::Of(bytes); }

Md5Digest HmacMd5(std::string_view key, std::string_view message) {
  std::string block(kBlockBytes, '\0');
  // A key of exactly 64 bytes is used as it is; one of 65 is replaced by its 16-byte digest, and
  // the other 48 bytes of the block stay zero.
  if (key.size() > kBlockBytes) {
    Md5Digest hashed = Md5(key);
    block.replace(0, hashed.size(), reinterpret_cast<const char*>(hashed.data()), hashed.size());
  } else {
    block.replace(0, key.size(), key);
  }
  std::string inner(kBlockBytes, '\0'), outer(kBlockBytes, '\0');
  for (std::size_t i = 0; i < kBlockBytes; ++i) {
    inner[i] = static_cast<char>(block[i] ^ 0x36);
    outer[i] = static_cast<char>(block[i] ^ 0x5c);
  }
  MD5 first;
  first.Update(inner);
  first.Update(message);
  Md5Digest innerDigest = first.Final();
  MD5 second;
  second.Update(outer);
  // The raw 16 bytes go in, not their hexadecimal text.
  second.Update(innerDigest.data(), innerDigest.size());
  return second.Final();
}

std::string Md5Hex(const Md5Digest& digest) { return MD5::Hex(digest); }

}  // namespace tovrel::sms
