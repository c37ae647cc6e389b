#pragma once
// Test fixture: the modem's end of the serial line as a pseudo-terminal driven by a script on
// a thread of its own, speaking the AT commands and PPP as written out in PppTestFrames.h,
// independently of the code under test. Every byte it receives is recorded with its time and
// the line rate the client had set.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PppTestFrames.h"
#include "platform/Pty.h"

namespace tovrel::test {

class ScriptedModem {
 public:
  struct Received {
    std::uint64_t ms;  // on the monotonic millisecond clock
    unsigned baud;     // the client's line rate when the byte was read
    std::uint8_t byte;
  };
  struct Frame {
    ppp::Bytes raw;  // from the opening flag to the closing one, as on the line
    ppp::Deframed frame;
  };
  // How BringUp plays the modem.
  struct Peer {
    bool compress = true;              // ask for PFC and ACFC
    bool expectPasswordReset = false;  // expect AT\ZULPW=<password>\rAT&W\r before AT\APPP
    std::string password = "80617";
  };

  ScriptedModem();
  // Stops and joins the script.
  ~ScriptedModem();

  const std::string& Path() const { return path_; }

  void Run(std::function<void(ScriptedModem&)> script);
  void Join();
  void Stop();
  bool Done() const { return done_.load(); }

  // For scripts. Each read waits at most `timeoutMs` for each byte.
  std::optional<std::uint8_t> ReadByte(int timeoutMs = 3000);
  // Reads until the bytes read end with `text`; false on time-out.
  bool ReadUntil(const std::string& text, int timeoutMs = 3000);
  // The next frame; a flag that closed one frame opens the next.
  std::optional<Frame> ReadFrame(int timeoutMs = 3000);
  // Reads bytes until none comes for `quietMs`; what came.
  ppp::Bytes ReadQuiet(int quietMs);
  void Send(const ppp::Bytes& bytes);
  void SendText(const std::string& text) { Send(ppp::Text(text)); }
  // Sends the content as a frame under the default map.
  void SendFrame(const ppp::Bytes& content) { Send(ppp::Frame(content)); }
  // Closes the modem's end of the line for good, as when the modem is switched off: the
  // client's reads and writes fail from then on; the script's own reads find nothing.
  void CloseLine() { pty_.reset(); }

  // Plays a modem in command mode that answers the query and starts PPP, then negotiates LCP
  // (map 0) and IPCP, naming the client 10.0.0.2. True once the client's request for 10.0.0.2
  // was acknowledged; false (with a test failure) when the client strayed.
  bool BringUp(const Peer& peer);

  // Everything received so far.
  std::vector<Received> Log() const;
  // Failures found by the script, for the test thread to report.
  std::vector<std::string> Failures() const;
  void Fail(const std::string& what);

 private:
  std::unique_ptr<platform::PseudoTerminal> pty_;  // null once CloseLine closed it
  std::string path_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  mutable std::mutex mutex_;
  std::vector<Received> log_;
  std::vector<std::string> failures_;
  bool inFrame_ = false;
};

}  // namespace tovrel::test
