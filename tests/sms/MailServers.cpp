/*
 * Starts two mail servers as child processes for the tests and learns the loopback addresses they
 * listen on. Both constructors take the same path: they build an argument list, Start launches it
 * with its output going to a log in the temporary folder, and WaitForReadyFile polls for the file
 * in which the server puts its address. A failed start is reported as a test failure and leaves
 * the address empty, so the object can still be destroyed. The destructors ask the process to end
 * and then wait for it.
 */
#include "MailServers.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tovrel::test {
namespace {

// Python of Debian's own interpreter, which finds Debian's python3-aiosmtpd.
constexpr const char* kPython = "/usr/bin/python3";

// The script binds port 0, so the system picks a free port, and the ready file tells the test
// which. That file is written under another name and renamed, so a reader never sees half of it.
// The authenticator records failed logins too, and handled=False leaves the reply to aiosmtpd. An
// empty sixth argument excludes no mechanism, because empty items are dropped.
constexpr const char* kAiosmtpdScript = R"PY(
import asyncio, json, os, ssl, sys
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

ready, records, cert, key, mode = sys.argv[1:6]
excluded = [m for m in sys.argv[6].split(',') if m] if len(sys.argv) > 6 else []

def record(entry):
    with open(records, 'a') as f:
        f.write(json.dumps(entry) + '\n')

class Handler:
    async def handle_DATA(self, server, session, envelope):
        record({'from': envelope.mail_from, 'to': envelope.rcpt_tos,
                'data': envelope.content.decode('utf-8', 'replace'),
                'user': session.auth_data.login.decode() if session.auth_data else None})
        return '250 2.0.0 OK'

def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login == b'alice'
          and auth_data.password == b'secret')
    record({'auth': mechanism, 'ok': ok})
    return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
context.load_cert_chain(cert, key)
loop = asyncio.new_event_loop()
asyncio.set_event_loop(loop)
implicit = mode == 'implicit'

def factory():
    return SMTP(Handler(), hostname='localhost', loop=loop,
                tls_context=None if implicit else context, require_starttls=not implicit,
                auth_required=True, auth_require_tls=not implicit,
                auth_exclude_mechanism=excluded, authenticator=authenticator)

server = loop.run_until_complete(loop.create_server(
    factory, host='127.0.0.1', port=0, ssl=context if implicit else None))
with open(ready + '.tmp', 'w') as f:
    f.write('127.0.0.1:%d\n' % server.sockets[0].getsockname()[1])
os.rename(ready + '.tmp', ready)
loop.run_forever()
)PY";

std::string WaitForReadyFile(const std::string& path, platform::Process& process,
                             const std::string& log) {
  bool up = WaitUntil([&] {
    std::string text = ReadFileText(path);
    return (!text.empty() && text.back() == '\n') || !process.Running();
  });
  // Read again, because the wait may have ended through the process stopping, with no address
  // written.
  std::string text = ReadFileText(path);
  if (!up || text.empty() || text.back() != '\n') {
    ADD_FAILURE() << "the server did not get ready:\n" << ReadFileText(log);
    return {};
  }
  text.pop_back();
  return text;
}

std::unique_ptr<platform::Process> Start(std::vector<std::string> argv, const std::string& log) {
  platform::ProcessOptions options;
  options.argv = std::move(argv);
  options.stdoutPath = options.stderrPath = log;
  auto started = platform::StartProcess(options);
  if (!started.ok()) {
    ADD_FAILURE() << started.message();
    return nullptr;
  }
  return std::move(started.value());
}

}  // namespace

SimulatedGateway::SimulatedGateway(const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {BinDir() + "/sim/tovrel-modem-sim",
                                   "--ota",
                                   "127.0.0.1:0",
                                   "--smtp",
                                   "127.0.0.1:0",
                                   "--smtp-ready-file",
                                   dir_.File("smtp.ready"),
                                   "--ready-file",
                                   dir_.File("ota.ready")};
  argv.insert(argv.end(), extra.begin(), extra.end());
  process_ = Start(argv, dir_.File("sim.log"));
  if (!process_) return;
  ota_ = WaitForReadyFile(dir_.File("ota.ready"), *process_, dir_.File("sim.log"));
  // Read once, without waiting: this relies on smtp.ready being complete by the time ota.ready is.
  smtp_ = ReadFileText(dir_.File("smtp.ready"));
  if (!smtp_.empty()) smtp_.pop_back();
}

SimulatedGateway::~SimulatedGateway() {
  if (process_) {
    process_->Signal(platform::ProcessSignal::kTerminate);
    process_->Wait(5000);
  }
}

std::string SimulatedGateway::Log() const { return ReadFileText(dir_.File("sim.log")); }

AiosmtpdServer::AiosmtpdServer(const TestCertificate& cert, const std::string& mode,
                               const std::vector<std::string>& excludedMechanisms) {
  WriteFileText(dir_.File("server.py"), kAiosmtpdScript);
  std::string excluded;
  // Joined for the script's split(','): {"LOGIN", "PLAIN"} becomes "LOGIN,PLAIN".
  for (const std::string& m : excludedMechanisms) excluded += (excluded.empty() ? "" : ",") + m;
  process_ = Start({kPython, dir_.File("server.py"), dir_.File("ready"), dir_.File("records"),
                    cert.certFile, cert.keyFile, mode, excluded},
                   dir_.File("server.log"));
  if (!process_) return;
  address_ = WaitForReadyFile(dir_.File("ready"), *process_, dir_.File("server.log"));
  if (address_.empty()) {
    ADD_FAILURE() << "is python3-aiosmtpd installed? scripts/deps installs it";
  }
}

AiosmtpdServer::~AiosmtpdServer() {
  if (process_) {
    process_->Signal(platform::ProcessSignal::kTerminate);
    process_->Wait(5000);
  }
}

// Needs a server that started: with an empty address std::stoul has no digits and throws.
std::uint16_t AiosmtpdServer::Port() const {
  return static_cast<std::uint16_t>(std::stoul(address_.substr(address_.rfind(':') + 1)));
}

// json.dumps escapes line breaks inside a message, so one line is one whole record.
std::vector<std::string> AiosmtpdServer::Records() const {
  std::istringstream in(ReadFileText(dir_.File("records")));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string AiosmtpdServer::Log() const { return ReadFileText(dir_.File("server.log")); }

}  // namespace tovrel::test
