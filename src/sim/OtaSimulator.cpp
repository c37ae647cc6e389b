// `tovrel-modem-sim --ota HOST:PORT`: the OtaModem engine on a UDP socket, with injected loss,
// duplication, reordering and delay, for tests, benchmarks and the demo.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <CLI/CLI.hpp>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Signals.h"
#include "platform/UdpSocket.h"
#include "sim/DiscoveryService.h"
#include "sim/ModemPasswordKey.h"
#include "sim/OtaDump.h"
#include "sim/OtaModem.h"
#include "sim/Simulators.h"
#include "sim/SmtpGateway.h"

namespace tovrel::sim {
namespace {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitViolation = 1;  // --once: the client broke the protocol
constexpr int kExitUsage = 2;      // bad options
constexpr int kExitFailure = 3;    // cannot listen, the socket failed, or a dump failed

// A datagram is read in one call into a buffer of this size, so none of its bytes are cut off and
// the count returned is its full length.
constexpr std::size_t kReceiveCapacity = 65536;  // larger than any UDP datagram
// Compared with the first byte of an outgoing reply in OtaServer::Emit to pick out the replies
// that take the extra commit delay.
constexpr std::uint8_t kCommitReplyType = 13;

// The parsed command line. OtaServer keeps a reference to this struct instead of a copy, so it
// must outlive the server and stay unchanged while the server runs. Percentages run from 0 to 100,
// and the option checks enforce that.
struct OtaOptions {
  std::string listen = "127.0.0.1:17336";
  OtaModemConfig modem;
  double lossPct = 0;
  double duplicatePct = 0;
  double reorderPct = 0;
  std::optional<std::uint64_t> seed;
  unsigned delayMs = 0;
  unsigned commitReplyDelayMs = 0;  // more delay for commit replies (type 13)
  std::string dumpDir;
  std::string readyFile;
  bool once = false;
  bool silent = false;
};

// "HOST:PORT" into a dotted-decimal address and a port.
bool SplitHostPort(const std::string& text, std::string& ip, std::uint16_t& port,
                   std::string& error, const char* option = "--ota") {
  // The last colon separates the port, so anything before it, further colons included, goes to the
  // resolver as the host. A missing host or port is refused here. The outputs `ip` and `port` are
  // written only once every check has passed.
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    error = fmt::format("{}: '{}' is not HOST:PORT", option, text);
    return false;
  }
  std::string portText = text.substr(colon + 1);
  unsigned long value = 0;
  for (char c : portText) {
    // The test on `value` comes before the multiplication, so a long run of digits cannot wrap
    // around: the largest value ever formed is 65535 * 10 + 9 = 655359. The check after the loop
    // then catches a number such as 65536, which has no further digit to trip this one.
    if (!std::isdigit(static_cast<unsigned char>(c)) || value > 65535) {
      error = fmt::format("{}: '{}' is not a port number", option, portText);
      return false;
    }
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value > 65535) {
    error = fmt::format("{}: port {} is out of range", option, portText);
    return false;
  }
  auto resolved = platform::ResolveIpv4(text.substr(0, colon));
  if (!resolved) {
    error = fmt::format("{}: cannot resolve '{}'", option, text.substr(0, colon));
    return false;
  }
  ip = *resolved;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// 32 hexadecimal digits; spaces, colons and hyphens between them are ignored.
bool ParseHardwareId(const std::string& text, std::array<std::uint8_t, 16>& id) {
  std::string digits;
  // The digits are collected and checked in full before `id` is touched, so a failed parse leaves
  // the caller's identity as it was.
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits.push_back(c);
  }
  if (digits.size() != 2 * id.size()) return false;
  // Each pair of digits becomes one byte, first pair first: "0C14..." gives id[0] = 12 and id[1] =
  // 20. std::stoul cannot throw here, since only hexadecimal digits got through the loop above.
  for (std::size_t i = 0; i < id.size(); ++i) {
    id[i] = static_cast<std::uint8_t>(std::stoul(digits.substr(2 * i, 2), nullptr, 16));
  }
  return true;
}

// A number in decimal, or hexadecimal after "0x".
bool ParseCodeAddr(const std::string& text, std::uint32_t& value) {
  std::size_t used = 0;
  unsigned long long parsed = 0;
  try {
    // Base 0 lets the prefix choose the radix. Text without a leading number, empty text included,
    // and values beyond 64 bits make std::stoull throw, which counts as a failed parse.
    parsed = std::stoull(text, &used, 0);
  } catch (const std::exception&) {
    return false;
  }
  // `used` falls short of the length when something trails the number, as in "12x". The minus sign
  // needs its own test because std::stoull accepts it and wraps the result, so a large negative
  // number could land inside the 32-bit range. Empty text has already failed by now, so front()
  // has a character to read.
  if (used != text.size() || parsed > 0xFFFFFFFFull || text.front() == '-') return false;
  value = static_cast<std::uint32_t>(parsed);
  return true;
}

// Decides the fate of each datagram, in either direction, from one seeded generator. A rate of
// 0 draws nothing, so a seed gives the same fates with or without the other faults at 0.
class FaultInjector {
 public:
  FaultInjector(double lossPct, double duplicatePct, double reorderPct, std::uint64_t seed)
      : lossPct_(lossPct), duplicatePct_(duplicatePct), reorderPct_(reorderPct), random_(seed) {}

