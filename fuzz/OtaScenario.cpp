/*
 * Runs one AirUpdater update against a modem played by a socket and calls Broken when a report
 * contradicts what passed on that socket. Witness sits between the two and notes replies with
 * status 0; Callback asks it when the updater reports an image written or a commit verified. The
 * updater's time is the socket's own clock, read through Witness. The updater owns the Witness,
 * while the callback and the clock only refer to it.
 */
#include "OtaScenario.h"

#include <cstring>
#include <functional>

#include "FuzzSupport.h"
#include "image/ImageFile.h"
#include "net/AirUpdater.h"

namespace tovrel::fuzz {
namespace {

// An image of the given segments.
class Image : public ImageFile {
 public:
  bool Load(std::istream&) override { return false; }
  bool Save(std::ostream&) override { return false; }
  Image& Add(std::uint16_t segment, std::uint16_t offset, std::size_t length, std::uint8_t seed) {
    ImageSegment s{segment, offset, Bytes(length)};
    // The sum wraps at 256, and as 7 is odd the bytes repeat only after 256 of them: seed 1 gives
    // 1, 8, 15 and so on.
    for (std::size_t i = 0; i < length; ++i) s.data[i] = static_cast<std::uint8_t>(seed + i * 7);
    AddSegment(s);
    return *this;
  }
};

struct Images {
  Image application, boot, firmware, loader;
  Images() {
    application.Add(0x0000, 0x0000, 3000, 1).Add(0x0400, 0x0000, 1500, 2);
    boot.Add(0x1000, 0x0000, 600, 3);
    firmware.Add(0xC000, 0x0020, 700, 4);
    loader.Add(0x2000, 0x0000, 200, 5);
  }
};

// Passes everything through to the socket it wraps and remembers what the modem confirmed: the
// result types that came with status 0, and whether a reply with status 0 came after the last
// commit request.
class Witness : public SocketBase {
 public:
  explicit Witness(std::unique_ptr<ClockedSocket> socket) : socket_(std::move(socket)) {}

  void Close() override { socket_->Close(); }
  int Send(const std::uint8_t* bytes, int length) override {
    // Cleared before the request goes out, so a status 0 from before the last commit request
    // cannot vouch for it.
    if (length > 0 && bytes[0] == kCommitRequestType) commitConfirmed_ = false;
    return socket_->Send(bytes, length);
  }
  int ReceiveWait(std::uint8_t* buffer, int capacity, std::uint32_t ms) override {
    const int n = socket_->ReceiveWait(buffer, capacity, ms);
    // Byte 3 holds the status, so a reply needs four bytes; the test also skips the -1 of a wait
    // that brought nothing.
    if (n > 3 && buffer[3] == 0) {
      commitConfirmed_ = true;
      // One bit for each type, so type 9 sets 0x200. Types from 32 up are left out, since shifting
      // a 32-bit value that far is undefined.
      if (buffer[0] < 32) acceptedResults_ |= 1u << buffer[0];
    }
    return n;
  }
  int Receive(std::uint8_t* buffer, int capacity) override {
    return ReceiveWait(buffer, capacity, kWaitForever);
  }
  bool GetLocalAddress(std::string& address, std::uint16_t& port) override {
    return socket_->GetLocalAddress(address, port);
  }
  bool IsOpen() const override { return socket_->IsOpen(); }
  bool IsConnected() const override { return socket_->IsConnected(); }

  std::uint64_t Now() const { return socket_->Now(); }
  // Whether a result of `type` with status 0 arrived since the last call; forgets it.
  bool TakeAcceptedResult(std::uint8_t type) {
    const bool accepted = (acceptedResults_ & (1u << type)) != 0;
    // Forgetting the result means that a second report of the same image needs a new reply.
    acceptedResults_ &= ~(1u << type);
    return accepted;
  }
  bool CommitConfirmed() const { return commitConfirmed_; }

