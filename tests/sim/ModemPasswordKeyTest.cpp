// The simulated modem derives the password key on its own; it must agree with the client's.
#include <gtest/gtest.h>

#include <string>

#include "net/PasswordKey.h"
#include "sim/ModemPasswordKey.h"

namespace tovrel::sim {
namespace {

TEST(ModemPasswordKey, AgreesWithTheClientsKey) {
  using namespace std::string_literals;
  const std::string passwords[] = {
      "",        "pw",     "1234567",    "12345678", "123456789",        "12345678XY",
      "ab\0cd"s, "\0abc"s, "\xff\x80ok", "ZZZZZZZZ", "\x5a\x5a\x5a\x5a", "Tarvex factory password",
  };
  for (const std::string& password : passwords) {
    SCOPED_TRACE(testing::PrintToString(password));
    EXPECT_EQ(ModemPasswordKey(password), tovrel::PasswordKey(password));
  }
  // Only the first eight characters count, on both sides.
  EXPECT_EQ(ModemPasswordKey("12345678"), ModemPasswordKey("12345678 and more"));
  EXPECT_NE(ModemPasswordKey("12345678"), ModemPasswordKey("12345679"));
}

}  // namespace
}  // namespace tovrel::sim
