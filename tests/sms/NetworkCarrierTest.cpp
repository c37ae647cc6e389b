// The carrier table: the built-in list, the carriers files and which one is read.
#include <gtest/gtest.h>

#include <filesystem>

#include "TestSupport.h"
#include "sms/NetworkCarrier.h"

namespace tovrel::test {
namespace {

// Keeps the order ListCarriers gives, so comparing with a list checks the order too. The names are
// copied, so the result outlives a temporary table, as in Names(Load()).
std::vector<std::string> Names(const NetworkCarrierSet& table) {
  std::vector<const NetworkCarrier*> list;
  table.ListCarriers(list);
  std::vector<std::string> names;
  for (const NetworkCarrier* c : list) names.push_back(c->GetName());
  return names;
}

// Byte order puts capitals before small letters: "AT&T" comes before "Aliant" because 'T' (0x54)
// is below 'l' (0x6C).
const std::vector<std::string> kBuiltInOrder = {
    "ALLTEL", "AT&T",    "Aliant",     "Bell Mobility", "Cingular", "MTS",   "Nextel",
    "Rogers", "Sasktel", "Sprint PCS", "T-Mobile",      "Telcel",   "Telus", "Verizon"};

// Neither carriers file exists until a test writes it. Load builds a new table each time, so a
// test can change a file and load again.
class CarrierFiles : public ::testing::Test {
 protected:
  std::string Local() const { return dir_.File("carriers.ini"); }
  std::string Shared() const { return dir_.File("share/Carriers.ini"); }
  // The loader is gone when this returns, so the table must hold what it needs by then.
  NetworkCarrierSet Load() {
    NetworkCarrierIniLdr loader(Local(), Shared());
    return NetworkCarrierSet(loader);
  }
  void WriteShared(const std::string& text) {
    std::filesystem::create_directories(dir_.File("share"));
    WriteFileText(Shared(), text);
  }
  TempDir dir_;
};

TEST_F(CarrierFiles, WithoutAFileTheFourteenBuiltInCarriersInByteOrder) {
  NetworkCarrierSet table = Load();
  EXPECT_EQ(Names(table), kBuiltInOrder);
  EXPECT_TRUE(table.SourceFile().empty());
  EXPECT_EQ(table.FindCarrier("AT&T")->GetSMSGateway(),
            table.FindCarrier("Cingular")->GetSMSGateway());
  // A name missing from the table fails here as well, since the invalid carrier's gateway is empty
  // and holds no dot.
  for (const std::string& name : kBuiltInOrder) {
    const std::string& gateway = table.FindCarrier(name)->GetSMSGateway();
    EXPECT_NE(gateway.find('.'), std::string::npos) << name << ": " << gateway;
  }
}

// An unknown name gives a shared object and not null, which is why callers can chain GetSMSGateway
// without a check. SMSAddress turns that object into an empty address, but it does not check the
// number: an empty one still gives "@vtext.com".
TEST_F(CarrierFiles, LookupsAreExactAndUnknownNamesGiveTheInvalidCarrier) {
  NetworkCarrierSet table = Load();
  EXPECT_EQ(table.FindCarrier("verizon"), InvalidCarrier());
  EXPECT_EQ(table.FindCarrier(""), InvalidCarrier());
  EXPECT_EQ(InvalidCarrier()->GetName(), "InvalidCarrier");
  EXPECT_EQ(InvalidCarrier()->GetSMSGateway(), "");
  EXPECT_EQ(SMSAddress("5551234", table.FindCarrier("Verizon")), "5551234@vtext.com");
  EXPECT_EQ(SMSAddress("", table.FindCarrier("Verizon")), "@vtext.com");
  EXPECT_EQ(SMSAddress("5551234", table.FindCarrier("verizon")), "");
}

// The keys under [NetworkCarriers] name the sections to read. Section b has no gateway and c no
// name, so both are dropped without spoiling a.
TEST_F(CarrierFiles, AFileWithOneValidSectionGivesExactlyThatCarrier) {
  WriteShared(
      "[NetworkCarriers]\na=1\nb=1\nc=1\n"
      "[a]\nName=Acme Mobile\nSMSGateway=sms.acme.test\n"
      "[b]\nName=No Gateway\n"
      "[c]\nSMSGateway=no.name.test\n");
  NetworkCarrierSet table = Load();
  EXPECT_EQ(Names(table), std::vector<std::string>{"Acme Mobile"});
  EXPECT_EQ(table.FindCarrier("Acme Mobile")->GetSMSGateway(), "sms.acme.test");
  EXPECT_EQ(table.SourceFile(), Shared());
}

// One listed key is enough to keep the built-in list out, even when its section is unusable.
// Compare the empty [NetworkCarriers] section further down, which does bring the built-in list
// back.
TEST_F(CarrierFiles, EntriesWithoutNameOrGatewayLeaveTheTableEmpty) {
  WriteShared("[NetworkCarriers]\nx=1\n[x]\nName=Only A Name\n");
  EXPECT_TRUE(Names(Load()).empty());
}

// Entries are taken in key order, not file order: zeta stands first in the file, but sorts after
// alpha and so replaces its entry.
TEST_F(CarrierFiles, ARepeatedNameKeepsTheEntryWhoseKeySortsLast) {
  WriteShared(
      "[NetworkCarriers]\nzeta=1\nalpha=1\n"
      "[zeta]\nName=Same\nSMSGateway=from.zeta.test\n"
      "[alpha]\nName=Same\nSMSGateway=from.alpha.test\n");
  EXPECT_EQ(Load().FindCarrier("Same")->GetSMSGateway(), "from.zeta.test");
}

TEST_F(CarrierFiles, ALocalFileHidesTheSharedOneEvenWhenItHasNoCarriers) {
  WriteShared("[NetworkCarriers]\na=1\n[a]\nName=Shared\nSMSGateway=shared.test\n");
  WriteFileText(Local(), "[NetworkCarriers]\nb=1\n[b]\nName=Local\nSMSGateway=local.test\n");
  EXPECT_EQ(Names(Load()), std::vector<std::string>{"Local"});
  // An empty section in the local file: the built-in list, never the shared file.
  WriteFileText(Local(), "[NetworkCarriers]\n[Other]\nName=x\n");
  EXPECT_EQ(Names(Load()), kBuiltInOrder);
}

// The command line's --carrier: any case, but never a guess between two names.
TEST_F(CarrierFiles, ANameInAnotherCaseFindsTheOneCarrierOfThatName) {
  NetworkCarrierSet builtIn = Load();
  EXPECT_EQ(builtIn.FindCarrierIgnoringCase("verizon"), builtIn.FindCarrier("Verizon"));
  EXPECT_EQ(builtIn.FindCarrierIgnoringCase("T-MOBILE"), builtIn.FindCarrier("T-Mobile"));
  // The whole name has to match; "Verizon" is not found as the start of a longer text.
  EXPECT_EQ(builtIn.FindCarrierIgnoringCase("Verizon Wireless"), InvalidCarrier());
  EXPECT_EQ(builtIn.FindCarrierIgnoringCase(""), InvalidCarrier());

  // With two names that differ in case alone, "ACME" still finds its exact match, b.test. "acme"
  // fits both and equals neither, so it gives the invalid carrier.
  WriteShared(
      "[NetworkCarriers]\na=1\nb=1\n"
      "[a]\nName=Acme\nSMSGateway=a.test\n"
      "[b]\nName=ACME\nSMSGateway=b.test\n");
  NetworkCarrierSet twoCases = Load();
  EXPECT_EQ(twoCases.FindCarrierIgnoringCase("ACME")->GetSMSGateway(), "b.test");
  EXPECT_EQ(twoCases.FindCarrierIgnoringCase("acme"), InvalidCarrier());
}

TEST(SMSNumberProblem, NumbersThatCannotStandInAnAddressAreNamedWithTheReason) {
  struct Case {
    const char* number;
    const char* problem;  // part of the text; empty: the number is accepted
  };
  // The literal with \xC3\xA9 is split in two because a hex escape takes in every hex digit that
  // follows: unsplit, "1234" would become part of it.
  const Case cases[] = {
      {"5551234", ""},
      {"+1-555-123.4567", ""},
      {"", ""},  // no number: the address of the trigger is then made without one
      {"555 1234",
       "it holds a space. Give the number as its carrier's gateway takes it, digits "
       "only (5551234)."},
      {"<5551234>", "it holds \"<\""},
      {"5551234>", "it holds \">\""},
      {"5551234@evil.test", "it holds \"@\""},
      {"555,1234", "it holds \",\""},
      {"555\"1234", "it holds \"\"\""},
      {"555\r\nRCPT TO:<x@y>", "it holds a control character"},
      {"555\xC3\xA9"
       "1234",
       "it holds a character outside ASCII"},
      {".5551234", "a dot at its start or end"},
      {"555..1234", "two in a row"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    const std::string problem = SMSNumberProblem(c.number);
    if (std::string(c.problem).empty()) {
      EXPECT_EQ(problem, "");
      continue;
    }
    // rfind with position 0 tests the start of the text. The frame around the reason is the same
    // for each refused number.
    EXPECT_EQ(problem.rfind("The SMS number \"", 0), 0u) << problem;
    EXPECT_NE(problem.find("\" cannot stand in an e-mail address: "), std::string::npos) << problem;
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    // The number with "\r\n" is quoted in its own message, which must stay on one line.
    EXPECT_EQ(problem.find('\n'), std::string::npos) << "shown escaped: " << problem;
  }
}

// A program in a bin folder is sent to share/tovrel beside that folder; one started from a build
// tree finds the file in its own folder.
TEST(SharedCarriersFile, InstalledProgramsUseTheShareFolderOthersTheirOwn) {
  EXPECT_EQ(SharedCarriersFile("/usr/local/bin/tovrel-cli"),
            "/usr/local/share/tovrel/Carriers.ini");
  EXPECT_EQ(SharedCarriersFile("/home/me/tovrel/build/src/cli/tovrel-cli"),
            "/home/me/tovrel/build/src/cli/Carriers.ini");
}

}  // namespace
}  // namespace tovrel::test