  // How many copies of one datagram go on: 0 (lost), 1, or 2 (duplicated).
  int Copies() {
    // Loss is drawn first, and a lost datagram makes no duplication draw. The duplicate rate
    // therefore applies to the survivors: with 10% loss and 10% duplication, about 9% of all
    // datagrams are doubled. Changing the order or number of draws changes what a given seed
    // produces.
    if (lossPct_ > 0 && Roll() < lossPct_) return 0;
    if (duplicatePct_ > 0 && Roll() < duplicatePct_) return 2;
    return 1;
  }
  // Whether a datagram that goes on is held back behind the next one.
  bool HoldBack() { return reorderPct_ > 0 && Roll() < reorderPct_; }

 private:
  // The result lies in [0, 100) and callers compare with `<`, so a rate of 100 hits every time.
  // Both directions draw from the same generator, so the fate of a datagram also depends on how
  // many were handled before it.
  double Roll() { return std::uniform_real_distribution<double>(0.0, 100.0)(random_); }
  double lossPct_;
  double duplicatePct_;
  double reorderPct_;
  std::mt19937_64 random_;
};

// One datagram with the time, on the platform::TickMs clock, at which it may go on. The address is
// the sender's for a received datagram and the destination's for a reply.
struct Pending {
  std::uint64_t dueMs;
  OtaModem::Datagram data;
  std::string ip;
  std::uint16_t port;
};

// The datagrams of one direction on their way, in the order they will arrive. A datagram held
// back goes on right behind the next one queued, as a network that reorders delivers it; when
// no other follows within kMaxHoldMs it goes on alone, late.
class Link {
 public:
  static constexpr std::uint64_t kMaxHoldMs = 200;

  // Queues `p`; with `holdBack` (and nothing held already) it waits for the next one.
  void Push(Pending p, bool holdBack) {
    if (held_) {
      // The held datagram keeps its extended due time unless the newcomer is due even later, so it
      // can never be released ahead of the one that overtakes it. Example without delay: A is held
      // at 1000 and due at 1200, B arrives at 1050; the queue becomes B (1050), A (1200).
      held_->dueMs = std::max(held_->dueMs, p.dueMs);
      queue_.push_back(std::move(p));
      queue_.push_back(std::move(*held_));
      held_.reset();
      ++reordered_;
    } else if (holdBack) {
      // The due time now doubles as the deadline for leaving alone. Push uses it when another
      // datagram follows, and PopDue when none does.
      p.dueMs += kMaxHoldMs;
      held_ = std::move(p);
    } else {
      queue_.push_back(std::move(p));
    }
  }
  // The next datagram due at `nowMs`, if any. A datagram held too long goes on by itself.
  std::optional<Pending> PopDue(std::uint64_t nowMs) {
    // Nothing can have been queued since this datagram was held, because the next Push would have
    // released it. Appending it therefore keeps the order of arrival, and it does not count as
    // reordered.
    if (held_ && held_->dueMs <= nowMs) {
      queue_.push_back(std::move(*held_));
      held_.reset();
    }
    // Only the front is examined, so queue order wins over due times. A datagram that is already
    // due waits while an earlier one is not, which keeps a long delay on one datagram from causing
    // reordering nobody asked for.
    if (queue_.empty() || queue_.front().dueMs > nowMs) return std::nullopt;
    Pending p = std::move(queue_.front());
    queue_.pop_front();
    return p;
  }
  // When the next datagram is due, or nothing when none is on its way.
  std::optional<std::uint64_t> NextDueMs() const {
    std::optional<std::uint64_t> next;
    if (!queue_.empty()) next = queue_.front().dueMs;
    // The held datagram has to be counted too, or the server could sleep past its deadline when
    // nothing else is on its way.
    if (held_ && (!next || held_->dueMs < *next)) next = held_->dueMs;
    return next;
  }
  // A held datagram counts as still on its way, so a run with --once does not end before it has
  // been sent.
  bool Empty() const { return queue_.empty() && !held_; }
  // Datagrams delivered behind a later one so far.
  unsigned Reordered() const { return reordered_; }

