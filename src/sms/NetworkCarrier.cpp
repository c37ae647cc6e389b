/*
 * Builds the table of carriers and turns a number and a carrier into the mail address of an SMS
 * trigger. NetworkCarrierSet asks a NetworkCarrierIniLdr to fill it from one carriers file and
 * falls back to the built-in list when that file yields no carriers section. Lookups return
 * pointers into the table, or the one InvalidCarrier object, which callers compare by address.
 * SMSNumberProblem is a separate check: SMSAddress does not call it.
 */
#include "sms/NetworkCarrier.h"

#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/Paths.h"
#include "updater/UpdateLog.h"

namespace tovrel {
namespace {

constexpr const char* kCarriersSection = "NetworkCarriers";
constexpr const char* kNameKey = "Name";
constexpr const char* kGatewayKey = "SMSGateway";

// The built-in carriers, in the order they are added, with their public e-mail-to-SMS gateways.
struct BuiltIn {
  const char* name;
  const char* gateway;
};
constexpr BuiltIn kBuiltInCarriers[] = {
    {"AT&T", "txt.att.net"},          {"Sprint PCS", "messaging.sprintpcs.com"},
    {"Verizon", "vtext.com"},         {"Bell Mobility", "txt.bell.ca"},
    {"Cingular", "txt.att.net"},      {"T-Mobile", "tmomail.net"},
    {"Telcel", "itelcel.com"},        {"Telus", "msg.telus.com"},
    {"Rogers", "pcs.rogers.com"},     {"Aliant", "wirefree.informe.ca"},
    {"ALLTEL", "message.alltel.com"}, {"Sasktel", "sms.sasktel.com"},
    {"MTS", "text.mtsmobility.com"},  {"Nextel", "messaging.nextel.com"},
};

bool FileExists(const std::string& path) {
  std::error_code ec;
  // The error_code overload does not throw for a path that cannot be examined; the answer is then
  // false, as it is for a folder.
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

NetworkCarrier::NetworkCarrier(std::string name, std::string smsGateway)
    : smsGateway_(std::move(smsGateway)), name_(std::move(name)) {}

NetworkCarrier::~NetworkCarrier() = default;

const std::string& NetworkCarrier::GetSMSGateway() const { return smsGateway_; }

const std::string& NetworkCarrier::GetName() const { return name_; }

const NetworkCarrier* InvalidCarrier() {
  // Callers compare with this object's address, so there must be a single instance; a carrier from
  // a file that happens to be named "InvalidCarrier" remains an ordinary one.
  static const NetworkCarrier invalid("InvalidCarrier", "");
  return &invalid;
}

// Created before the program's main work starts, so no lookup races its construction.
[[maybe_unused]] static const NetworkCarrier* const kInvalidCarrierAtStart = InvalidCarrier();

std::string SharedCarriersFile(const std::string& executablePath) {
  std::filesystem::path exe(executablePath);
  // A bare program name has no parent and counts as lying in the current folder. "/usr/bin/tovrel"
  // leads to "/usr/share/tovrel/Carriers.ini", "/opt/x/tovrel" to "/opt/x/Carriers.ini".
  std::filesystem::path folder = exe.has_parent_path() ? exe.parent_path() : ".";
  if (folder.filename() == "bin") {
    return (folder.parent_path() / "share" / "tovrel" / NetworkCarrierIniLdr::kSharedFileName)
        .string();
  }
  return (folder / NetworkCarrierIniLdr::kSharedFileName).string();
}

NetworkCarrierIniLdr::NetworkCarrierIniLdr() : INISettings(kLocalFile), localPath_(kLocalFile) {
  auto exe = platform::ExecutablePath();
  sharedPath_ = SharedCarriersFile(exe.ok() ? *exe : std::string("./tovrel"));
}

NetworkCarrierIniLdr::NetworkCarrierIniLdr(std::string localPath, std::string sharedPath)
    : INISettings(localPath),
      localPath_(std::move(localPath)),
      sharedPath_(std::move(sharedPath)) {}

bool NetworkCarrierIniLdr::LoadCarriers(NetworkCarrierSet& table) {
  // Existence alone decides: a local file without usable carriers does not lead on to the shared
  // one.
  chosen_ = FileExists(localPath_) ? localPath_ : sharedPath_;
  return LoadCarrierFile(table, chosen_);
}

bool NetworkCarrierIniLdr::LoadCarrierFile(NetworkCarrierSet& table, const std::string& path) {
  SetFile(path);
  std::map<std::string, std::string> keys;  // ordered: ascending byte order
  // A file that does not exist also ends here, but without a problem text, since running without a
  // carriers file is normal.
  if (!GetSection(kCarriersSection, keys)) {
    if (HasSection(kCarriersSection)) {
      problems_.push_back(fmt::format(
          "{}: the [{}] section is empty: it names no carrier section (a line KEY=1 for each "
          "[KEY] with Name= and SMSGateway=), so no carrier of the file is used",
          path, kCarriersSection));
    } else if (FileExists(path)) {
      problems_.push_back(
          fmt::format("{}: no [{}] section, so no carrier of it is used", path, kCarriersSection));
    }
    return false;
  }
  for (const auto& [key, ignored] : keys) {
    std::string name = GetString(key, kNameKey, "");
    std::string gateway = GetString(key, kGatewayKey, "");
    // The carrier is stored under its Name, not under the section key, so two sections with the
    // same Name leave one carrier.
    if (!name.empty() && !gateway.empty()) {
      table.AddCarrier(std::make_unique<NetworkCarrier>(std::move(name), std::move(gateway)));
      continue;
    }
    std::map<std::string, std::string> entries;
    // Null stands for a section that could not be read and selects the second text below. When
    // both entries are missing, only Name is reported.
    const char* missing = !GetSection(key, entries) ? nullptr
                          : name.empty()            ? kNameKey
                                                    : kGatewayKey;
    problems_.push_back(
        missing
            ? fmt::format("{}: carrier {}: no {} in section [{}], skipped", path, key, missing, key)
            : fmt::format("{}: carrier {}: no section [{}], skipped", path, key, key));
  }
  return true;
}

NetworkCarrierSet::NetworkCarrierSet() {
  NetworkCarrierIniLdr loader;
  Load(loader);
}

NetworkCarrierSet::NetworkCarrierSet(NetworkCarrierIniLdr& loader) { Load(loader); }

NetworkCarrierSet::~NetworkCarrierSet() = default;

void NetworkCarrierSet::Load(NetworkCarrierIniLdr& loader) {
  const bool loaded = loader.LoadCarriers(*this);
  // Copied whether or not the load succeeded, because the default constructor's loader is gone
  // once the table is built.
  problems_ = loader.Problems();
  if (loaded) {
    source_ = loader.ChosenFile();
    return;
  }
  // The loader returns false before it adds anything, so built-in carriers are not mixed with
  // those of a file. A file whose sections were all skipped returns true and leaves the table
  // empty.
  for (const BuiltIn& c : kBuiltInCarriers) {
    AddCarrier(std::make_unique<NetworkCarrier>(c.name, c.gateway));
  }
}

void NetworkCarrierSet::AddCarrier(std::unique_ptr<NetworkCarrier> carrier) {
  if (!carrier) return;
  std::string name = carrier->GetName();
  // Assigning over an existing entry destroys the old carrier, and with it the validity of
  // pointers to it from earlier lookups.
  carriers_[name] = std::move(carrier);
}

const NetworkCarrier* NetworkCarrierSet::FindCarrier(const std::string& name) const {
  auto found = carriers_.find(name);
  return found == carriers_.end() ? InvalidCarrier() : found->second.get();
}

const NetworkCarrier* NetworkCarrierSet::FindCarrierIgnoringCase(const std::string& name) const {
  const NetworkCarrier* exact = FindCarrier(name);
  // With both "Acme" and "ACME" in the table, either exact spelling still finds its own carrier;
  // only a third one such as "acme" is ambiguous.
  if (exact != InvalidCarrier()) return exact;
  auto lower = [](std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which bytes above 127 can be where char is signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  const std::string wanted = lower(name);
  const NetworkCarrier* found = InvalidCarrier();
  for (const auto& [key, carrier] : carriers_) {
    if (lower(key) != wanted) continue;
    if (found != InvalidCarrier()) return InvalidCarrier();  // "Acme" and "ACME": not one
    found = carrier.get();
  }
  return found;
}

void NetworkCarrierSet::ListCarriers(std::vector<const NetworkCarrier*>& out) const {
  out.clear();
  for (const auto& [name, carrier] : carriers_) out.push_back(carrier.get());
}

std::string SMSAddress(const std::string& number, const NetworkCarrier* carrier) {
  if (carrier == nullptr || carrier == InvalidCarrier()) return std::string();
  return number + "@" + carrier->GetSMSGateway();
}

std::string SMSNumberProblem(const std::string& number) {
  // What RFC 5322 lets stand unquoted before the "@": letters, digits, these marks and dots.
  static constexpr std::string_view kMarks = "!#$%&'*+-/=?^_`{|}~";
  std::string what;
  // Stops at the first character that cannot stand, so the text names one offender even when there
  // are several.
  for (char c : number) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '.' || kMarks.find(c) != std::string_view::npos) continue;
    what = c == ' '                ? std::string("a space")
           : u < 0x20 || u == 0x7F ? std::string("a control character")
           : u >= 0x80             ? std::string("a character outside ASCII")
                                   : fmt::format("\"{}\"", c);
    break;
  }
  // Dots are examined only when each character passed. The test for an empty number must come
  // first, because front and back are undefined on an empty string.
  if (what.empty() && !number.empty() &&
      (number.front() == '.' || number.back() == '.' || number.find("..") != std::string::npos)) {
    what = "a dot at its start or end, or two in a row";
  }
  if (what.empty()) return {};
  // The digits become a suggestion: "(555) 123-4567" is refused for its "(" and the text ends with
  // "digits only (5551234567)". Without digits it ends with a full stop.
  std::string digits;
  for (char c : number) {
    if (c >= '0' && c <= '9') digits += c;
  }
  std::string text = fmt::format(
      "The SMS number \"{}\" cannot stand in an e-mail address: it holds {}. Give the number "
      "as its carrier's gateway takes it",
      EscapedText(number), what);
  return text + (digits.empty() ? std::string(".") : ", digits only (" + digits + ").");
}

}  // namespace tovrel
