#pragma once
// The updater of the "SMS" interface: it mails the SMS trigger, waits for the modem's
// answering datagram, and then runs the ordinary over-the-air update towards its source.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/AirUpdater.h"
#include "sms/SMSAccess.h"
#include "updater/Updater.h"

namespace tovrel {

class CommonINISettings;
class UDPSocket;
class UpdateLog;

class AirSMSUpdater : public Updater {
 public:
  // The trigger's tag in the update flow.
  static constexpr const char* kTag = "Updater";

  enum State : int { kIdle = 0, kTriggering = 1, kUpdating = 2, kCancelled = 3 };

  // `common` and `log` (both optional, not owned) must outlive the updater; `common` null
  // means the process's common settings, `log` null writes no step lines.
  explicit AirSMSUpdater(CommonINISettings* common = nullptr, UpdateLog* log = nullptr);
  // Destroys the socket if it still holds one, then the inner updater and the mail part.
  ~AirSMSUpdater() override;

  // Any thread: while triggering, ends the trigger (Update returns error 102 within 20 ms);
  // while updating, cancels the inner updater. Does nothing before or after an update.
  void Cancel() override;
  // Error 101 without sending anything when there is no SMS address; one of the errors 103 to
  // 107 (MailCertificateRefusedError) when the mail server's certificate was refused; error
  // 102 when the trigger cannot be sent otherwise, is not acknowledged or is cancelled, or when
  // there is no socket (a second Update after the first handed it on). Otherwise the inner
  // update's result.
  // `timeoutMs` applies to the inner update only.
  const UpdaterError* Update(int timeoutMs) override;
  void SetModuleImages(ImageFile* firmware, ImageFile* loader) override;
  void SetApplicationImage(ImageFile* image) override;
  void SetBootImage(ImageFile* image) override;
  // The inner update's, while it runs.
  std::string ContactProblem() const override;
  // The inner update's.
  bool CommitSent() const override { return inner_.CommitSent(); }
  // The address and port that answered the trigger ("192.0.2.7:17336"), once one did.
  std::string ModemName() const override;

  void SetSMSAddress(const std::string& address) { smsAddress_ = address; }
  // Takes ownership of the trigger's socket (bound, with a local port), deleting the one held
  // before. It passes to the inner updater once the modem has answered.
  void SetSocket(std::unique_ptr<UDPSocket> socket);
  void SetPassword(std::string_view password) { inner_.SetPassword(password); }
  void SetSMTPServer(const std::string& server) { mail_.SetSMTPServer(server); }
  void SetSender(const std::string& address) { mail_.SetSender(address); }
  void SetHostAddress(const std::string& address) { mail_.SetHostAddress(address); }
  void SetCredentials(const std::string& user, const std::string& password) {
    mail_.SetCredentials(user, password);
  }
  // Milliseconds to wait for the acknowledgement: -1 without limit, 0 the common settings'
  // Timeout.
  void SetAckTimeout(std::int32_t ms) { ackTimeoutMs_ = ms; }

  // The transport instead of the common settings' Transport (nothing: theirs), and the local
  // mail program.
  void SetTransport(std::optional<std::int32_t> transport) { mail_.SetTransport(transport); }
  void SetSendmailProgram(std::string program) { mail_.SetSendmailProgram(std::move(program)); }

  int GetState() const { return state_.load(); }
  const std::string& GetSMSAddress() const { return smsAddress_; }
  SMSAccess& Mail() { return mail_; }
  AirUpdater& Inner() { return inner_; }
  UDPSocket* Socket() const { return socket_.get(); }

 private:
  // The inner updater's callback: relays every report to this updater's callback (read at each
  // report, so nothing goes out after a Cancel), and re-applies a Cancel that came between the
  // modem's answer and the start of the inner update, whose start clears its cancel flag.
  class Relay final : public UpdaterCallback {
   public:
    explicit Relay(AirSMSUpdater& outer) : outer_(outer) {}
    void OnInitialized(bool identified, UpdaterInitDataPtr identity) override;
    void OnProgress(ImageKind kind, std::uint32_t imageDone, std::uint32_t imageSize,
                    std::uint32_t totalDone, std::uint32_t totalSize) override;
    void OnImageWritten(ImageKind kind) override;
    void OnCommitted(bool verified) override;
    void OnError(const UpdaterError* error) override;

   private:
    AirSMSUpdater& outer_;
  };

  void Log(std::string_view text);
  // `error`, reported to the callback first.
  const UpdaterError* Fail(const UpdaterError* error);

  UpdateLog* log_;
  std::string smsAddress_;
  SMSAccess mail_;
  AirUpdater inner_;
  std::int32_t ackTimeoutMs_ = -1;
  std::unique_ptr<UDPSocket> socket_;
  std::atomic<int> state_{kIdle};
  Relay relay_{*this};
  mutable std::mutex answeredMutex_;
  std::string answeredFrom_;  // guarded by answeredMutex_: the trigger's answer's source
};

}  // namespace tovrel