 private:
  static constexpr std::uint8_t kCommitRequestType = 12;
  std::unique_ptr<ClockedSocket> socket_;
  std::uint32_t acceptedResults_ = 0;
  bool commitConfirmed_ = false;
};

// Checks the promises of the reports: progress only goes forward, an image counts as written
// only once the modem accepted it, a commit as verified only once the modem answered it.
class Callback : public UpdaterCallback {
 public:
  explicit Callback(Witness& witness) : witness_(witness) {}

  void OnInitialized(bool identified, UpdaterInitDataPtr identity) override {
    if (!identity) Broken("OnInitialized without an identity");
    if (identified && onIdentified) onIdentified();
  }
  void OnProgress(ImageKind, std::uint32_t imageDone, std::uint32_t imageSize,
                  std::uint32_t totalDone, std::uint32_t totalSize) override {
    // Only the total must not fall; imageDone may start again at 0 with the next image.
    if (totalDone < lastTotal_) Broken("the total done went down during one update");
    if (imageDone > imageSize || totalDone > totalSize) Broken("more done than there is");
    lastTotal_ = totalDone;
  }
  void OnImageWritten(ImageKind kind) override {
    static constexpr std::uint8_t kResultType[] = {7, 9, 11, 17};  // by kind
    if (!witness_.TakeAcceptedResult(kResultType[kind])) {
      Broken("an image reported written that the modem did not accept");
    }
  }
  void OnCommitted(bool verified) override {
    if (verified && !witness_.CommitConfirmed()) {
      Broken("a commit reported verified without an answer from the modem");
    }
  }
  void OnError(const UpdaterError* error) override {
    if (!error) Broken("OnError without an error");
  }
  std::function<void()> onIdentified;

 private:
  Witness& witness_;
  std::uint32_t lastTotal_ = 0;
};

}  // namespace

int ScriptedSocket::ReceiveWait(std::uint8_t* buffer, int capacity, std::uint32_t ms) {
  // Input is read only once the silence is over. At now_ 5000 an empty burst with N = 3 sets
  // silentUntil_ to 8000: this wait and two more of 1000 ms return -1, and the fourth reads the
  // next burst.
  if (open_ && now_ >= silentUntil_) {
    if (auto burst = input_.Burst()) {
      if (!burst->empty()) {
        const auto n = std::min<std::size_t>(burst->size(), static_cast<std::size_t>(capacity));
        std::memcpy(buffer, burst->data(), n);
        return static_cast<int>(n);
      }
      silentUntil_ = now_ + std::uint64_t{input_.Byte()} * 1000;
    } else {
      open_ = false;
    }
  }
  // The clock moves only when a wait brings nothing. An endless wait counts as 1 s, so time goes
  // on even after the socket has closed.
  now_ += ms == kWaitForever ? 1000 : ms;
  return -1;
}

bool RunOtaScenario(std::uint8_t config, std::unique_ptr<ClockedSocket> socket) {
  static Images images;
  AirUpdater updater;
  auto witnessed = std::make_unique<Witness>(std::move(socket));
  // Taken before the move, which leaves `witnessed` empty but the object where it is.
  Witness& witness = *witnessed;
  updater.SetSocket(std::move(witnessed));
  updater.SetClock([&witness] { return witness.Now(); });
  // A fixed value, so that the same input gives the same run.
  updater.SetRandomSource([] { return 4242u; });
  if ((config & 8) != 0) updater.SetPassword("80617");
  Callback callback(witness);
  updater.SetCallback(&callback);

  const auto attach = [&] {
    const int set = config & 3;
    updater.SetApplicationImage(set == 3 ? nullptr : &images.application);
    updater.SetBootImage(set == 1 || set == 2 ? &images.boot : nullptr);
    if (set == 2) {
      updater.SetModuleImages(&images.firmware, &images.loader);
    } else {
      updater.SetModuleImages(nullptr, nullptr);
    }
  };
  if ((config & 4) != 0) {
    attach();
  } else {
    // Runs inside Update, from OnInitialized; if the modem is not identified, no images are
    // attached.
    callback.onIdentified = attach;
  }
  const UpdaterError* result = updater.Update((config & 16) != 0 ? 60000 : -1);
  if (!result) Broken("Update gave no result");
  return result == OkResult();
}

}  // namespace tovrel::fuzz
