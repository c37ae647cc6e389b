// A mail server's replies to SMTPClient::Deliver, over a fake TCP stream: the target is linked
// with platform::OpenTcpSocket and platform::StartTlsClient wrapped (see CMakeLists.txt), and
// time is virtual (VirtualClock.h). The first input byte configures the run:
//   bit 0  a user name and password are set
//   bit 1  LOGIN and PLAIN may go over an unencrypted connection
//   bit 2  the TLS handshake succeeds (a stream that passes bytes through); else it fails
//   bit 3  the server is on the implicit-TLS port 465 (else port 25)
//   bit 4  a subject
// then the server's bytes come as bursts (FuzzInput.h), one for each wait of the client for
// data; an empty burst is a wait that times out; once the input is used up the server closes.
// Deliver ends within the sum of its waits; every line the client sends ends in CRLF and holds
// no other line break; the password goes out by LOGIN or PLAIN only over TLS or when that is
// allowed, and never as it is; nothing goes out after a failed handshake; the message goes out
// only after DATA, and a delivery counts as done only once it went out whole; a failed one
// says why.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "FuzzSupport.h"
#include "VirtualClock.h"
#include "platform/TcpSocket.h"
#include "platform/TlsStream.h"
#include "settings/Base64.h"
#include "sms/SMTPClient.h"

using tovrel::Result;
using tovrel::Status;
using tovrel::fuzz::Broken;
using tovrel::fuzz::FuzzInput;

namespace {

constexpr int kTimeoutMs = 5000;
const std::string kUser = "fuzz-user";
const std::string kPassword = "Pw-41x7q";
const std::string kBody = "TRIGGER 7d1c";

// What the client sent, and how the connection stood when it did.
struct Sent {
  std::string bytes;
  bool secure;
};

// The state of the one connection of a run, shared by the fakes.
struct Connection {
  FuzzInput* input = nullptr;
  bool handshakeSucceeds = false;
  std::vector<Sent> sent;
  bool secure = false;
  bool handshakeFailed = false;
  bool sentAfterFailure = false;
  bool shutDown = false;
  bool peerClosed = false;
  std::vector<std::uint8_t> pending;

  // The next burst into `pending`: 1 with bytes (or at the end of the stream), 0 on a wait
  // that times out.
  int Take(int timeoutMs) {
    if (!pending.empty() || peerClosed) return 1;
    auto burst = input->Burst();
    if (!burst) {
      peerClosed = true;
      return 1;
    }
    if (burst->empty()) {
      tovrel::fuzz::AdvanceClock(timeoutMs < 0 ? 60000 : static_cast<std::uint64_t>(timeoutMs));
      return 0;
    }
    tovrel::fuzz::AdvanceClock(1);
    pending = std::move(*burst);
    return 1;
  }
  int Read(std::uint8_t* buffer, std::size_t capacity) {
    if (pending.empty()) return 0;  // the end of the stream
    const std::size_t n = std::min(capacity, pending.size());
    std::copy_n(pending.begin(), n, buffer);
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<int>(n);
  }
  int Send(const std::uint8_t* bytes, std::size_t length) {
    if (shutDown) return -1;
    if (handshakeFailed) sentAfterFailure = true;
    sent.push_back({std::string(reinterpret_cast<const char*>(bytes), length), secure});
    return static_cast<int>(length);
  }
};

Connection* current = nullptr;

class FakeTcpHandle : public tovrel::platform::TcpSocketHandle {
 public:
  Status Bind(std::uint16_t, const std::string&) override { return Status::Ok(); }
  Status Connect(const std::string&, std::uint16_t, int) override { return Status::Ok(); }
  Status Listen(int) override { return Status::Error("not a server"); }
  Result<std::unique_ptr<TcpSocketHandle>> Accept(int) override {
    return Status::Error("not a server");
  }
  int Send(const std::uint8_t* bytes, std::size_t length) override {
    return current->Send(bytes, length);
  }
  int WaitReadable(int timeoutMs) override {
    if (current->shutDown) return -1;
    return current->Take(timeoutMs);
  }
  int Receive(std::uint8_t* buffer, std::size_t capacity) override {
    if (current->shutDown) return -1;
    while (current->Take(-1) == 0) {
    }
    return current->Read(buffer, capacity);
  }
  void Shutdown() override { current->shutDown = true; }
  Status LocalAddress(std::string& ip, std::uint16_t& port) override {
    ip = "127.0.0.1";
    port = 40000;
    return Status::Ok();
  }
  Status PeerAddress(std::string& ip, std::uint16_t& port) override {
    if (current->shutDown) return Status::Error("not connected");
    ip = "127.0.0.1";
    port = 25;
    return Status::Ok();
  }
  int SetOption(int, int, const void*, std::size_t) override { return 0; }
};

// "TLS" that passes the bytes through unchanged.
class PassThroughTls : public tovrel::platform::TlsStream {
 public:
  int Send(const std::uint8_t* bytes, std::size_t length) override {
    return current->Send(bytes, length);
  }
  int Receive(std::uint8_t* buffer, std::size_t capacity, int timeoutMs) override {
    if (current->shutDown) return -1;
    if (current->Take(timeoutMs) == 0) return 0;
    const int n = current->Read(buffer, capacity);
    return n == 0 ? -1 : n;
  }
  bool Pending() override { return !current->pending.empty(); }
  void Close() override {}
  std::string Description() override { return "fuzz"; }
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

namespace tovrel::fuzz {

// The wrapped functions, under the names that the linker's --wrap gives them.
Result<std::unique_ptr<platform::TcpSocketHandle>> OpenFakeTcpSocket() __asm__(
    "__wrap__ZN6tovrel8platform13OpenTcpSocketEv");
Result<std::unique_ptr<platform::TcpSocketHandle>> OpenFakeTcpSocket() {
  if (current == nullptr) return Status::Error("no fake connection");
  return std::unique_ptr<platform::TcpSocketHandle>(std::make_unique<FakeTcpHandle>());
}

Result<std::unique_ptr<platform::TlsStream>>
StartFakeTls(platform::TcpSocketHandle&, const platform::TlsClientOptions&, int, platform::TlsCertificateProblem*) __asm__(
    "__wrap__ZN6tovrel8platform14StartTlsClientERNS0_"
    "15TcpSocketHandleERKNS0_"
    "16TlsClientOptionsEiPNS0_21TlsCertificateProblemE");
Result<std::unique_ptr<platform::TlsStream>> StartFakeTls(
    platform::TcpSocketHandle&, const platform::TlsClientOptions&, int,
    platform::TlsCertificateProblem* problem) {
  if (problem) *problem = platform::TlsCertificateProblem::kNone;
  if (!current->handshakeSucceeds) {
    current->handshakeFailed = true;
    return Status::Error("the TLS handshake failed");
  }
  current->secure = true;
  return std::unique_ptr<platform::TlsStream>(std::make_unique<PassThroughTls>());
}

}  // namespace tovrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t config = input.Byte();
  Connection connection;
  connection.input = &input;
  connection.handshakeSucceeds = (config & 4) != 0;
  current = &connection;

