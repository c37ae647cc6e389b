// The carriers file (NetworkCarrierIniLdr into a NetworkCarrierSet). The input is the file's
// text. A file without text in its "NetworkCarriers" section gives the fourteen built-in
// carriers; otherwise every carrier in the table has a name and a gateway of at most 511
// characters, as the file gives them, and the table finds each by its name.
#include <fstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "settings/INISettings.h"
#include "sms/NetworkCarrier.h"

using tovrel::NetworkCarrier;
using tovrel::fuzz::Broken;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = tovrel::fuzz::ScratchFile("carriers.ini");
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  tovrel::NetworkCarrierIniLdr loader(path, tovrel::fuzz::ScratchFile("none/Carriers.ini"));
  tovrel::NetworkCarrierSet table(loader);
  std::vector<const NetworkCarrier*> carriers;
  table.ListCarriers(carriers);

  const tovrel::INISettings file(path);
  std::map<std::string, std::string> section;
  const bool fromFile = file.GetSection("NetworkCarriers", section);
  if (fromFile != (table.SourceFile() == path)) Broken("the table names the wrong source");
  if (!fromFile && carriers.size() != 14) Broken("no carriers section, and not the built-ins");

  std::string previous;
  for (const NetworkCarrier* c : carriers) {
    if (c == nullptr || c == tovrel::InvalidCarrier()) Broken("the list holds no carrier");
    const std::string& name = c->GetName();
    const std::string& gateway = c->GetSMSGateway();
    if (name.empty() || gateway.empty()) Broken("a carrier without a name or a gateway");
    if (name.size() > tovrel::INISettings::kMaxValueLength ||
        gateway.size() > tovrel::INISettings::kMaxValueLength) {
      Broken("a carrier's text is longer than the file's values may be");
    }
    if (!previous.empty() && !(previous < name)) Broken("the list is not in order of the names");
    previous = name;
    if (table.FindCarrier(name) != c) Broken("the table does not find a carrier by its name");
    if (tovrel::SMSAddress("5551234", c) != "5551234@" + gateway) Broken("a wrong SMS address");
    if (fromFile) {
      // Some section named in the list gives this carrier exactly.
      bool found = false;
      for (const auto& [key, ignored] : section) {
        if (file.GetString(key, "Name", "") == name &&
            file.GetString(key, "SMSGateway", "") == gateway) {
          found = true;
          break;
        }
      }
      if (!found) Broken("a carrier that no section of the file gives");
    }
  }
  if (table.FindCarrier("") != tovrel::InvalidCarrier()) Broken("a carrier without a name");
  return 0;
}
