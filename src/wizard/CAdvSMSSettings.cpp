/*
 * The constructor turns the stored numbers into what the dialog edits, a list position and a
 * decimal text, and OnOk turns them back once Check has passed. Both directions use the Transports
 * table to link position and stored value. Check and OnOk read the time-out with the same
 * ReadTimeout, so they agree on what is valid.
 */
#include "wizard/CAdvSMSSettings.h"

#include <charconv>

#include "settings/CommonINISettings.h"

namespace tovrel {

CAdvSMSSettings::CAdvSMSSettings(CommonINISettings& common, SessionSettings& settings)
    : common_(common), settings_(settings) {
  const std::int32_t transport = common_.GetSMSTransport();
  // A stored value that matches no entry, such as 5, leaves -1, and OnOk then keeps the stored
  // transport as it was.
  values_.transportIndex = -1;
  const auto& entries = Transports();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].second == transport) values_.transportIndex = static_cast<int>(i);
  }
  values_.timeout = std::to_string(common_.GetSMSTimeout());
  values_.smtpServer = settings_.smtpServer;
  values_.smtpFrom = settings_.smtpFrom;
  values_.hostAddress = settings_.hostAddress;
  values_.smtpUsername = settings_.smtpUsername;
  values_.smtpPassword = settings_.smtpPassword;
}

const std::vector<std::pair<std::string, std::int32_t>>& CAdvSMSSettings::Transports() {
  static const std::vector<std::pair<std::string, std::int32_t>> kTransports = {{"SMTP", 0},
                                                                                {"MAPI", 1}};
  return kTransports;
}

namespace {
bool ReadTimeout(const std::string& text, std::int32_t& seconds) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, seconds);
  // from_chars accepts a minus sign, hence the lower bound, but no leading blank or plus sign. The
  // end test refuses "30s", where reading stops after 30; "600" passes and "601" does not.
  return ec == std::errc() && ptr == end && seconds >= 0 && seconds <= CAdvSMSSettings::kMaxTimeout;
}
}  // namespace

std::string CAdvSMSSettings::Check(const Values& values) {
  std::int32_t seconds = 0;
  return ReadTimeout(values.timeout, seconds) ? std::string() : std::string(kTimeoutOutOfRange);
}

std::string CAdvSMSSettings::OnOk(const Values& values) {
  std::string problem = Check(values);
  if (!problem.empty()) return problem;
  std::int32_t seconds = 0;
  ReadTimeout(values.timeout, seconds);
  values_ = values;
  const auto& entries = Transports();
  if (values.transportIndex >= 0 && values.transportIndex < static_cast<int>(entries.size()))
    common_.SetSMSTransport(entries[static_cast<std::size_t>(values.transportIndex)].second);
  common_.SetSMSTimeout(seconds);
  settings_.smtpServer = values.smtpServer;
  settings_.smtpFrom = values.smtpFrom;
  settings_.hostAddress = values.hostAddress;
  settings_.smtpUsername = values.smtpUsername;
  settings_.smtpPassword = values.smtpPassword;
  return {};
}

}  // namespace tovrel
