#pragma once
// The Configuration page: the user chooses how to reach the modem; the page shows the fields
// of that interface, remembers the choices in the common settings, and on Next turns them into
// one configured updater that it gives to the sheet ("IP" and "Ethernet": an over-the-air
// updater on a UDP socket; "SMS": the SMS-triggered updater; "Boot": the serial updater;
// "PPP": an over-the-air updater on the Direct PPP link over a serial port).
// User-interface thread only, except the discovery's reports and the end of a dial of the PPP
// link, which are posted to the queue.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/SessionSettings.h"
#include "platform/Status.h"
#include "session/EventQueue.h"
#include "updater/Updater.h"
#include "wizard/CAdvSMSSettings.h"
#include "wizard/CCommonPropertyPage.h"
#include "wizard/EthernetDiscovery.h"
#include "wizard/UpdaterFactory.h"

namespace tovrel {

class CommonINISettings;
class NetworkCarrierSet;

// The interfaces a Configuration page can know.
enum class InterfaceKind { kIP, kSMS, kEthernet, kBoot, kPpp };

struct InterfaceRecord {
  InterfaceKind kind;
  const char* name;
};

// The interfaces offered, in the list's order: "IP", "SMS", "Ethernet", and "Boot" and "PPP"
// with `bootInterface`.
std::vector<InterfaceRecord> OfferedInterfaces(bool bootInterface);

// The page's controls that come and go with the interface, as bits.
enum ComPortControl : unsigned {
  kAddressList = 1u << 0,    // 1006, recent IP addresses
  kModemList = 1u << 1,      // 1040, modems found on the local network
  kNumberList = 1u << 2,     // 1004, recent SMS numbers
  kPortList = 1u << 3,       // 1009, COM ports
  kSecondLabel = 1u << 4,    // 1005, "Carrier:" or "Baud:"
  kCarrierList = 1u << 5,    // 1008
  kRateList = 1u << 6,       // 1011
  kPasswordLabel = 1u << 7,  // 1007
  kPasswordEdit = 1u << 8,   // 1001
  kAdvanced = 1u << 9,       // 1035, "Advanced..."
};

struct ComPortVisibility {
  std::string firstLabel;   // label 1002, always shown
  std::string secondLabel;  // label 1005 when shown
  unsigned shown = 0;       // ComPortControl bits; the others are hidden
};

// The visibility table.
ComPortVisibility VisibilityFor(InterfaceKind kind);

// The address in a line of the modem list: its first space-separated word.
std::string AddressOfModemLine(const std::string& line);

// The controls as the user left them, read on Next.
struct ComPortFields {
  int interfaceIndex = -1;  // in the interface list; -1: none selected
  std::string address;      // text of 1006
  std::string modemLine;    // text of 1040
  std::string number;       // text of 1004
  std::string carrier;      // text of 1008
  std::string port;         // text of 1009
  std::string password;     // text of 1001
  int rateIndex = -1;       // in 1011; -1: none selected
};

class ComPortView {
 public:
  virtual ~ComPortView() = default;
  // Fill a list and select one entry (-1: none), or set an editable list's text.
  virtual void SetInterfaces(const std::vector<std::string>& names, int selected) = 0;
  virtual void SetRecentAddresses(const std::vector<std::string>& entries,
                                  const std::string& text) = 0;
  virtual void SetRecentNumbers(const std::vector<std::string>& entries,
                                const std::string& text) = 0;
  virtual void SetComPorts(const std::vector<std::string>& ports, int selected) = 0;
  virtual void SetCarriers(const std::vector<std::string>& names, int selected) = 0;
  virtual void SetRates(const std::vector<std::string>& rates, int selected) = 0;
  virtual void SetPassword(const std::string& password) = 0;
  virtual void ApplyVisibility(const ComPortVisibility& visibility) = 0;
  // Empties and disables the modem list (1040).
  virtual void ClearModemList() = 0;
  // Enables the modem list, adds `line`, and selects the first line when none is selected.
  virtual void AddModemLine(const std::string& line) = 0;
  virtual ComPortFields Fields() const = 0;
  // Shows the Advanced SMS settings dialog modally; true when the user left it with OK and the
  // dialog's OnOk accepted the values (they are stored by then).
  virtual bool RunAdvSMSSettings(CAdvSMSSettings& dialog) = 0;
  // The page dials the modem ("PPP"): `text` is a status line to show with the fields, and
  // the page's own controls are best kept from changes meanwhile (the wizard's buttons but
  // Cancel are disabled). Empty: the dial has ended; the line goes and the controls are
  // enabled again. Nothing by default.
  virtual void ShowDialling(const std::string& text) { (void)text; }
};

// What the page uses besides its view; a front-end or a test may replace each.
struct ComPortServices {
  // The common settings; null: CommonINISettings::Instance().
  CommonINISettings* common = nullptr;
  // The carrier table; null: NetworkCarrierSet::Instance().
  const NetworkCarrierSet* carriers = nullptr;
  // The COM ports present, given the configured one; empty: ListComPorts.
  std::function<std::vector<std::string>(const std::string& configured)> listComPorts;
  // Opens and closes the boot-loader port at the line rate `baudCode`; empty: BootLoaderPort.
  std::function<Status(const std::string& port, unsigned baudCode)> openBootPort;
  // Whether the device behind a port name exists; empty: platform::SerialPortExists.
  std::function<bool(const std::string& port)> portExists;
  // Makes a search for modems on the local network; empty: no search, the list stays empty.
  EthernetDiscoveryFactory discovery;
  // Dials the modem on `port` and makes the Direct PPP link's updater with the modem password
  // `password`; null with `*failure` set when it cannot. Runs on the page's dialling worker,
  // and cannot be stopped: Cancel during it closes the wizard, and the page waits for it to
  // return when it goes. Empty (and no dialPppUpdater): DialPppUpdater.
  std::function<std::unique_ptr<Updater>(const std::string& port, const std::string& password,
                                         PppFailure* failure)>
      makePppUpdater;
  // As makePppUpdater, but one that ends as soon as it can once `stop` is made (Cancel, the
  // page going); it may wait on `stop`. Used in place of makePppUpdater when set.
  std::function<std::unique_ptr<Updater>(const std::string& port, const std::string& password,
                                         PppFailure* failure, const PPPDialStop& stop)>
      dialPppUpdater;
  // Whether Next saves the choices in the common settings. A front-end whose choices are the
  // options of one run (the command line) keeps them for that run only.
  bool saveChoices = true;
  // The mail transport of the SMS trigger (0 SMTP, 1 MAPI); nothing: the common settings'
  // Transport. Only SMTP needs the server and the sender.
  std::optional<std::int32_t> smsTransport;
  // Receives each updater the page made, configured, and returns the updater that the sheet is
  // to hold: `made` itself, a wrapper that owns it (a limit on the contact attempts), or a
  // stand-in of a test. Empty: the sheet holds `made`.
  std::function<std::unique_ptr<Updater>(InterfaceKind kind, std::unique_ptr<Updater> made)>
      adoptUpdater;
};

class CComPortPage : public CCommonPropertyPage, private DiscoveredModemList {
 public:
  static constexpr const char* kCaption = "Configuration";
  static constexpr const char* kInstruction =
      "Please select the interface to program the modem through and press &Next";
  static constexpr const char* kInterfaceGroup = "Interface:";
  static constexpr const char* kPasswordLabelText = "Password:";
  static constexpr const char* kAdvancedText = "Advanced...";