 private:
  std::deque<Pending> queue_;  // due times ascend, except behind a datagram held back
  std::optional<Pending> held_;
  unsigned reordered_ = 0;
};

// Runs the modem engine on one socket from a single loop. A received datagram passes the fault
// injector into `inbound_`, reaches the engine when due, and the engine's replies pass the
// injector again into `outbound_` before they are sent. The engine does no I/O of its own here: it
// is given datagrams and the time, and returns what to send. The logging callback captures `this`,
// so the object must stay where it was built.
class OtaServer {
 public:
  OtaServer(const OtaOptions& options, platform::UdpSocketHandle& socket, std::uint64_t seed)
      : options_(options),
        socket_(socket),
        faults_(options.lossPct, options.duplicatePct, options.reorderPct, seed),
        start_(platform::TickMs()),
        modem_(options.modem, [this](const std::string& line) { Log(line); }) {}

  // Serves until `stop` is set (the socket is shut down with it) or, with --once, until one
  // update is committed. Returns the exit status.
  int Run(const std::atomic<bool>& stop) {
    std::vector<std::uint8_t> buffer(kReceiveCapacity);
    unsigned dumped = 0;
    bool dumpFailed = false;
    // Each pass first does all the work that is due and then waits for a datagram or the next due
    // time. Received datagrams and timers come before the sending step, so a reply without delay,
    // due at `now`, leaves in the same pass.
    for (;;) {
      const std::uint64_t now = platform::TickMs();
      while (auto due = inbound_.PopDue(now)) {
        Pending p = std::move(*due);
        // The peer is set before the engine runs because Emit addresses the replies to it. It also
        // stays in place for later timer replies, which go to whichever client was handled last.
        peerIp_ = p.ip;
        peerPort_ = p.port;
        Emit(modem_.Receive(p.data, now), now);
      }
      // A timer reply needs an address, so timers are left alone until a first datagram has set
      // the peer.
      if (auto due = modem_.NextTimerMs(); due && *due <= now && !peerIp_.empty()) {
        Emit(modem_.OnTimer(now), now);
      }
      while (auto due = outbound_.PopDue(now)) {
        const Pending& p = *due;
        // A failed send is logged and the datagram dropped; the engine is not told and the loop
        // goes on, much as if the network had lost it.
        if (socket_.SendTo(p.data.data(), p.data.size(), p.ip, p.port) < 0) {
          Log(fmt::format("cannot send {} bytes to {}:{}", p.data.size(), p.ip, p.port));
        }
      }
      // Comparing counts makes the dump happen once per new commit and not on every pass. If one
      // pass handles several commits, a single dump is made, of the images the engine then reports
      // as committed.
      if (modem_.Commits() > dumped) {
        dumped = modem_.Commits();
        if (!options_.dumpDir.empty() && !Dump()) dumpFailed = true;
      }
      // With --once the reply to the commit and its repeat go out before the end.
      if (options_.once && modem_.Commits() > 0 && outbound_.Empty() && !modem_.NextTimerMs()) {
        if (options_.reorderPct > 0) {
          Log(fmt::format("{} datagrams from the client and {} to it reordered",
                          inbound_.Reordered(), outbound_.Reordered()));
        }
        Log("one update committed, ending");
        return Outcome(dumpFailed);
      }

      // Starts as "nothing scheduled" and ends as the shortest wait that any of the sources below
      // asks for.
      int waitMs = -1;
      auto consider = [&](std::optional<std::uint64_t> due) {
        if (!due) return;
        // An overdue item gives 0, so the unsigned subtraction is not done when it would wrap. The
        // cap of 60000 keeps the cast to int in range; a later due time just takes several passes.
        // Example: due at 1500 with now at 1250 waits 250 ms.
        int ms = *due <= now ? 0 : static_cast<int>(std::min<std::uint64_t>(*due - now, 60000));
        if (waitMs < 0 || ms < waitMs) waitMs = ms;
      };
      consider(inbound_.NextDueMs());
      consider(outbound_.NextDueMs());
      // The condition matches the one for running the timer above. Counting a due timer that is
      // not going to run would give a wait of 0 on every pass and keep the loop spinning.
      if (!peerIp_.empty()) consider(modem_.NextTimerMs());

      std::string ip;
      std::uint16_t port = 0;
      int n = socket_.ReceiveFromWithin(buffer.data(), buffer.size(), ip, port, waitMs);
      if (n < 0) {
        // The signal handler sets `stop` before it shuts the socket down, so the flag tells a
        // requested end from a real socket failure.
        if (stop.load()) {
          Log("stopping on a signal");
          return Outcome(dumpFailed);
        }
        Log("receiving failed, ending");
        return kExitFailure;
      }
      // No payload came in; the next pass picks up whatever has become due in the meantime.
      if (n == 0) continue;
      // The clock is read again because the wait may have been long. With a 300 ms delay, a
      // datagram that comes in at 1400 during a wait begun at 1000 is due at 1700; the old time
      // would make it due at once.
      const std::uint64_t arrived = platform::TickMs();
      int copies = faults_.Copies();
      if (copies == 0 && options_.modem.verbose) Log("incoming datagram dropped");
      const bool holdBack = copies > 0 && faults_.HoldBack();
      for (int c = 0; c < copies; ++c) {
        // Each copy takes its own bytes, since the next receive overwrites `buffer`. Only the
        // first copy may be held back, so the second one of a duplicated datagram is what releases
        // it.
        inbound_.Push(
            Pending{arrived + options_.delayMs, {buffer.begin(), buffer.begin() + n}, ip, port},
            holdBack && c == 0);
      }
    }
  }

