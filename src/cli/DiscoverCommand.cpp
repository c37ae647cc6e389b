/*
 * Searches the network for modems, either to list them or to pick the one a command should use.
 * RunDiscover and ChooseDiscoveredModem share Search, which parses the setting's address, runs a
 * Discoverer for the given time and returns what a Printer collected. The Printer writes each
 * modem as it is found, so the ones already shown stand even when Ctrl-C ends the search. Search
 * writes the messages of its failures itself; its callers turn the outcome into an exit code or a
 * chosen address.
 */
#include "cli/DiscoverCommand.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/CTovrelApp.h"
#include "cli/ConsoleFrontEnd.h"
#include "net/Discoverer.h"
#include "platform/Signals.h"
#include "updater/UpdateLog.h"

namespace tovrel::cli {
namespace {

// Name and status become null when the record has none, so a reader finds the same keys in each
// object.
nlohmann::json RecordJson(const ModemRecord& r) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& [id, text] : r.entries) entries.push_back({{"id", id}, {"text", text}});
  nlohmann::json j;
  j["address"] = r.address;
  auto name = r.Name();
  auto status = r.Status();
  j["name"] = name ? nlohmann::json(*name) : nlohmann::json(nullptr);
  j["status"] = status ? nlohmann::json(*status) : nlohmann::json(nullptr);
  j["entries"] = entries;
  return j;
}

std::string Plural(std::size_t n) {
  if (n == 0) return "No modem answered.";
  return fmt::format("{} modem{} answered.", n, n == 1 ? "" : "s");
}

// Collects the modems of one search and prints each as it comes.
class Printer final : public DiscovererUpdater {
 public:
  // ChooseDiscoveredModem uses kLineOnStderr, which keeps its list out of standard output.
  enum class Form { kLine, kJson, kLineOnStderr };
  explicit Printer(Form form) : form_(form) {}

  void OnModemFound(const ModemRecord& record) override {
    // Held over both the store and the print, so records_ has the printed order and lines do not
    // mix.
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
    switch (form_) {
      case Form::kJson:
        // Indent -1 keeps the object on one line. The replace handler puts U+FFFD for bytes that
        // are not valid UTF-8, where the default handler would throw.
        std::cout << RecordJson(record).dump(-1, ' ', false,
                                             nlohmann::json::error_handler_t::replace)
                  << std::endl;
        break;
      case Form::kLine:
        std::cout << EscapedText(AddressListLine(record)) << std::endl;
        break;
      case Form::kLineOnStderr:
        std::cerr << "  " << EscapedText(AddressListLine(record)) << std::endl;
        break;
    }
  }
  void OnAnswerDropped(const std::string& address) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::cerr << fmt::format(
        "tovrel-cli: the answer from {} was dropped and is not listed: it grew past {} KB, the "
        "most a modem's answer may hold, or past the room left for the search's answers\n",
        EscapedText(address), AFTPAccess::kLargestAnswer / 1024);
  }
  std::vector<ModemRecord> Records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

 private:
  Form form_;
  std::mutex mutex_;
  std::vector<ModemRecord> records_;
};

// With ok and cancelled both false the search failed, and its message is already on standard
// error. records may hold modems even when ok is false, so callers look at the flags first.
struct SearchOutcome {
  bool ok = false;         // the search ran for its time
  bool cancelled = false;  // Ctrl-C ended it
  std::vector<ModemRecord> records;
};

