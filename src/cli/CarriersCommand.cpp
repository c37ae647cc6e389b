// `tovrel-cli carriers`: the carrier table and its e-mail-to-SMS gateways.
#include <fmt/format.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/Commands.h"
#include "cli/Json.h"
#include "sms/NetworkCarrier.h"
#include "updater/UpdateLog.h"

namespace tovrel::cli {

// Prints the table as one JSON object or as text lines. In text form only the carriers go to
// standard output, while warnings and the heading go to standard error, so piped output holds
// nothing but the list. Problems with the table do not change the exit status. The global options
// are unnamed because --ini has no effect here.
int RunCarriers(const GlobalOptions&, bool json) {
  const NetworkCarrierSet* table = NetworkCarrierSet::Instance();
  std::vector<const NetworkCarrier*> carriers;
  table->ListCarriers(carriers);
  if (json) {
    nlohmann::json list = nlohmann::json::array();
    for (const NetworkCarrier* c : carriers) {
      list.push_back({{"name", c->GetName()}, {"gateway", c->GetSMSGateway()}});
    }
    nlohmann::json j = {{"carriers", list}};
    // A default-constructed json is null, which marks the built-in table; both branches are json
    // because the conditional needs one common type.
    j["file"] =
        table->SourceFile().empty() ? nlohmann::json() : nlohmann::json(table->SourceFile());
    j["problems"] = table->Problems();
    std::cout << JsonText(j, 2) << '\n';
    return kExitOk;
  }
  for (const std::string& problem : table->Problems()) {
    std::cerr << "tovrel-cli: warning: " << EscapedText(problem) << '\n';
  }
  // A carriers file without carriers is one of the problems said above.
  std::cerr << (!table->SourceFile().empty() ? "From " + table->SourceFile() + ":"
                : table->Problems().empty()
                    ? std::string("The built-in carriers (no carriers file):")
                    : std::string("The built-in carriers:"))
            << '\n';
  for (const NetworkCarrier* c : carriers) {
    // Names are escaped before padding, so the 20 columns count the escaped text. A longer name is
    // not cut but pushes its gateway to the right.
    std::cout << fmt::format("{:<20} {}\n", EscapedText(c->GetName()),
                             EscapedText(c->GetSMSGateway()));
  }
  return kExitOk;
}

}  // namespace tovrel::cli