  // The status line while the Direct PPP link is dialled; the port's name follows it.
  static constexpr const char* kDiallingText = "Dialling the modem on ";
  // How long Cancel waits for a dial to end before it closes the wizard all the same.
  static constexpr std::chrono::milliseconds kCancelWait{2000};

  // `queue`, `view` and `settings` must outlive the page. Fills the controls (creation).
  CComPortPage(CTovrelSheet& sheet, EventQueue& queue, ComPortView& view, SessionSettings& settings,
               ComPortServices services = ComPortServices());
  // Stops a running search and a dial, and waits for them.
  ~CComPortPage() override;

  const std::vector<InterfaceRecord>& Interfaces() const { return interfaces_; }

  // Enables only Next.
  void Activate() override;
  // The page is left: a running search stops filling the list, a dial is stopped.
  void Deactivate() override;
  // An interface was selected (its index in the list).
  void OnInterfaceSelected(int index);
  // "Advanced...": the Advanced SMS settings dialog.
  void OnAdvanced();
  // Next: saves the choices and creates the updater; see the .cpp for its steps. "PPP" dials
  // on a worker and returns at once; the page goes on when the dial has ended. Ignored while
  // a dial runs.
  void OnNext() override;
  // Cancel: stops a dial, waits up to kCancelWait for it, and closes the wizard.
  void OnCancel() override;