// One search of the setting's address for `seconds`; messages of failures on standard error.
SearchOutcome Search(const SessionSettings& s, double seconds, Printer::Form form) {
  SearchOutcome outcome;
  std::optional<DiscoveryTarget> target = DiscoveryTarget::Parse(s.discoveryAddress);
  if (!target) {
    std::cerr << "tovrel-cli: the [Download] DiscoveryAddress setting '" << s.discoveryAddress
              << "' is not HOST or HOST:PORT\n";
    return outcome;
  }
  // Rounded to whole milliseconds: 0.001, the least that --timeout takes, gives 1.
  target->searchMs = static_cast<unsigned>(std::lround(seconds * 1000.0));
  Printer printer(form);
  Discoverer discoverer(&printer, *target);
  std::atomic<bool> cancelled{false};
  // The handler notes the signal before it cancels, and it refers to locals, so the watch is ended
  // right after the search. If the watch cannot be set up, the search runs without it and
  // cancelled stays false.
  auto watcher = platform::WatchSignals(
      {platform::Signal::kInterrupt, platform::Signal::kTerminate}, [&](platform::Signal) {
        cancelled.store(true);
        discoverer.Cancel();
      });
  const DownloaderError* result = discoverer.DiscoverNotify();
  if (watcher.ok()) watcher.value().reset();
  outcome.records = printer.Records();
  outcome.cancelled = cancelled.load();
  if (discoverer.LostDatagrams() > 0) {
    std::cerr << fmt::format(
        "tovrel-cli: warning: {} datagram{} of the search were dropped unread (a full receive "
        "buffer, or too many or too large answers); modems may be missing from the list\n",
        discoverer.LostDatagrams(), discoverer.LostDatagrams() == 1 ? "" : "s");
  }
  // Results are compared as pointers to shared objects. A cancelled search leaves ok false without
  // a message here, as the callers report it themselves.
  if (result == DownloadOk() || result == RequestCancelledError()) {
    outcome.ok = result == DownloadOk();
  } else {
    const std::string reason =
        discoverer.LastError().empty() ? "" : " (" + discoverer.LastError() + ")";
    std::cerr << fmt::format("tovrel-cli: cannot search on {}:{}: {}{}\n", target->address,
                             target->port, PlainText(result->Message()), reason);
  }
  return outcome;
}

int WithSettings(const GlobalOptions& global, const std::function<int(SessionSettings&)>& body) {
  AppOptions options;
  options.iniPath = global.iniPath;
  options.attachLog = false;
  CTovrelApp app(options);
  return app.Run(body);
}

}  // namespace

void AddDiscoverOptions(CLI::App& command, DiscoverOptions& o) {
  command.add_flag("--json", o.json, "one JSON object per modem on standard output");
  command.add_option("--timeout", o.seconds, "how long the search listens, in seconds")
      ->type_name("S")
      ->check(CLI::Range(0.001, 3600.0))
      ->capture_default_str();
}

int RunDiscover(const GlobalOptions& global, const DiscoverOptions& o) {
  return WithSettings(global, [&](SessionSettings& s) {
    SearchOutcome outcome =
        Search(s, o.seconds, o.json ? Printer::Form::kJson : Printer::Form::kLine);
    // Search has already said why it failed. The count below goes to standard error so that
    // standard output holds modems alone, and finding none still counts as success.
    if (!outcome.ok && !outcome.cancelled) return kExitFailure;
    std::cerr << Plural(outcome.records.size()) << '\n';
    if (outcome.cancelled) {
      std::cerr << "tovrel-cli: search cancelled by user.\n";
      return kExitFailure;
    }
    return kExitOk;
  });
}

ChosenModem ChooseDiscoveredModem(const SessionSettings& s, double seconds) {
  std::cerr << fmt::format("Searching for modems ({} s) ...\n", seconds);
  SearchOutcome outcome = Search(s, seconds, Printer::Form::kLineOnStderr);
  ChosenModem chosen;
  // Tested first because a cancelled search normally has ok false too and would pass for a failed
  // one. It gives kExitInterrupted here, while RunDiscover returns kExitFailure.
  if (outcome.cancelled) {
    chosen = {kExitInterrupted, {}, "search cancelled by user"};
  } else if (!outcome.ok) {
    chosen = {kExitNoContact, {}, "the search for modems failed"};
  } else if (outcome.records.empty()) {
    chosen = {kExitNoContact,
              {},
              "no modem answered the search. Check the modem's network and the [Download] "
              "DiscoveryAddress setting, or give the modem with --address."};
  } else if (outcome.records.size() > 1) {
    std::cerr << Plural(outcome.records.size()) << '\n';
    chosen = {kExitUsage, {}, "several modems answered: choose one of them with --address"};
  } else {
    // A sole answer is taken without asking; each branch above sets an exit code and a message
    // instead.
    chosen.address = outcome.records.front().address;
  }
  return chosen;
}

}  // namespace tovrel::cli
