/*
 * Runs an update that starts with an SMS: Update checks for an address and a socket, mails the
 * trigger through mail_ and, once the modem has answered, hands that same socket to inner_, which
 * does the update itself. Cancel may come from another thread, and state_ settles the race: both
 * use compare-and-exchange to leave kTriggering, so only one of them succeeds. Relay carries the
 * inner updater's reports to the outer callback.
 */
#include "sms/AirSMSUpdater.h"

#include <fmt/format.h>

#include "net/UDPSocket.h"
#include "updater/UpdateLog.h"

namespace tovrel {
namespace {

constexpr int kNoAddressError = 101;
constexpr int kNoAckError = 102;

std::string WaitText(std::uint32_t ms) {
  // kWaitForever is tested first because it is a marker, not a length of time. Dividing by 1000.0
  // keeps fractions: 1500 ms reads "for up to 1.5 s".
  return ms == kWaitForever ? std::string("without a time limit")
                            : fmt::format("for up to {} s", ms / 1000.0);
}

// The result of a trigger that failed: the refused certificate of the mail server when that
// was the cause, since no acknowledgement could have come; otherwise error 102.
const UpdaterError* TriggerFailure(platform::TlsCertificateProblem problem) {
  using platform::TlsCertificateProblem;
  switch (problem) {
    case TlsCertificateProblem::kNone:
      return AirSMSUpdaterErrorInstance(kNoAckError);
    case TlsCertificateProblem::kUntrustedIssuer:
      return MailCertificateRefusedError(CertificateRefusal::kUntrustedIssuer);
    case TlsCertificateProblem::kExpired:
      return MailCertificateRefusedError(CertificateRefusal::kExpired);
    case TlsCertificateProblem::kNotYetValid:
      return MailCertificateRefusedError(CertificateRefusal::kNotYetValid);
    case TlsCertificateProblem::kOtherName:
      return MailCertificateRefusedError(CertificateRefusal::kOtherName);
    case TlsCertificateProblem::kOther:
      break;
  }
  // Reached by kOther and by a value that matches no case, so a refusal of unknown kind is still
  // reported as a refused certificate.
  return MailCertificateRefusedError(CertificateRefusal::kOther);
}

}  // namespace

AirSMSUpdater::AirSMSUpdater(CommonINISettings* common, UpdateLog* log) : log_(log), mail_(common) {
  mail_.SetStopCheck([this] { return state_.load() == kCancelled; });
  // Completes the "Sending ..." line that Update left open and opens the "Waiting ..." line, which
  // Update ends with "succeeded!" or "failed!".
  mail_.SetSentHook([this](const std::string&, std::uint32_t waitMs) {
    Log("succeeded!\n");
    Log(fmt::format("\tWaiting {} for the modem's answer ... ", WaitText(waitMs)));
  });
}

AirSMSUpdater::~AirSMSUpdater() { socket_.reset(); }

void AirSMSUpdater::Log(std::string_view text) {
  if (!log_) return;
  log_->Write(text);
  if (!text.empty() && text.back() == '\n') log_->Flush();
}

void AirSMSUpdater::Cancel() {
  int triggering = kTriggering;
  // The order of the two attempts matters. If Update moves from kTriggering to kUpdating just
  // before the first one, that one fails and the second still catches the update; tried the other
  // way round, a cancel could fall between them and be lost.
  if (state_.compare_exchange_strong(triggering, kCancelled)) {
    mail_.Cancel();
    return;
  }
  int updating = kUpdating;
  if (state_.compare_exchange_strong(updating, kCancelled)) {
    // Detached first, so that reports the inner updater still makes while stopping find no
    // callback in Relay.
    DetachCallback();
    inner_.Cancel();
  }
}

void AirSMSUpdater::Relay::OnInitialized(bool identified, UpdaterInitDataPtr identity) {
  if (outer_.state_.load() == kCancelled) {
    outer_.inner_.Cancel();
    return;
  }
  if (UpdaterCallback* cb = outer_.Callback()) cb->OnInitialized(identified, std::move(identity));
}
void AirSMSUpdater::Relay::OnProgress(ImageKind kind, std::uint32_t imageDone,
                                      std::uint32_t imageSize, std::uint32_t totalDone,
                                      std::uint32_t totalSize) {
  if (UpdaterCallback* cb = outer_.Callback())
    cb->OnProgress(kind, imageDone, imageSize, totalDone, totalSize);
}
void AirSMSUpdater::Relay::OnImageWritten(ImageKind kind) {
  if (UpdaterCallback* cb = outer_.Callback()) cb->OnImageWritten(kind);
}
void AirSMSUpdater::Relay::OnCommitted(bool verified) {
  if (UpdaterCallback* cb = outer_.Callback()) cb->OnCommitted(verified);
}
void AirSMSUpdater::Relay::OnError(const UpdaterError* error) {
  if (UpdaterCallback* cb = outer_.Callback()) cb->OnError(error);
}

std::string AirSMSUpdater::ContactProblem() const {
  return state_.load() == kUpdating ? inner_.ContactProblem() : std::string();
}

std::string AirSMSUpdater::ModemName() const {
  std::lock_guard<std::mutex> lock(answeredMutex_);
  return answeredFrom_;
}

void AirSMSUpdater::SetSocket(std::unique_ptr<UDPSocket> socket) {
  if (socket.get() != socket_.get()) socket_ = std::move(socket);
}

void AirSMSUpdater::SetModuleImages(ImageFile* firmware, ImageFile* loader) {
  inner_.SetModuleImages(firmware, loader);
}
void AirSMSUpdater::SetApplicationImage(ImageFile* image) { inner_.SetApplicationImage(image); }
void AirSMSUpdater::SetBootImage(ImageFile* image) { inner_.SetBootImage(image); }

const UpdaterError* AirSMSUpdater::Fail(const UpdaterError* error) {
  // The update log shows the error as it shows the over-the-air updater's.
  if (UpdaterCallback* callback = Callback()) callback->OnError(error);
  return error;
}

const UpdaterError* AirSMSUpdater::Update(int timeoutMs) {
  if (smsAddress_.empty()) {
    Log("\tNo SMS e-mail address: the SMS number is empty or the carrier is not known.\n");
    return Fail(AirSMSUpdaterErrorInstance(kNoAddressError));
  }
  if (!socket_) {
    Log("\tNo socket for the modem's answer; the SMS trigger was not sent.\n");
    return Fail(AirSMSUpdaterErrorInstance(kNoAckError));
  }
  state_ = kTriggering;
  Log("\tSending the SMS trigger to " + smsAddress_ + " ... ");
  std::uint32_t ms = ackTimeoutMs_ < 0 ? kWaitForever : static_cast<std::uint32_t>(ackTimeoutMs_);
  const bool acknowledged = mail_.Trigger(kTag, smsAddress_, *socket_, ms);
  int triggering = kTriggering;
  // An acknowledgement alone is not enough: if Cancel has already set kCancelled, the exchange
  // fails and the run ends on the failure path below, with the socket still held here.
  if (acknowledged && state_.compare_exchange_strong(triggering, kUpdating)) {
    Log("succeeded!\n");
    Log("\tThe modem answered from " + mail_.AckSource() + "\n");
    {
      // The lock covers the assignment alone; held during the inner update, it would block
      // ModemName until that ended.
      std::lock_guard<std::mutex> lock(answeredMutex_);
      answeredFrom_ = mail_.AckSource();
    }
    inner_.SetSocket(std::move(socket_));
    inner_.SetCallback(&relay_);
    const UpdaterError* result = inner_.Update(timeoutMs);
    state_ = kIdle;
    return result;
  }
  Log("failed!\n");
  if (!mail_.LastError().empty()) Log("\t" + mail_.LastError() + "\n");
  // Read before state_ returns to kIdle, which would erase it. A cancelled trigger returns its
  // error without a report to the callback, unlike the other failures.
  const bool cancelled = state_.load() == kCancelled;
  state_ = kIdle;
  if (cancelled) return AirSMSUpdaterErrorInstance(kNoAckError);
  return Fail(TriggerFailure(mail_.CertificateProblem()));
}

}  // namespace tovrel
