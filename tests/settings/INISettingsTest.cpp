/*
 * Runs the settings class against real files in a temporary directory: a test writes exact text,
 * calls getters or setters, and compares the returned values or the whole file afterwards. Getters
 * are checked for falling back to the caller's default, setters for changing nothing beyond the
 * requested key. The fixture builds its INISettings before any file exists and tests write the
 * file underneath it, so calls must see what is on disk at that moment. Setters report failure
 * through their result, and after a refusal the file must still be what it was.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "TestSupport.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "settings/INISettings.h"

namespace tovrel {
namespace {

namespace fs = std::filesystem;
using test::ReadFileText;
using test::TempDir;
using test::WriteFileText;

class INISettingsTest : public ::testing::Test {
 protected:
  // Only the path is prepared here. Tests that never call Write rely on the file being absent.
  INISettingsTest() : path_(dir_.File("settings.ini")), ini_(path_) {}
  void Write(const std::string& text) { WriteFileText(path_, text); }
  std::string Text() const { return ReadFileText(path_); }

  // Members are initialised in declaration order: path_ comes from dir_ and ini_ from path_, so
  // reordering them would use an unconstructed member.
  TempDir dir_;
  std::string path_;
  INISettings ini_;
};

TEST_F(INISettingsTest, NamesMatchWithoutLetterCaseAndBlanksAreTrimmed) {
  // Blanks sit inside the brackets, before the key and on both sides of the value, so "  Baud =  7
  // " has to come back as "7".
  Write("[ Download ]\n  Baud =  7  \nIP0=10.0.0.5\n[SMTP]\nServer = mail.example.com\n");
  EXPECT_EQ(ini_.GetString("download", "BAUD", "x"), "7");
  EXPECT_EQ(ini_.GetInt("DOWNLOAD", "baud", 0), 7);
  EXPECT_EQ(ini_.GetString("Download", "ip0", ""), "10.0.0.5");
  EXPECT_EQ(ini_.GetString("smtp", "server", ""), "mail.example.com");
  EXPECT_EQ(ini_.GetString("SMTP", "Baud", "none"), "none") << "a key of another section";
}

TEST_F(INISettingsTest, MissingFileSectionOrKeyGivesTheDefault) {
  EXPECT_EQ(ini_.GetString("Download", "Port", "COM1"), "COM1");
  EXPECT_EQ(ini_.GetInt("Download", "Baud", 7), 7);
  EXPECT_TRUE(ini_.GetBool("Download", "Flag", true));
  EXPECT_FALSE(fs::exists(path_)) << "reading creates nothing";

  // Neither the commented-out COM9 nor the COM5 of another section may answer for Port in
  // [Download].
  Write("; Port=COM9\n[Download]\nInterface=IP\nEmpty=\n[Other]\nPort=COM5\n");
  EXPECT_EQ(ini_.GetString("Download", "Port", "COM1"), "COM1");
  EXPECT_EQ(ini_.GetString("Missing", "Port", "COM1"), "COM1");
  EXPECT_EQ(ini_.GetString("Download", "Empty", "default"), "") << "an empty value is a value";
}

TEST_F(INISettingsTest, FirstSectionAndFirstKeyOfARepeatedNameCount) {
  // [a] is the same name as [A], so it is a repeated section. Its key "only" stays invisible even
  // though the first section has no such key.
  Write("[A]\nk=first\nk=second\n[B]\nk=b\n[a]\nk=third\nonly=later\n");
  EXPECT_EQ(ini_.GetString("A", "k", ""), "first");
  EXPECT_EQ(ini_.GetString("A", "only", "none"), "none");
  ASSERT_TRUE(ini_.SetString("A", "k", "new"));
  // The write follows the same rule as the read: the first k changes, while the second k and the
  // one in [a] stay.
  EXPECT_EQ(Text(), "[A]\nk=new\nk=second\n[B]\nk=b\n[a]\nk=third\nonly=later\n");
}

TEST_F(INISettingsTest, StringsAreCutAt511Characters) {
  Write("[S]\nlong=" + std::string(600, 'v') + "\nexact=" + std::string(511, 'e') + "\n");
  EXPECT_EQ(ini_.GetString("S", "long", ""), std::string(511, 'v'));
  EXPECT_EQ(ini_.GetString("S", "exact", ""), std::string(511, 'e'));
  // The limit covers the default as well: 520 characters come back as 511.
  EXPECT_EQ(ini_.GetString("S", "missing", std::string(520, 'd')), std::string(511, 'd'));
}

TEST_F(INISettingsTest, GetBoolComparesExactly) {
  Write("[S]\nt=true\none=1\nf=false\nzero=0\ncaps=TRUE\nyes=yes\ntwo=2\nempty=\n");
  struct Case {
    const char* key;
    // Equal columns mean the text was recognised. Where they differ, the default came back, as for
    // "TRUE": values are case-sensitive although names are not.
    bool whenDefaultFalse, whenDefaultTrue;
  };
  for (const Case& c :
       {Case{"t", true, true}, Case{"one", true, true}, Case{"f", false, false},
        Case{"zero", false, false}, Case{"caps", false, true}, Case{"yes", false, true},
        Case{"two", false, true}, Case{"empty", false, true}, Case{"absent", false, true}}) {
    EXPECT_EQ(ini_.GetBool("S", c.key, false), c.whenDefaultFalse) << c.key;
    EXPECT_EQ(ini_.GetBool("S", c.key, true), c.whenDefaultTrue) << c.key;
  }
}

TEST_F(INISettingsTest, GetIntReadsTheLeadingDecimalNumber) {
  Write(
      "[S]\nletters=12abc\nneg=-5\nplus=+8\nword=abc\nempty=\nspaced=  42  "
      "\nhex=0x1F\nbig=4294967295\n");
  // The default 99 is for an absent key only; text without a leading number gives 0. "0x1F" stops
  // at the x and gives 0, and 4294967295, which is 2^32 - 1, wraps to -1 in 32 bits.
  const std::pair<const char*, std::int32_t> cases[] = {
      {"letters", 12}, {"neg", -5}, {"plus", 8}, {"word", 0},    {"empty", 0},
      {"spaced", 42},  {"hex", 0},  {"big", -1}, {"absent", 99},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(ini_.GetInt("S", key, 99), expected) << key;
}

TEST_F(INISettingsTest, SettersWriteTheirTextForms) {
  // No file exists yet, so this first setter creates both the file and [S]; the next two append to
  // that section.
  ASSERT_TRUE(ini_.SetInt("S", "n", -5));
  ASSERT_TRUE(ini_.SetBool("S", "yes", true));
  ASSERT_TRUE(ini_.SetBool("S", "no", false));
  EXPECT_EQ(Text(), "[S]\nn=-5\nyes=true\nno=false\n");
  EXPECT_EQ(ini_.GetInt("S", "n", 0), -5);
  EXPECT_TRUE(ini_.GetBool("S", "yes", false));
  EXPECT_FALSE(ini_.GetBool("S", "no", true));
}

TEST_F(INISettingsTest, GetSectionKeepsTheFirstValueOfARepeatedKey) {
  Write(
      "[Other]\nz=9\n[List]\nb=2\n; a comment\na=1\n\nb=3\nflag\n x = spaced \n[Empty]\n; only a "
      "comment\n");
  // The stale entry shows that the map is replaced, not merged into.
  std::map<std::string, std::string> entries{{"stale", "x"}};
  EXPECT_TRUE(ini_.GetSection("list", entries));
  // The first b wins over b=3, a line without '=' becomes a key with an empty value, and the
  // comment and blank line yield nothing.
  EXPECT_EQ(entries, (std::map<std::string, std::string>{
                         {"a", "1"}, {"b", "2"}, {"flag", ""}, {"x", "spaced"}}));

  // A section holding only a comment reports false just like a missing one, and the map is emptied
  // even then.
  for (const char* section : {"Empty", "Missing"}) {
    entries = {{"stale", "x"}};
    EXPECT_FALSE(ini_.GetSection(section, entries)) << section;
    EXPECT_TRUE(entries.empty()) << section;
  }
}

TEST_F(INISettingsTest, GetSectionReadsAtMost1024Bytes) {
  // "pad=xx" takes 7 bytes with its terminator and each "kNN=0123456789" 15: 67 whole entries
  // follow, and 12 bytes of the next one fit.
  std::string text = "[Big]\npad=xx\n";
  for (int i = 0; i < 80; ++i) text += fmt::format("k{:02}=0123456789\n", i);
  Write(text);
  std::map<std::string, std::string> entries;
  EXPECT_TRUE(ini_.GetSection("Big", entries));
  // pad, k00 to k66 and the cut k67 make 1 + 67 + 1. The whole entries use 7 + 67 * 15 = 1012
  // bytes, and the remaining 12 hold "k67=01234567".
  EXPECT_EQ(entries.size(), 69u);
  EXPECT_EQ(entries["k66"], "0123456789");
  EXPECT_EQ(entries["k67"], "01234567") << "the cut entry is taken as it stands";
  EXPECT_EQ(entries.count("k68"), 0u);
}

TEST(INISettingsFile, BareNameMeansTheExecutablesFolder) {
  const std::string exe = platform::ExecutablePath().value();
  // The + 1 keeps the slash, so a bare name can be appended directly.
  const std::string folder = exe.substr(0, exe.find_last_of('/') + 1);
  // Only the name without any separator moves to the folder. A backslash counts as a separator
  // too, so the drive path stays as given.
  const std::pair<std::string, std::string> cases[] = {
      {"Common.ini", folder + "Common.ini"},
      {"./carriers.ini", "./carriers.ini"},
      {"C:\\Tarvex\\Common.ini", "C:\\Tarvex\\Common.ini"},
      {"/etc/tovrel/x.ini", "/etc/tovrel/x.ini"},
  };
  for (const auto& [name, path] : cases) {
    INISettings ini(name);
    EXPECT_EQ(ini.File(), path) << name;
    ini.SetFile(name);
    EXPECT_EQ(ini.File(), path) << name;
  }
}

TEST_F(INISettingsTest, WriteChangesOnlyItsKeyAndKeepsEveryOtherLine) {
  // The missing final line end, the blanks after IP and the uneven spacing around '=' are
  // deliberate; they are what a careless rewrite would disturb.
  const std::string original =
      "; shared settings\n"
      "[Download]\n"
      "Interface = IP   \n"
      "; the last port\n"
      "Port=COM3\n"
      "Unknown=keep me\n"
      "\n"
      "; about the next section\n"
      "[Other]\n"
      "x=1";
  Write(original);
  // A replaced value keeps the file's own key spelling and '=' spacing. A new key goes after the
  // section's last entry, so Baud lands ahead of the blank line and the comment that introduces
  // [Other].
  ASSERT_TRUE(ini_.SetString("download", "PORT", "COM7"));
  ASSERT_TRUE(ini_.SetString("Download", "Interface", "SMS"));
  ASSERT_TRUE(ini_.SetString("Download", "Baud", "5"));
  ASSERT_TRUE(ini_.SetString("Other", "y", "2"));
  ASSERT_TRUE(ini_.SetString("SMTP", "Server", "mail"));
  EXPECT_EQ(Text(),
            "; shared settings\n"
            "[Download]\n"
            "Interface = SMS\n"
            "; the last port\n"
            "Port=COM7\n"
            "Unknown=keep me\n"
            "Baud=5\n"
            "\n"
            "; about the next section\n"
            "[Other]\n"
            "x=1\n"
            "y=2\n"
            "\n"
            "[SMTP]\n"
            "Server=mail\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1)
      << "no temporary file is left behind";
}

TEST_F(INISettingsTest, WriteKeepsCrLfLineEnds) {
  Write("[A]\r\nk=1\r\n");
  ASSERT_TRUE(ini_.SetString("A", "k", "2"));
  ASSERT_TRUE(ini_.SetString("A", "n", "3"));
  ASSERT_TRUE(ini_.SetString("B", "m", "4"));
  // Added lines, including the blank one before [B], take the line ends the file already uses.
  EXPECT_EQ(Text(), "[A]\r\nk=2\r\nn=3\r\n\r\n[B]\r\nm=4\r\n");
  EXPECT_EQ(ini_.GetString("A", "k", ""), "2");
}

TEST_F(INISettingsTest, WriteCreatesTheFileAndSection) {
  ASSERT_TRUE(ini_.SetString("Download", "Interface", "COM2"));
  EXPECT_EQ(Text(), "[Download]\nInterface=COM2\n");
  // A missing parent folder is not created; the write fails instead.
  EXPECT_FALSE(INISettings(dir_.File("missing-folder/x.ini")).SetString("S", "k", "v"));
}

TEST_F(INISettingsTest, RefusesNamesAndValuesThatWouldChangeOtherLines) {
  Write("[S]\nk=1\n");
  // Line breaks and NUL are refused in values; '=', a leading '[' or ';' and emptiness in keys;
  // ']', line breaks and emptiness in sections. The explicit length 3 is needed because a plain
  // literal would end at the NUL.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"S", "k", "2\n[Evil]\nx=1"},
      {"S", "k", "2\rx"},
      {"S", "k", std::string("a\0b", 3)},
      {"S", "a=b", "1"},
      {"S", "[T]", "1"},
      {"S", ";c", "1"},
      {"S", "", "1"},
      {"S]x", "k", "1"},
      {"", "k", "1"},
      {"S\nT", "k", "1"},
  };
  for (const auto& [section, key, value] : cases) {
    EXPECT_FALSE(ini_.SetString(section, key, value)) << section << "/" << key;
  }
  EXPECT_EQ(Text(), "[S]\nk=1\n");
}

TEST_F(INISettingsTest, AnUnreadableFileGivesDefaultsAndIsNeverReplaced) {
  // A FIFO cannot be read as a settings file even by a privileged user.
  auto mkfifo = platform::StartProcess({{"mkfifo", path_}, "", "", {}, ""});
  ASSERT_TRUE(mkfifo.ok()) << mkfifo.message();
  ASSERT_EQ((*mkfifo)->Wait(10000), 0);
  // A blocking open of a FIFO waits for a writer and there is none, so these calls must return
  // without one.
  EXPECT_EQ(ini_.GetString("S", "k", "default"), "default");
  EXPECT_EQ(ini_.GetInt("S", "k", 4), 4);
  EXPECT_FALSE(ini_.SetString("S", "k", "v"));
  EXPECT_TRUE(fs::is_fifo(path_));
}

TEST_F(INISettingsTest, AFileWithoutReadPermissionIsNeverReplaced) {
  const std::string locked = dir_.File("locked.ini");
  WriteFileText(locked, "[S]\nk=secret\n");
  fs::permissions(locked, fs::perms::none);
  if (!ReadFileText(locked).empty())
    GTEST_SKIP() << "this user reads files without read permission";
  INISettings ini(locked);
  EXPECT_EQ(ini.GetString("S", "k", "default"), "default");
  // The key is new, so treating the unreadable file as empty would lose k=secret.
  EXPECT_FALSE(ini.SetString("S", "other", "v"));
  // Read permission has to come back before the test itself can look at the text.
  fs::permissions(locked, fs::perms::owner_read);
  EXPECT_EQ(ReadFileText(locked), "[S]\nk=secret\n");
}

TEST_F(INISettingsTest, SetStringsWritesSeveralKeysAtOnce) {
  Write("[L]\nIP0=a\n");
  ASSERT_TRUE(ini_.SetStrings("L", {{"IP0", "b"}, {"IP1", "a"}}));
  EXPECT_EQ(Text(), "[L]\nIP0=b\nIP1=a\n");
  // Values come in the order requested, not file order, and a missing key gives an empty string.
  EXPECT_EQ(ini_.GetStrings("l", {"ip1", "IP0", "IP2"}), (std::vector<std::string>{"a", "b", ""}));
  // The first pair is valid by itself; the bad second one must keep it from being written.
  EXPECT_FALSE(ini_.SetStrings("L", {{"IP0", "c"}, {"bad=key", "x"}}));
  EXPECT_EQ(Text(), "[L]\nIP0=b\nIP1=a\n") << "all or nothing";
}

}  // namespace
}  // namespace tovrel