 private:
  void Log(const std::string& line) const {
    double seconds = static_cast<double>(platform::TickMs() - start_) / 1000.0;
    std::fputs(fmt::format("[{:.3f}] {}\n", seconds, line).c_str(), stderr);
  }

  // Queues the engine's replies for the current peer, through the fault injector.
  void Emit(std::vector<OtaModem::Datagram> replies, std::uint64_t now) {
    // Silence is applied to the replies only: the engine has already processed the datagram, so
    // its state and log still advance. No fault is drawn for a reply that is suppressed.
    if (options_.silent) return;
    for (auto& reply : replies) {
      int copies = faults_.Copies();
      if (copies == 0 && options_.modem.verbose) Log("outgoing datagram dropped");
      const bool holdBack = copies > 0 && faults_.HoldBack();
      for (int c = 0; c < copies; ++c) {
        // The emptiness test protects the read of the first byte. For a commit reply both delays
        // add up: at 1000, with 50 ms of general and 300 ms of commit delay, it is due at 1350,
        // and replies queued after it wait behind it.
        const bool commitReply = !reply.empty() && reply[0] == kCommitReplyType;
        outbound_.Push(
            Pending{now + options_.delayMs + (commitReply ? options_.commitReplyDelayMs : 0), reply,
                    peerIp_, peerPort_},
            holdBack && c == 0);
      }
    }
  }

  // Writes the images of the last commit into the dump folder; removes the files of kinds that
  // this commit did not carry, so the folder always shows one update.
  bool Dump() {
    return DumpCommittedImages(modem_.CommittedImages(), options_.dumpDir,
                               [this](const std::string& line) { Log(line); });
  }

  // Violations and failed dumps change the exit status only with --once; a server that runs until
  // a signal ends with success. When both happened, the violation decides the status.
  int Outcome(bool dumpFailed) const {
    if (!options_.once) return kExitOk;
    if (modem_.Violations() > 0) {
      Log(fmt::format("{} protocol violation(s) seen", modem_.Violations()));
      return kExitViolation;
    }
    return dumpFailed ? kExitFailure : kExitOk;
  }

