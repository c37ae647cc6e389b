// MD5, HMAC-MD5 and the CRAM-MD5 answer against their published examples, and against the
// system's cryptographic library on inputs around the block boundaries.
#include <gtest/gtest.h>

#include <random>

#include "platform/TlsStream.h"
#include "settings/Base64.h"
#include "sms/Md5.h"
#include "sms/SMTPClient.h"

namespace tovrel::sms {
namespace {

// The plain digest cases leave the key empty and do not use it.
struct Vector {
  std::string key;
  std::string message;
  const char* hex;
};

// The 62-character message leaves no room in its 64-byte block for the padding, so a second block
// is needed; the 80-character one fills a block with data and goes on into another.
TEST(Md5, PublishedDigests) {
  const Vector cases[] = {
      {"", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"", "a", "0cc175b9c0f1b6a831c399e269772661"},
      {"", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Vector& v : cases) EXPECT_EQ(Md5Hex(Md5(v.message)), v.hex) << v.message;
}

// The keys cover both ways of reaching block size: 16 and 4 bytes are filled up with zeros, 80
// bytes are hashed. The last message, 73 bytes long, also crosses a block.
TEST(HmacMd5, PublishedDigestsIncludingKeysLongerThanABlock) {
  const Vector cases[] = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      // A key longer than the 64-byte block is hashed first.
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  for (const Vector& v : cases) EXPECT_EQ(Md5Hex(HmacMd5(v.key, v.message)), v.hex) << v.message;
}

// MD5 appends one byte and an 8-byte length, so 55 bytes just fit a block (55 + 1 + 8 = 64) and 56
// need another; 119 and 120 are the same edge one block later. Key lengths 63, 64 and 65 surround
// the point where hashing the key begins.
TEST(HmacMd5, AgreesWithTheSystemLibraryAroundBlockBoundaries) {
  // The fixed seed gives the same keys and messages on every run, so a failure can be repeated.
  std::mt19937 random(11);
  auto bytes = [&](std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(random() & 0xFF);
    return s;
  };
  for (std::size_t keyLength : {0u, 1u, 63u, 64u, 65u, 200u}) {
    for (std::size_t length : {0u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
      std::string key = bytes(keyLength), message = bytes(length);
      auto expected = platform::SystemHmacMd5(key, message);
      ASSERT_TRUE(expected.ok()) << expected.message();
      Md5Digest ours = HmacMd5(key, message);
      // Raw bytes are compared; building the string from iterators keeps zero bytes inside the
      // digest.
      EXPECT_EQ(std::string(ours.begin(), ours.end()), *expected)
          << "key " << keyLength << ", message " << length;
    }
  }
}

// The password is the HMAC key and the challenge the message. The answer is the user name, a space
// and the digest in lower-case hex; Base64 is applied by the caller, as the second check shows.
TEST(CramMd5, TheExampleOfItsDefinition) {
  const std::string response = SMTPClient::CramMd5Response(
      "tim", "tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>");
  EXPECT_EQ(response, "tim b913a602c7eda7a495b4e6e7334d3890");
  EXPECT_EQ(Base64Encode(response), "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw");
}

}  // namespace
}  // namespace tovrel::sms
