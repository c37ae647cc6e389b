// `tovrel-cli update --interface SMS`: the SMS-triggered update's options and updater.
#include <fmt/format.h>

#include "app/SessionSettings.h"
#include "cli/Commands.h"
#include "cli/ConsoleFrontEnd.h"
#include "cli/Text.h"
#include "platform/Environment.h"
#include "settings/CommonINISettings.h"
#include "sms/NetworkCarrier.h"
#include "sms/SendMail.h"
#include "updater/UpdateLog.h"
#include "wizard/UpdaterFactory.h"

namespace tovrel::cli {

// The options write straight into `o`, which must outlive the parse. None is marked required,
// because the update command offers them whatever the interface; its parse callback calls
// RequireSmsOptions once SMS is the one chosen.
void AddSmsOptions(CLI::App& command, SmsOptions& o) {
  command.add_option("--number", o.number, "the modem's SMS number (SMS)");
  command.add_option("--carrier", o.carrier,
                     "the modem's carrier, as `tovrel-cli carriers` lists it, in any case (SMS)");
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

// Tests the values, not the presence of the options, so that an empty --number is refused like a
// missing one.
void RequireSmsOptions(const SmsOptions& o) {
  if (o.number.empty()) throw CLI::RequiredError("--number");
  if (o.carrier.empty()) throw CLI::RequiredError("--carrier");
}

namespace {

// Why `name` is no carrier of `table`, with the names it does hold.
std::string UnknownCarrierText(const std::string& name, const NetworkCarrierSet& table) {
  std::vector<const NetworkCarrier*> carriers;
  table.ListCarriers(carriers);
  std::string names;
  for (const NetworkCarrier* c : carriers) {
    if (!names.empty()) names += ", ";
    names += "\"" + EscapedText(c->GetName()) + "\"";
  }
  const std::string source =
      table.SourceFile().empty() ? std::string("the built-in carriers") : table.SourceFile();
  if (carriers.empty()) {
    return fmt::format("--carrier: \"{}\" is not a known carrier: {} holds none", EscapedText(name),
                       source);
  }
  return fmt::format("--carrier: \"{}\" is not a known carrier; the carriers ({}) are: {}",
                     EscapedText(name), source, names);
}

}  // namespace

// The caller must judge success by `error`, not by the result: nullopt also means that --transport
// was not given, and the failure for missing mail settings can still return a transport. A bad
// carrier, number or sender leaves `s` untouched; missing mail settings are found only after `s`
// is filled in.
std::optional<std::int32_t> ApplySmsOptions(SmsOptions& o, SessionSettings& s, std::string& error) {
  // Both are checked before anything is shown or sent.
  const NetworkCarrierSet& carriers = *NetworkCarrierSet::Instance();
  const NetworkCarrier* carrier = carriers.FindCarrierIgnoringCase(o.carrier);
  if (carrier == InvalidCarrier()) {
    error = UnknownCarrierText(o.carrier, carriers);
    return std::nullopt;
  }
  // The table's spelling replaces the typed one, for the settings and for the Configuration page's
  // answers that the update session later fills from `o`.
  o.carrier = carrier->GetName();
  if (std::string problem = SMSNumberProblem(o.number); !problem.empty()) {
    error = "--number: " + problem;
    return std::nullopt;
  }
  if (o.smtpFrom && !o.smtpFrom->empty()) {
    if (std::string refusal = MailAddressRefusal("sender", *o.smtpFrom); !refusal.empty()) {
      error = "--smtp-from: " + refusal;
      return std::nullopt;
    }
  }
  s.smsNumber = o.number;
  s.carrierName = o.carrier;
  // An option left out keeps the saved setting; one given empty clears it.
  if (o.smtpServer) s.smtpServer = *o.smtpServer;
  if (o.smtpFrom) s.smtpFrom = *o.smtpFrom;
  if (o.smtpUser) s.smtpUsername = *o.smtpUser;
  if (o.hostAddress) s.hostAddress = *o.hostAddress;
  // Never from the command line, where other users of the machine could read it.
  if (auto env = platform::GetEnvironmentVariable("TOVREL_SMTP_PASSWORD"); env && !env->empty()) {
    // Wins over the stored password; a variable set to nothing counts as unset.
    s.smtpPassword = *env;
  }
  std::optional<std::int32_t> transport;
  // The option's check admits two words in any case, so what is not MAPI is SMTP: "mapi" gives 1,
  // "smtp" gives 0.
  if (!o.transport.empty()) transport = EqualsIgnoreCase(o.transport, "MAPI") ? 1 : 0;
  // Runs after the options are merged, so that --smtp-server can complete a saved sender. Without
  // --transport the saved transport decides: a saved 1 skips this check, while --transport SMTP
  // makes it even then.
  if (transport.value_or(CommonINISettings::Instance()->GetSMSTransport()) == 0 &&
      !SmtpSettingsComplete(s)) {
    error =
        "The SMS trigger needs a mail server and your e-mail address: give --smtp-server and "
        "--smtp-from (or set Server and From in [SMTP] of " +
        CommonINISettings::Instance()->File() + ").";
  }
  return transport;
}

}  // namespace tovrel::cli