  // Whether a search for modems runs.
  bool DiscoveryRunning() const;
  // Whether Next dials the Direct PPP link and waits for it to come up.
  bool Dialling() const { return dialling_; }
  // Any thread but the worker: waits up to `timeout` for the dialling worker; true when none
  // runs.
  bool WaitForDial(std::chrono::milliseconds timeout) const;
  // Why the last Next could not make its updater, beyond the message it showed (the socket's
  // or the link's error); empty when there is no such reason.
  const std::string& FailureReason() const { return failureReason_; }

 private:
  void AddModemLine(const std::string& line) override;  // discovery's worker
  void StartDiscovery();
  void StopDiscovery();
  // Creates the updater of `kind` for the modem at `address` (network interfaces) and gives it
  // to the sheet; false when the user stays on the page.
  // "PPP" starts the dial and stays for now.
  bool CreateUpdater(InterfaceKind kind, const ComPortFields& fields, const std::string& address,
                     unsigned baudCode);
  // The Direct PPP link's dial, on a worker of its own; its end is posted to DialEnded.
  struct DialResult {
    std::string port;
    std::unique_ptr<Updater> updater;
    PppFailure failure;
  };
  void StartDial(const ComPortFields& fields);
  // The worker's body: the dial, then its result posted unless the dial was stopped.
  void DialMain(unsigned dial, std::string port, std::string password, std::string defaultPassword,
                std::shared_ptr<PPPDialStop> stop, std::weak_ptr<char> alive);
  void DialEnded(unsigned dial, DialResult result);
  // Stops a running dial (its result is dropped) and waits up to `wait` for the worker.
  void StopDial(std::chrono::milliseconds wait);
  void JoinDial();
  void GiveToSheet(InterfaceKind kind, std::unique_ptr<Updater> updater);
  // Opens the Advanced SMS settings dialog; true when left with OK.
  bool RunAdvanced();
  CommonINISettings& Common() const;
  const NetworkCarrierSet& Carriers() const;

  EventQueue& queue_;
  ComPortView& view_;
  SessionSettings& settings_;
  ComPortServices services_;
  std::vector<InterfaceRecord> interfaces_;
  std::unique_ptr<EthernetDiscovery> discovery_;
  // Numbers the searches; lines of an earlier or stopped search are dropped. Written on the
  // user-interface thread, read by the discovery's worker when it reports a line.
  std::atomic<unsigned> search_{0};
  bool filling_ = false;
  std::string failureReason_;

  // The dial: numbered, so that the end of a stopped one is dropped; user-interface thread.
  unsigned dial_ = 0;
  bool dialling_ = false;
  std::shared_ptr<PPPDialStop> dialStop_;
  std::thread dialWorker_;
  mutable std::mutex dialMutex_;
  mutable std::condition_variable dialEnded_;
  bool dialRunning_ = false;  // guarded by dialMutex_

  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace tovrel
