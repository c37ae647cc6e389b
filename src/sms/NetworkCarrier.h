#pragma once
// The wireless carriers whose e-mail-to-SMS gateways can carry the update trigger: the table
// is read from a carriers file when there is one, else it holds fourteen built-in carriers.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "settings/INISettings.h"
#include "threads/Singleton.h"

namespace tovrel {

// One carrier: its display name (the table's key) and the domain of its gateway, the part
// after the "@" of the recipient address. Never changes after construction.
class NetworkCarrier {
 public:
  NetworkCarrier(std::string name, std::string smsGateway);
  virtual ~NetworkCarrier();
  NetworkCarrier(const NetworkCarrier&) = delete;
  NetworkCarrier& operator=(const NetworkCarrier&) = delete;

  virtual const std::string& GetSMSGateway() const;
  virtual const std::string& GetName() const;

 private:
  std::string smsGateway_;
  std::string name_;
};

// The carrier that lookups return when they find none: name "InvalidCarrier", empty gateway.
// Recognised by identity, never by its name. Lives for the whole run.
const NetworkCarrier* InvalidCarrier();

class NetworkCarrierSet;

// Reads a carriers file into a table; made for one load.
//
//   [NetworkCarriers]      each key names a carrier section; values are ignored
//   key=...
//   [key]
//   Name=...               both at most 511 characters; a section without either is skipped
//   SMSGateway=...
class NetworkCarrierIniLdr : public INISettings {
 public:
  // The file in the current folder that, when it exists, is the only one read.
  static constexpr const char* kLocalFile = "./carriers.ini";
  static constexpr const char* kSharedFileName = "Carriers.ini";

  // The local file, else the shared one (SharedCarriersFile of the running program).
  NetworkCarrierIniLdr();
  // The file `localPath` when it exists, else `sharedPath`: for tests and tools.
  NetworkCarrierIniLdr(std::string localPath, std::string sharedPath);

  // Loads the chosen file into `table`: LoadCarrierFile's result. Only one file is read.
  bool LoadCarriers(NetworkCarrierSet& table);
  // Adds the carriers of `path` to `table`, keys in ascending byte order (so among entries of
  // one name the last key wins). False when the file has no "NetworkCarriers" section text;
  // true otherwise, even when no carrier was added.
  bool LoadCarrierFile(NetworkCarrierSet& table, const std::string& path);

  // The file that the last LoadCarriers chose.
  const std::string& ChosenFile() const { return chosen_; }
  // What the loads so far skipped, one text each ("./carriers.ini: carrier A: no SMSGateway
  // in section [A], skipped"), and a chosen file that exists but holds no carriers section.
  const std::vector<std::string>& Problems() const { return problems_; }

 private:
  std::string localPath_;
  std::string sharedPath_;
  std::string chosen_;
  std::vector<std::string> problems_;
};

// The shared carriers file of the program whose executable is `executablePath`: in an
// installed program (an executable in <prefix>/bin) <prefix>/share/tovrel/Carriers.ini,
// otherwise Carriers.ini beside the executable.
std::string SharedCarriersFile(const std::string& executablePath);

// The process-wide carrier table, built on first use and only read afterwards.
class NetworkCarrierSet : public Singleton<NetworkCarrierSet> {
 public:
  // Loads with a default NetworkCarrierIniLdr; Instance() uses this.
  NetworkCarrierSet();
  // Loads with `loader`; the fourteen built-in carriers when it returns false.
  explicit NetworkCarrierSet(NetworkCarrierIniLdr& loader);
  ~NetworkCarrierSet() override;

  // Replaces any carrier of the same name; the table owns it.
  void AddCarrier(std::unique_ptr<NetworkCarrier> carrier);
  // The carrier stored under exactly `name` (case-sensitive), or InvalidCarrier().
  const NetworkCarrier* FindCarrier(const std::string& name) const;
  // The carrier stored under exactly `name`, else the one carrier whose name equals `name`
  // without regard to ASCII case; InvalidCarrier() when there is none, or more than one.
  const NetworkCarrier* FindCarrierIgnoringCase(const std::string& name) const;
  // Replaces the contents of `out` with every carrier, in byte-wise order of the names. The
  // pointers stay valid as long as the table.
  void ListCarriers(std::vector<const NetworkCarrier*>& out) const;

  // The carriers file the table came from; empty for the built-in list.
  const std::string& SourceFile() const { return source_; }
  // What the load skipped or could not use in the carriers file (NetworkCarrierIniLdr's
  // Problems); empty when all was well.
  const std::vector<std::string>& Problems() const { return problems_; }

 private:
  void Load(NetworkCarrierIniLdr& loader);

  std::map<std::string, std::unique_ptr<NetworkCarrier>> carriers_;
  std::string source_;
  std::vector<std::string> problems_;
};

// The recipient of an SMS trigger: `number`, "@" and the gateway of `carrier`; empty for the
// invalid carrier.
std::string SMSAddress(const std::string& number, const NetworkCarrier* carrier);

// Why `number` cannot be the part before the "@" of the SMS trigger's recipient: it holds a
// space, a control character, a character outside ASCII or one of ()<>[]:;@\," (or a dot at
// its start or end, or two in a row), which no plain e-mail address holds. Empty when it can
// (the empty number too). The text names the number and what is wrong with it.
std::string SMSNumberProblem(const std::string& number);

}  // namespace tovrel
