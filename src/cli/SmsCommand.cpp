// `tovrel-cli update --interface SMS`: the SMS-triggered update's options and updater.
#include <fmt/format.h>

#include "app/SessionSettings.h"
#include "cli/Commands.h"
#include "cli/ConsoleFrontEnd.h"
#include "cli/Text.h"
#include "platform/Environment.h"
#include "settings/CommonINISettings.h"
#include "sms/NetworkCarrier.h"
#include "updater/StringTable.h"
#include "wizard/UpdaterFactory.h"

namespace tovrel::cli {

void AddSmsOptions(CLI::App& command, SmsOptions& o) {
  command.add_option("--number", o.number, "the modem's SMS number (SMS)");
  command.add_option("--carrier", o.carrier,
                     "the modem's carrier, as `tovrel-cli carriers` lists it (SMS)");
  command.add_option("--smtp-server", o.smtpServer,
                     "mail server HOST[:PORT] for the trigger, e.g. smtp.example.com:587 (SMS)");
  command.add_option("--smtp-from", o.smtpFrom, "your e-mail address, the trigger's sender (SMS)");
  command.add_option("--smtp-user", o.smtpUser,
                     "the mail server's user name; the password comes from TOVREL_SMTP_PASSWORD "
                     "or the stored credentials (SMS)");
  command.add_option("--host-address", o.hostAddress,
                     "this computer's public address that the modem answers (SMS)");
  command.add_option("--transport", o.transport, "SMTP (the mail server) or MAPI (sendmail) (SMS)")
      ->check(CLI::IsMember({"SMTP", "MAPI"}, CLI::ignore_case));
}

void RequireSmsOptions(const SmsOptions& o) {
  if (o.number.empty()) throw CLI::RequiredError("--number");
  if (o.carrier.empty()) throw CLI::RequiredError("--carrier");
}

std::unique_ptr<Updater> MakeSmsUpdater(const SmsOptions& o, SessionSettings& s,
                                        const std::string& modemPassword, std::string& error) {
  s.smsNumber = o.number;
  s.carrierName = o.carrier;
  if (o.smtpServer) s.smtpServer = *o.smtpServer;
  if (o.smtpFrom) s.smtpFrom = *o.smtpFrom;
  if (o.smtpUser) s.smtpUsername = *o.smtpUser;
  if (o.hostAddress) s.hostAddress = *o.hostAddress;
  // Never from the command line, where other users of the machine could read it.
  if (auto env = platform::GetEnvironmentVariable("TOVREL_SMTP_PASSWORD"); env && !env->empty()) {
    s.smtpPassword = *env;
  }
  std::optional<std::int32_t> transport;
  if (!o.transport.empty()) transport = EqualsIgnoreCase(o.transport, "MAPI") ? 1 : 0;
  if (transport.value_or(CommonINISettings::Instance()->GetSMSTransport()) == 0 &&
      (s.smtpServer.empty() || s.smtpFrom.empty())) {
    error =
        "The SMS trigger needs a mail server and your e-mail address: give --smtp-server and "
        "--smtp-from (or set Server and From in [SMTP] of " +
        CommonINISettings::Instance()->File() + ").";
    return nullptr;
  }

  SmsTarget target{o.number, o.carrier, modemPassword, transport};
  std::string reason;
  auto updater = tovrel::MakeSmsUpdater(target, s, *CommonINISettings::Instance(),
                                        *NetworkCarrierSet::Instance(), &reason);
  if (!updater) {
    error = PlainText(LoadString(116));
    if (!reason.empty()) error += " (" + reason + ")";
  }
  return updater;
}

}  // namespace tovrel::cli
