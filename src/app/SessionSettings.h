#pragma once
// The run's settings: one record for the whole run, filled at start from the program INI, the
// common settings and the command line, changed by the pages, written back once at the end.

#include <cstdint>
#include <string>
#include <vector>

#include "updater/UpdateLog.h"

namespace tovrel {

struct SessionSettings {
  std::string portName;             // serial port of the boot-loader interface ("COM1", a path)
  std::uint8_t baudCode = 0;        // line-rate code 0..7 (1200 .. 115200)
  std::string modemAddress;         // modem address for the network interfaces
  std::int32_t timeoutSeconds = 0;  // no-progress time-out of the Programming page, > 0 once read
  std::string smsNumber;
  std::string carrierName;
  std::string smtpFrom;
  std::string smtpServer;
  std::string hostAddress;
  std::string smtpUsername;  // byte string
  std::string smtpPassword;  // byte string; never logged or shown
  bool logEnabled = false;
  std::string logFileName;
  UpdateLog updateLog;              // discards text while not attached
  bool customSet = false;           // switch "fromfiles"
  std::int32_t nvramEraseMode = 0;  // 0 none, 1 all, 2 by offset, 3 by signature
  std::int32_t nvramOffset = 0;
  std::int32_t nvramLength = 0;
  std::string nvramSignature;
  bool bootInterface = false;  // switch "boot" or "fromfiles"
  bool programZepra = true;
  std::string zepraFileName;
  bool programModem = true;
  std::string modemFileName;
  bool programBoot = false;
  std::string bootFileName;
  bool saveOnExit = false;
  bool otaWarning = true;
  std::uint16_t minOutboundPort = 17350;
  std::uint16_t maxOutboundPort = 17360;
  std::string interfaceName;  // "IP", "SMS", "Ethernet" or "Boot"
  // The modem password offered before the user types one: program INI [Download]
  // "DefaultPassword". Never written back.
  std::string defaultPassword;
  // Where the search for modems on the local network goes: program INI [Download]
  // "DiscoveryAddress", a broadcast address (the default "255.255.255.255", or one network's
  // own) or one modem's address, with ":PORT" when not 17339. Never written back.
  std::string discoveryAddress;
  // The radio-module loader's 4-byte access code as eight hexadecimal digits: program INI
  // [MODEM] "AccessCode". Never written back.
  std::string moduleAccessCode;
  // What the user should be told about the settings as they were read at start, one sentence
  // each (a stored credential that could not be read, a settings lock that cannot be used).
  // Filled by CTovrelApp::Start; the front-ends show them before anything else.
  std::vector<std::string> warnings;
  // The local mail program of the SMS trigger's MAPI transport: program INI [SMS]
  // "SendmailProgram". Never written back.
  std::string sendmailProgram;
  // The modem is a simulated one (tovrel-modem-sim): program INI [Download] "SimulatedModem",
  // or tovrel-cli's --simulated-modem. A build that carries stand-in images writes them to
  // such a modem only. Never written back.
  bool simulatedModem = false;
};

// The text of a line-rate code ("1200" .. "115200"), empty for 8 or more.
std::string BaudText(unsigned baudCode);

}  // namespace tovrel