  // Both references belong to the caller, which must keep the options and the socket alive until
  // Run has returned.
  const OtaOptions& options_;
  platform::UdpSocketHandle& socket_;
  FaultInjector faults_;
  std::uint64_t start_;
  // Declared after `start_` because members are built in order of declaration, and the engine's
  // log callback reads `start_` from the moment the engine exists.
  OtaModem modem_;
  Link inbound_;        // received, waiting out the delay
  Link outbound_;       // replies waiting out the delay
  std::string peerIp_;  // sender of the last datagram handed to the engine
  std::uint16_t peerPort_ = 0;
};

}  // namespace

// Parses and checks all options, binds the over-the-air socket, starts the optional discovery
// service and SMS gateway, and then blocks in OtaServer::Run. The order matters: discovery
// announces the port that was really bound, the signal watcher and the gateway use the socket, and
// the ready file is written when everything is listening. The end takes them down before the
// socket.
int RunOtaSimulator(int argc, char** argv) {
  CLI::App app{
      "tovrel-modem-sim: the modem's side of every protocol. Without --serial or --ppp, the "
      "over-the-air mode (--ota): the modem's update service on UDP"};
  app.set_version_flag("--version", SimVersionText());
  OtaOptions o;
  std::string password, hardwareId, codeAddr;
  std::optional<std::string> softwareRev, modemRev;
  // Numbers meant for narrower fields are read as plain unsigned, so the option checks see the
  // value as typed. Those checks are what makes the casts after parsing lossless.
  unsigned protocol = 2;
  unsigned maxMessage = 1024;
  std::optional<unsigned> identifyStatus;
  std::optional<unsigned> commitRefusal;
  // Zero stands for "not given", that is, acknowledging by window. The option's own range starts
  // at 1, so a user cannot pass it.
  unsigned ackEvery = 0;
  std::string discovery;
  DiscoveryModemConfig discoveryConfig;
  std::optional<unsigned> discoveryError;

  app.add_option("--ota", o.listen, "address and UDP port to serve on (port 0 picks a free one)")
      ->type_name("HOST:PORT")
      ->capture_default_str();
  // The option is kept to ask later whether it was given at all, which the text alone cannot tell.
  auto* passwordOpt =
      app.add_option("--password", password,
                     "the modem's password (status 9 on a wrong key); default: any key")
          ->type_name("TEXT");
  // The default text is for the help output only. Without the option `hardwareId` stays empty and
  // the identity already in the modem configuration is used, so the two have to be kept in step.
  app.add_option("--hardware-id", hardwareId, "hardware identity, 16 bytes as 32 hex digits")
      ->type_name("HEX")
      ->default_str("0C140100000300000000000000000000");
  app.add_option("--product", o.modem.product, "product text, at most 31 bytes")
      ->type_name("TEXT")
      ->capture_default_str();
  app.add_option("--software-rev", softwareRev, "application revision (tag 2); default: not sent")
      ->type_name("TEXT");
  app.add_option("--modem-rev", modemRev, "radio module revision (tag 3); default: not sent")
      ->type_name("TEXT");
  app.add_option("--code-addr", codeAddr,
                 "code address (tag 1), decimal or 0x hex; default: not sent")
      ->type_name("NUMBER");
  app.add_option("--protocol", protocol, "protocol version spoken: 2 (also accepts 1) or 1")
      ->check(CLI::IsMember({1u, 2u}))
      ->capture_default_str();
  app.add_option("--max-message", maxMessage, "largest message accepted, in bytes")
      ->type_name("N")
      ->check(CLI::Range(1u, 65535u))
      ->capture_default_str();
  app.add_option("--identify-status", identifyStatus, "status for the first identify request")
      ->type_name("N")
      ->check(CLI::Range(0u, 255u));
  app.add_option("--commit-refusal", commitRefusal,
                 "refuse every commit with an error report (type 14) of status N; nothing is "
                 "committed")
      ->type_name("N")
      ->check(CLI::Range(1u, 255u));
  app.add_option("--ack-every", ackEvery, "acknowledge every N blocks instead of every window")
      ->type_name("N")
      ->check(CLI::Range(1u, 65535u));
  app.add_option("--ack-delay", o.modem.ackDelayMs,
                 "acknowledge this long after the last block when the window is still open")
      ->type_name("MS")
      ->check(CLI::Range(1u, 60000u))
      ->capture_default_str();
  app.add_flag("--silent", o.silent, "receive, log, never answer");
  app.add_option("--loss", o.lossPct, "percentage of datagrams lost, each way")
      ->type_name("PCT")
      ->check(CLI::Range(0.0, 100.0));
  app.add_option("--duplicate", o.duplicatePct, "percentage of datagrams duplicated, each way")
      ->type_name("PCT")
      ->check(CLI::Range(0.0, 100.0));
  app.add_option("--reorder", o.reorderPct,
                 "percentage of datagrams held back behind the next one, each way")
      ->type_name("PCT")
      ->check(CLI::Range(0.0, 100.0));
  app.add_option("--seed", o.seed,
                 "seed of the loss, duplication and reordering draws; default: random")
      ->type_name("N");
  app.add_option("--commit-reply-delay", o.commitReplyDelayMs,
                 "send each reply to a commit request this much later (a modem that is slow "
                 "to confirm), in ms")
      ->type_name("MS")
      ->check(CLI::Range(0u, 600000u));
  app.add_option("--delay", o.delayMs, "delay of every datagram, each way, in ms")
      ->type_name("MS")
      ->check(CLI::Range(0u, 60000u));
  app.add_option("--dump", o.dumpDir, "after each commit, write the accepted images into DIR")
      ->type_name("DIR");
  app.add_flag("--once", o.once, "end after one committed update; non-zero after a violation");
  app.add_option("--ready-file", o.readyFile,
                 "write HOST:PORT and a line feed once listening (with --discovery a second "
                 "line: the discovery service's HOST:PORT)")
      ->type_name("FILE");
  app.add_flag("--verbose", o.modem.verbose, "log every block and acknowledgement too");
  app.add_option("--discovery", discovery,
                 "also answer discovery searches on this address and UDP port (port 0 picks "
                 "one); the broadcast address of the port is listened on too")
      ->type_name("HOST:PORT");
  app.add_option("--name", discoveryConfig.name, "the name that discovery reports (entry 11)")
      ->type_name("TEXT")
      ->capture_default_str();
  app.add_option("--status", discoveryConfig.status, "the status that discovery reports (entry 7)")
      ->type_name("TEXT")
      ->capture_default_str();
  app.add_option("--discovery-error", discoveryError,
                 "answer every discovery search with an error packet of code N")
      ->type_name("N")
      ->check(CLI::Range(0u, 65535u));
  SmtpGatewayOptions smtp;
  SmtpGatewayArgs smtpArgs;
  AddSmtpGatewayOptions(app, smtp, smtpArgs);
  app.footer(
      "Modes:\n"
      "  --ota HOST:PORT  the running modem's over-the-air update service on UDP, with the "
      "discovery service and the e-mail-to-SMS gateway: the options above (the default mode)\n"
      "  --serial PATH    the modem's boot loader and, behind the relay applet, the radio "
      "module's loader, on a pseudo-terminal linked at PATH\n"
      "  --ppp PATH       the modem as the Direct PPP link meets it: the AT command interpreter "
      "and the PPP peer on a pseudo-terminal linked at PATH, with the update service behind it\n"
      "'tovrel-modem-sim --serial PATH --help' and 'tovrel-modem-sim --ppp PATH --help' list "
      "the options of those modes.");

  try {
    // CLI11 reports --help and --version by throwing CLI::Success, which derives from
    // CLI::ParseError and so has to be caught first. For real errors the library prints the
    // message, but its own status is replaced by kExitUsage.
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }

  auto usage = [](const std::string& message) {
    std::fputs(fmt::format("tovrel-modem-sim: {}\n", message).c_str(), stderr);
    return kExitUsage;
  };
  o.modem.protocol = static_cast<std::uint16_t>(protocol);
  o.modem.maxMessage = static_cast<std::uint16_t>(maxMessage);
  o.modem.ackEvery = ackEvery;
  if (identifyStatus) o.modem.identifyStatus = static_cast<std::uint8_t>(*identifyStatus);
  if (commitRefusal) o.modem.commitRefusal = static_cast<std::uint8_t>(*commitRefusal);
  // Counting uses of the option, not testing the text, means that an empty password on the command
  // line still sets a key.
  if (passwordOpt->count() > 0) o.modem.passwordKey = ModemPasswordKey(password);
  if (!hardwareId.empty() && !ParseHardwareId(hardwareId, o.modem.hardwareId)) {
    return usage("--hardware-id: expected 16 bytes as 32 hexadecimal digits");
  }
  // The limits here count bytes, not characters, so text in UTF-8 may reach them sooner than it
  // looks.
  if (o.modem.product.size() > 31) return usage("--product: at most 31 bytes");
  if ((softwareRev && softwareRev->size() > 255) || (modemRev && modemRev->size() > 255)) {
    return usage("--software-rev, --modem-rev: at most 255 bytes");
  }
  o.modem.softwareRev = softwareRev;
  o.modem.modemRev = modemRev;
  if (!codeAddr.empty()) {
    std::uint32_t value = 0;
    if (!ParseCodeAddr(codeAddr, value)) return usage("--code-addr: expected a 32-bit number");
    o.modem.codeAddr = value;
  }
  if (std::string e = CheckSmtpGatewayOptions(smtp, smtpArgs); !e.empty()) return usage(e);
  std::string ip;
  std::uint16_t port = 0;
  std::string error;
  if (!SplitHostPort(o.listen, ip, port, error)) return usage(error);
  std::string discoveryIp;
  std::uint16_t discoveryPort = 0;
  if (!discovery.empty() &&
      !SplitHostPort(discovery, discoveryIp, discoveryPort, error, "--discovery")) {
    return usage(error);
  }
  if (discoveryError) discoveryConfig.errorCode = static_cast<std::uint16_t>(*discoveryError);
  // Copied only after the modem options are final, so that discovery reports the same product and
  // identity as the update service.
  discoveryConfig.verbose = o.modem.verbose;
  discoveryConfig.product = o.modem.product;
  // Two lower-case digits per byte and no separators, 32 characters in all; a byte of 12 becomes
  // "0c".
  discoveryConfig.hardwareId = fmt::format("{:02x}", fmt::join(o.modem.hardwareId, ""));

  auto fail = [](const std::string& message) {
    std::fputs(fmt::format("tovrel-modem-sim: {}\n", message).c_str(), stderr);
    return kExitFailure;
  };
  if (Status s = platform::InitSocketLayer(); !s) return fail(s.message());
  auto opened = platform::OpenUdpSocket();
  if (!opened) return fail(opened.message());
  std::unique_ptr<platform::UdpSocketHandle> socket = std::move(opened.value());
  if (Status s = socket->Bind(port, ip); !s) return fail(s.message());
  std::string boundIp;
  std::uint16_t boundPort = 0;
  // With port 0 the system picks the port at the bind, so the real one has to be read back.
  // Discovery, the startup message and the ready file all use this value.
  if (Status s = socket->LocalAddress(boundIp, boundPort); !s) return fail(s.message());

  std::unique_ptr<DiscoveryService> discoveryService;
  if (!discovery.empty()) {
    discoveryConfig.otaPort = boundPort;
    // Measured after the port has been filled in, on the complete configuration, because the size
    // of the answer depends on the texts the user chose.
    if (DiscoveryModem::DocumentFor(discoveryConfig).size() > DiscoveryModem::kLargestDocument) {
      return usage(fmt::format("--name, --status: the answer must fit one block of {} bytes",
                               DiscoveryModem::kLargestDocument));
    }
    const std::uint64_t started = platform::TickMs();
    discoveryService =
        std::make_unique<DiscoveryService>(discoveryConfig, [started](const std::string& line) {
          double seconds = static_cast<double>(platform::TickMs() - started) / 1000.0;
          std::fputs(fmt::format("[{:.3f}] {}\n", seconds, line).c_str(), stderr);
        });
    if (Status s = discoveryService->Start(discoveryIp, discoveryPort); !s) {
      return fail("--discovery: " + s.message());
    }
  }

  std::atomic<bool> stop{false};
  // The signal handler and the gateway use plain pointers to objects owned by this function, which
  // is why both are ended before the socket at the bottom.
  platform::UdpSocketHandle* raw = socket.get();
  DiscoveryService* rawDiscovery = discoveryService.get();
  auto watcher =
      platform::WatchSignals({platform::Signal::kInterrupt, platform::Signal::kTerminate},
                             [&stop, raw, rawDiscovery](platform::Signal) {
                               // The flag comes first: shutting the socket down wakes the server
                               // loop, which then reads the flag to decide whether this is a
                               // normal stop. The discovery pointer is null without --discovery.
                               stop.store(true);
                               raw->Shutdown();
                               if (rawDiscovery) rawDiscovery->Interrupt();
                             });
  if (!watcher) return fail(watcher.message());

  // The SMS gateway answers a trigger from the over-the-air socket, as the modem would.
  std::unique_ptr<SmtpGateway> gateway;
  if (!smtp.listen.empty()) {
    const std::uint64_t gatewayStart = platform::TickMs();
    auto started = SmtpGateway::Start(
        smtp,
        [raw](const std::string& to, std::uint16_t toPort, const std::vector<std::uint8_t>& bytes) {
          return raw->SendTo(bytes.data(), bytes.size(), to, toPort) >= 0;
        },
        [gatewayStart](const std::string& line) {
          double seconds = static_cast<double>(platform::TickMs() - gatewayStart) / 1000.0;
          std::fputs(fmt::format("[{:.3f}] sms: {}\n", seconds, line).c_str(), stderr);
        });
    if (!started) return fail(started.message());
    gateway = std::move(started.value());
    std::fputs(fmt::format("tovrel-modem-sim: SMS gateway (SMTP) on {}{}{}\n", gateway->Address(),
                           smtp.certFile.empty() ? "" : ", STARTTLS",
                           smtp.mechanisms.empty() ? "" : ", login required")
                   .c_str(),
               stderr);
  }

  // A random seed is settled here and not inside the server, so that the startup message can print
  // it when faults or a delay are on. Passing it back with --seed repeats the same sequence of
  // draws.
  const std::uint64_t seed = o.seed ? *o.seed : std::random_device{}();
  OtaServer server(o, *socket, seed);
  std::fputs(
      fmt::format("tovrel-modem-sim: over-the-air service on {}:{}, protocol {}{}{}\n", boundIp,
                  boundPort, o.modem.protocol,
                  o.lossPct > 0 || o.duplicatePct > 0 || o.reorderPct > 0 || o.delayMs > 0
                      ? fmt::format(", loss {}%, duplicate {}%, reorder {}%, delay {} ms, seed {}",
                                    o.lossPct, o.duplicatePct, o.reorderPct, o.delayMs, seed)
                      : std::string(),
                  fmt::format(", acknowledgement delay {} ms", o.modem.ackDelayMs))
          .c_str(),
      stderr);
  if (discoveryService) {
    std::fputs(fmt::format("tovrel-modem-sim: discovery service on {}:{} as \"{}\" ({}){}\n",
                           discoveryService->Address(), discoveryService->Port(),
                           discoveryConfig.name, discoveryConfig.status,
                           discoveryConfig.errorCode
                               ? fmt::format(", answering error {}", *discoveryConfig.errorCode)
                               : std::string())
                   .c_str(),
               stderr);
  }
  // Written last, when the sockets are bound and the optional services have started, so a script
  // that waits for the file can begin at once and learn the ports picked for port 0. Replacing the
  // file atomically keeps a reader from seeing half of it.
  if (!o.readyFile.empty()) {
    std::string ready = fmt::format("{}:{}\n", boundIp, boundPort);
    if (discoveryService) {
      ready += fmt::format("{}:{}\n", discoveryService->Address(), discoveryService->Port());
    }
    Status s = platform::ReplaceFileAtomically(o.readyFile, ready, 0644);
    if (!s) return fail(s.message());
  }
  int status = server.Run(stop);
  if (discoveryService) {
    discoveryService->Stop();
    // Discovery violations count only with --once, and only turn a success into a violation; a
    // failure status from the server is kept.
    if (o.once && status == kExitOk && discoveryService->Violations() > 0) {
      std::fputs(fmt::format("tovrel-modem-sim: {} discovery violation(s) seen\n",
                             discoveryService->Violations())
                     .c_str(),
                 stderr);
      status = kExitViolation;
    }
  }
  // The gateway's send callback goes through the raw socket pointer, so the gateway has to be gone
  // before the socket is destroyed.
  gateway.reset();
  watcher.value().reset();  // before the socket goes
  return status;
}

}  // namespace tovrel::sim
