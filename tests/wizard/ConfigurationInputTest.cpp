/*
 * Checks how typed configuration texts become values: modem addresses, line rates and NVRAM erase
 * choices, the last both as one text and as separate page fields. Each table row feeds one input
 * and compares the result with the exact message, so a change of wording has to be made here too.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "wizard/CChooseFilePage.h"
#include "wizard/ConfigurationInput.h"

namespace tovrel::test {
namespace {

TEST(ModemAddressTest, EachTextGivesItsAddressOrTheMessageTheUserSees) {
  using Error = ModemAddressResult::Error;
  struct Case {
    const char* text;
    Error error;
    const char* host;  // or the message
    std::uint16_t port;
  };
  // Without a port the address gets 17336, but a colon with nothing after it is an error, not a
  // request for the default. Ports run from 1 to 65535 in plain digits, so "+80" is refused. The
  // text fe80::1 must be recognised as IPv6 before the last colon is taken for the start of a
  // port, or it would pass with port 1.
  const Case cases[] = {
      {"10.1.2.3", Error::kNone, "10.1.2.3", 17336},
      {"modem.local:9", Error::kNone, "modem.local", 9},
      {"10.1.2.3:65535", Error::kNone, "10.1.2.3", 65535},
      {"[::1]:17336", Error::kIPv6,
       "[::1]:17336: IPv6 is not supported by the modem's update service", 0},
      {"fe80::1", Error::kIPv6, "fe80::1: IPv6 is not supported by the modem's update service", 0},
      {"10.1.2.3:0", Error::kBadPort, "bad port in 10.1.2.3:0", 0},
      {"10.1.2.3:65536", Error::kBadPort, "bad port in 10.1.2.3:65536", 0},
      {"10.1.2.3:", Error::kBadPort, "bad port in 10.1.2.3:", 0},
      {"10.1.2.3:+80", Error::kBadPort, "bad port in 10.1.2.3:+80", 0},
      {":17336", Error::kNoHost, "no host in :17336", 0},
      {"", Error::kNoHost, "no host in ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ModemAddressResult r = ParseModemAddress(c.text);
    EXPECT_EQ(r.error, c.error);
    // A refused text is judged by its error and message only; the 0 in those rows' port column is
    // not compared.
    if (c.error == Error::kNone) {
      EXPECT_EQ(r.message, "");
      EXPECT_EQ(r.address.host, c.host);
      EXPECT_EQ(r.address.port, c.port);
    } else {
      EXPECT_EQ(r.message, c.host);
    }
  }
  EXPECT_EQ(ParseModemAddress("10.1.2.3").address.Text(), "10.1.2.3:17336");
}

// The code is the rate's position in the list that the message recites, counted from 0: 1200 gives
// 0, 9600 gives 3 and 115200 gives 7.
TEST(LineRateTest, OnlyTheTablesRatesHaveACode) {
  const std::string refused = " is not one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200";
  struct Case {
    const char* rate;
    std::optional<unsigned> code;
  };
  // A leading zero does no harm, but a trailing blank does, and 230400 is refused although it is a
  // proper number.
  const Case cases[] = {{"1200", 0u}, {"9600", 3u},    {"115200", 7u},
                        {"300", {}},  {"0115200", 7u}, {"115200 ", {}},
                        {"", {}},     {"-9600", {}},   {"230400", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(LineRateCode(c.rate), c.code);
    // Tests whether a code is present, not its value, so code 0 for 1200 still counts as accepted.
    EXPECT_EQ(LineRateError(c.rate), c.code ? "" : c.rate + refused);
  }
}

TEST(NvramTextTest, EachTextGivesItsOptionOrTheMessageTheUserSees) {
  struct Case {
    const char* text;
    int mode;
    std::int32_t offset, length;
    const char* signature;
    const char* error;
  };
  const char* digits = "offset:O:L takes two decimal numbers of at most five digits";
  // Keywords match in any case. Five digits are the limit, so 99999 passes and 100000 does not. A
  // refused text leaves nothing of itself behind: "offset:4096:0" comes back as kNvramNone with
  // offset 0, not 4096.
  const Case cases[] = {
      {"none", kNvramNone, 0, 0, "", ""},
      {"ALL", kNvramAll, 0, 0, "", ""},
      {"offset:4096:256", kNvramOffset, 4096, 256, "", ""},
      {"Offset:99999:1", kNvramOffset, 99999, 1, "", ""},
      {"signature:ABCD1234", kNvramSignature, 0, 0, "ABCD1234", ""},
      {"offset:4096:0", kNvramNone, 0, 0, "", "the length to erase must not be 0"},
      {"offset:100000:1", kNvramNone, 0, 0, "", digits},
      {"offset:4096", kNvramNone, 0, 0, "", digits},
      {"offset:x:1", kNvramNone, 0, 0, "", digits},
      {"offset::1", kNvramNone, 0, 0, "", digits},
      {"signature:ABC1234", kNvramNone, 0, 0, "", "the signature must have exactly 8 characters"},
      {"signature", kNvramNone, 0, 0, "", "the signature must have exactly 8 characters"},
      {"all:1", kNvramNone, 0, 0, "", "expected none, all, offset:O:L or signature:S, not all:1"},
      {"erase", kNvramNone, 0, 0, "", "expected none, all, offset:O:L or signature:S, not erase"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    NvramChoice n = ParseNvram(c.text);
    EXPECT_EQ(n.error, c.error);
    EXPECT_EQ(n.mode, c.mode);
    EXPECT_EQ(n.offset, c.offset);
    EXPECT_EQ(n.length, c.length);
    EXPECT_EQ(n.signature, c.signature);
  }
}

// The page's own fields go through the same check: a value that the page refuses is refused
// with the same words, so that both front-ends say the same.
TEST(NvramTextTest, ThePagesFieldsAreCheckedWithTheSameWords) {
  struct Case {
    int option;
    const char* offset;
    const char* length;
    const char* signature;
    const char* error;
  };
  // Only the fields of the chosen option count: kNvramAll accepts a length of "0", which
  // kNvramOffset refuses. The messages for a zero length and for a short signature also stand in
  // the table above, and the two must stay alike.
  const Case cases[] = {
      {kNvramOffset, "0", "1", "", ""},
      {kNvramOffset, "", "1", "", "the offset is not a number"},
      {kNvramOffset, "16", "x", "", "the length is not a number"},
      {kNvramOffset, "16", "0", "", "the length to erase must not be 0"},
      {kNvramSignature, "", "", "1234567", "the signature must have exactly 8 characters"},
      {kNvramAll, "", "0", "", ""},
  };
  for (const Case& c : cases) {
    // The rows have no name, so the three fields together identify a failing one.
    SCOPED_TRACE(std::string(c.offset) + "/" + c.length + "/" + c.signature);
    ChooseFileFields f;
    f.nvramOption = c.option;
    f.offset = c.offset;
    f.length = c.length;
    f.signature = c.signature;
    EXPECT_EQ(NvramValuesError(f), c.error);
  }
}

}  // namespace
}  // namespace tovrel::test
