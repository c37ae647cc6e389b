/*
 * Plays the server side of one SMTP conversation on a thread of its own, so that a test can drive
 * a client against fixed replies. The constructor listens and starts Serve, which cuts the
 * incoming bytes into command lines and DATA sections, records them and sends what ReplyTo picks.
 * The records are shared with the test's thread under mutex_, and ended_ is set last, so a test
 * calls WaitForEnd before it reads them.
 */
#include "ScriptedSmtpServer.h"

#include <gtest/gtest.h>

#include <cctype>

#include "TestSupport.h"
#include "platform/TcpSocket.h"

namespace tovrel::test {

// A failure here is reported to the running test and leaves address_ empty with no thread started;
// the destructor copes with both states.
ScriptedSmtpServer::ScriptedSmtpServer(SmtpScript script) : script_(std::move(script)) {
  auto opened = platform::OpenTcpSocket();
  if (!opened.ok()) {
    ADD_FAILURE() << opened.message();
    return;
  }
  listener_ = std::move(opened.value());
  std::string ip;
  std::uint16_t port = 0;
  // Port 0 lets the system pick a free port, which LocalAddress then reads back for address_.
  if (!listener_->Bind(0, "127.0.0.1").ok() || !listener_->Listen(1).ok() ||
      !listener_->LocalAddress(ip, port).ok()) {
    ADD_FAILURE() << "cannot listen on loopback";
    return;
  }
  address_ = ip + ":" + std::to_string(port);
  thread_ = std::thread([this] { Serve(); });
}

ScriptedSmtpServer::~ScriptedSmtpServer() {
  if (listener_) listener_->Shutdown();
  // Serve uses this object's members, so its thread must have finished before they are destroyed.
  if (thread_.joinable()) thread_.join();
}

void ScriptedSmtpServer::WaitForEnd() {
  WaitUntil([this] { return ended_.load(); }, std::chrono::seconds(5));
}

std::vector<std::string> ScriptedSmtpServer::Lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::string ScriptedSmtpServer::Data() {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_;
}

std::string ScriptedSmtpServer::TlsProblem() {
  std::lock_guard<std::mutex> lock(mutex_);
  return tlsProblem_;
}

// The verb table goes first, then the next unused answer, then 500. "mail FROM:<a>" is looked up
// as "MAIL"; a line without a space is looked up whole. Only Serve's thread calls this, so
// nextAnswer_ needs no lock.
std::string ScriptedSmtpServer::ReplyTo(const std::string& line) {
  std::string verb = line.substr(0, line.find(' '));
  for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto found = script_.replies.find(verb);
  if (found != script_.replies.end()) return found->second;
  if (nextAnswer_ < script_.answers.size()) return script_.answers[nextAnswer_++];
  return "500 unexpected";
}

void ScriptedSmtpServer::Serve() {
  auto accepted = listener_->Accept(10000);
  if (!accepted.ok() || !accepted.value()) {
    ended_ = true;
    return;
  }
  ++connections_;
  std::unique_ptr<platform::TcpSocketHandle> connection = std::move(accepted.value());
  std::unique_ptr<platform::TlsStream> tls;
  if (!script_.tlsCertFile.empty()) {
    std::string problem;
    auto credentials = platform::LoadTlsServerCredentials(script_.tlsCertFile, script_.tlsKeyFile);
    if (!credentials.ok()) {
      problem = credentials.message();
    } else if (auto started = platform::StartTlsServer(*connection, credentials.value(), 5000,
                                                       script_.tlsVersion);
               !started.ok()) {
      problem = started.message();
    } else {
      tls = std::move(started.value());
    }
    if (!problem.empty()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stored before ended_ is set, so a test that saw the end also sees the reason.
        tlsProblem_ = problem;
      }
      connection->Shutdown();
      ended_ = true;
      return;
    }
  }
  auto send = [&](const std::string& text) {
    std::string wire = text + "\r\n";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(wire.data());
    if (tls) {
      tls->Send(bytes, wire.size());
    } else {
      connection->Send(bytes, wire.size());
    }
  };
  send(script_.greeting);
  std::string buffer;
  bool inData = false;
  // What is already buffered is used up before more is read, since one read may bring several
  // lines or only part of one.
  for (;;) {
    if (inData) {
      auto end = buffer.find("\r\n.\r\n");
      if (end != std::string::npos) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // The five bytes of the terminator are kept: for "Hi\r\n.\r\n" end is 2 and 7 bytes are
          // stored. A later DATA section replaces this one.
          data_ = buffer.substr(0, end + 5);
        }
        buffer.erase(0, end + 5);
        inData = false;
        send(ReplyTo("."));
        continue;
      }
    } else if (auto end = buffer.find("\r\n"); end != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
      }
      std::string reply = ReplyTo(line);
      send(reply);
      // The reply sent, not the command received, switches the state, so a script that refuses
      // DATA stays in line mode.
      if (reply.compare(0, 3, "354") == 0) inData = true;
      if (reply.compare(0, 3, "221") == 0) break;
      continue;
    }
    std::uint8_t chunk[1024];
    int n = 0;
    if (tls) {
      n = tls->Receive(chunk, sizeof chunk, 5000);
    } else {
      if (connection->WaitReadable(5000) <= 0) break;
      n = connection->Receive(chunk, sizeof chunk);
    }
    if (n <= 0) break;
    buffer.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
  }
  connection->Shutdown();
  ended_ = true;
}

}  // namespace tovrel::test
