// `tovrel-cli carriers`: the carrier table and its e-mail-to-SMS gateways.
#include <fmt/format.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/Commands.h"
#include "sms/NetworkCarrier.h"

namespace tovrel::cli {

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
    j["file"] =
        table->SourceFile().empty() ? nlohmann::json() : nlohmann::json(table->SourceFile());
    std::cout << j.dump(2) << '\n';
    return kExitOk;
  }
  std::cerr << (table->SourceFile().empty()
                    ? std::string("The built-in carriers (no carriers file):")
                    : "From " + table->SourceFile() + ":")
            << '\n';
  for (const NetworkCarrier* c : carriers) {
    std::cout << fmt::format("{:<20} {}\n", c->GetName(), c->GetSMSGateway());
  }
  return kExitOk;
}

}  // namespace tovrel::cli
