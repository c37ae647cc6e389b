// INI text through IniDocument, INISettings and the program INI's rules. The input is a
// section, a key, a value and a second section and key, each ended by a NUL byte, then the
// file's text. The text comes back unchanged when nothing is set; a writable value set under
// the section and key reads back (without its surrounding blanks) and changes no other key;
// the file-based readers agree with the document.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <string>

#include "FuzzInput.h"
#include "FuzzSupport.h"
#include "app/ProgramIni.h"
#include "settings/INISettings.h"
#include "settings/IniDocument.h"

using tovrel::IniDocument;
using tovrel::fuzz::Broken;

namespace {

bool SameName(std::string_view a, std::string_view b) {
  a = tovrel::TrimBlanks(a);
  b = tovrel::TrimBlanks(b);
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Cut(std::string text, std::size_t length) {
  if (text.size() > length) text.resize(length);
  return text;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tovrel::fuzz::FuzzInput input(data, size);
  const std::string section = input.Field(0);
  const std::string key = input.Field(0);
  const std::string value = input.Field(0);
  const std::string otherSection = input.Field(0);
  const std::string otherKey = input.Field(0);
  const auto rest = input.Rest();
  const std::string text(rest.begin(), rest.end());

  IniDocument doc(text);
  if (doc.Text() != text) Broken("IniDocument does not give back the text it was made from");
  const auto found = doc.Find(section, key);
  const auto other = doc.Find(otherSection, otherKey);
  const auto entries = doc.SectionEntries(section);
  if (found && !entries) Broken("a key was found in a section that has no entries");

  // The same through the file-based readers.
  const std::string path = tovrel::fuzz::ScratchFile("settings.ini");
  WriteFile(path, text);
  tovrel::INISettings ini(path);
  const std::string fallback = "(none)";
  if (ini.GetString(section, key, fallback) !=
      Cut(found.value_or(fallback), tovrel::INISettings::kMaxValueLength)) {
    Broken("INISettings::GetString disagrees with IniDocument::Find");
  }
  (void)ini.GetInt(section, key, -1);  // any number: only the reading is exercised
  (void)ini.GetBool(section, key, false);
  std::map<std::string, std::string> sectionValues;
  const bool hasText = ini.GetSection(section, sectionValues);
  if (hasText != (entries && !entries->empty())) {
    Broken("INISettings::GetSection disagrees with IniDocument::SectionEntries");
  }
  tovrel::ProgramIni program(path);
  if (program.Text(section, key, "").size() >= tovrel::kProgramIniTextBuffer) {
    Broken("ProgramIni::Text is longer than its buffer");
  }
  (void)program.Flag(section, key, true);

  // Setting a value.
  const bool writable = tovrel::IsWritableSectionName(section) && tovrel::IsWritableKeyName(key) &&
                        tovrel::IsWritableValue(value);
  if (!writable) {
    if (ini.SetString(section, key, value))
      Broken("INISettings::SetString wrote an unwritable name");
    return 0;
  }
  doc.Set(section, key, value);
  const std::string trimmed(tovrel::TrimBlanks(value));
  if (doc.Find(section, key) != trimmed) Broken("a value set does not read back");
  IniDocument reread(doc.Text());
  if (reread.Find(section, key) != trimmed) Broken("a value set does not read back from the text");
  const bool sameKey = SameName(section, otherSection) && SameName(key, otherKey);
  if (!sameKey && reread.Find(otherSection, otherKey) != other) {
    Broken("setting one key changed another");
  }
  if (!ini.SetString(section, key, value)) Broken("INISettings::SetString failed");
  if (ini.GetString(section, key, fallback) != Cut(trimmed, tovrel::INISettings::kMaxValueLength)) {
    Broken("a value set through INISettings does not read back");
  }
  return 0;
}