  tovrel::SMTPSecurity security;
  security.allowPlainAuth = (config & 2) != 0;
  tovrel::SMTPClient client(security);
  client.SetHostName("fuzz.host");
  client.SetRecipient("5551234@sms.example.test");
  client.SetSender("tovrel@example.test");
  if ((config & 1) != 0) client.SetCredentials(kUser, kPassword);
  if ((config & 16) != 0) client.SetSubject("Update");
  const std::string server = (config & 8) != 0 ? "127.0.0.1:465" : "127.0.0.1:25";

  const std::uint64_t start = tovrel::fuzz::VirtualNow();
  const bool delivered = client.Deliver(server, kBody, kTimeoutMs);
  const std::uint64_t took = tovrel::fuzz::VirtualNow() - start;
  current = nullptr;

  // The connect, the handshakes, the greeting, MAIL, RCPT, DATA and the message at most
  // kTimeoutMs each; EHLO twice, STARTTLS, at most four login steps and QUIT 1 s each.
  if (took > 8 * kTimeoutMs + 8 * tovrel::SMTPClient::kShortWaitMs + 1000) {
    Broken("Deliver took longer than its waits allow");
  }
  if (connection.sentAfterFailure) Broken("the client sent after a failed TLS handshake");
  if (!delivered && client.LastError().empty()) Broken("a failed delivery without a reason");
  if (delivered && !client.LastError().empty()) Broken("a delivery with an error");

  const std::string login = tovrel::Base64Encode(kPassword);
  const std::string plain = tovrel::Base64Encode(std::string(1, '\0') + kUser + '\0' + kPassword);
  bool dataSent = false;
  bool messageSent = false;
  for (const Sent& s : connection.sent) {
    const std::string& b = s.bytes;
    if (b.size() < 2 || b.compare(b.size() - 2, 2, "\r\n") != 0) Broken("a line without CRLF");
    if (Contains(b, kPassword)) Broken("the password went out as it is");
    if (!s.secure && !security.allowPlainAuth && (Contains(b, login) || Contains(b, plain))) {
      Broken("the password went out by LOGIN or PLAIN over an unencrypted connection");
    }
    if (Contains(b, kBody)) {
      if (!dataSent) Broken("the message went out before DATA");
      if (messageSent) Broken("the message went out twice");
      messageSent = b.size() >= 5 && b.compare(b.size() - 5, 5, "\r\n.\r\n") == 0;
      if (!messageSent) Broken("the message went out without its end");
      continue;
    }
    if (b.find_first_of("\r\n") != b.size() - 2) Broken("a command line with a line break inside");
    if (b == "DATA\r\n") dataSent = true;
  }
  if (delivered && !messageSent) Broken("delivered, but the message did not go out");
  return 0;
}
