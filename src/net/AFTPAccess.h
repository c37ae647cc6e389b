#pragma once
// The client of the modem's file-transfer service on UDP: TFTP (read and write requests, data,
// acknowledgements, errors) with option negotiation and the block-size option, extended with a
// password key, a digest authentication, a challenge packet, a wrapped packet carrying a
// 16-byte tag, and a request-response transfer. The program uses it to discover modems.
//
// Packets start with a 16-bit opcode; every 16-bit field is big-endian; texts end with a 0:
//
//   1 read request            name 0 "octet" 0 options (name 0 value 0 ...)
//   2 write request           as 1
//   3 data                    block(16) payload (shorter than the block size: the last one)
//   4 acknowledgement         block(16)
//   5 error                   code(16) message 0
//   6 option acknowledgement  name 0 value 0 ...
//   7 challenge               nonce 0
//   8 wrapped                 tag(16 bytes) packet; from the client: nonce(16) tag(16) packet
//   9 request-response        as 1
//  10 data with response      acknowledged block(16) block(16) payload

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/Downloader.h"
#include "net/LEcuyerRandom.h"
#include "net/MD5.h"
#include "net/SocketBase.h"

namespace tovrel {

class UDPSocket;

class AFTPAccess final : public DownloaderUploader {
 public:
  enum Opcode : std::uint16_t {
    kReadRequest = 1,
    kWriteRequest = 2,
    kData = 3,
    kAck = 4,
    kError = 5,
    kOptionAck = 6,
    kChallenge = 7,
    kWrapped = 8,
    kExchangeRequest = 9,
    kDataWithResponse = 10,
  };

  // The modem's file-transfer and discovery port.
  static constexpr std::uint16_t kDiscoveryPort = 17339;
  // The datagram capacity given to a BufferedUDPSocket by SetSocket, and what one receive takes.
  static constexpr int kSocketCapacity = 1058;
  static constexpr int kReceiveCapacity = 1050;
  static constexpr std::uint16_t kDefaultBlockSize = 512;
  static constexpr std::uint16_t kDefaultRetries = 3;
  static constexpr unsigned kDefaultTimeoutMs = 10000;
  // Longest single wait, so that Cancel is seen quickly.
  static constexpr unsigned kWaitSliceMs = 1000;
  // Room in front of a packet for the wrapped form: opcode, client nonce, tag.
  static constexpr std::size_t kWrapHeader = 2 + 16 + 16;
  // What one Discover holds: one modem's answer (a real one is a few hundred bytes), every
  // answer and the document together, and the answering addresses it follows.
  static constexpr std::size_t kLargestAnswer = 64 * 1024;
  static constexpr std::size_t kLargestSearch = 16 * 1024 * 1024;
  static constexpr std::size_t kMostAnswers = 4096;

  // Defaults: 3 retries, 10000 ms, block size 512, no options, no socket, no observer. Seeds
  // the nonce generator from the millisecond tick count and the system time.
  AFTPAccess();
  // Deletes the socket.
  ~AFTPAccess() override;

  // Takes ownership of `socket` and deletes the one held before (unless the same). A
  // BufferedUDPSocket's datagram capacity becomes kSocketCapacity.
  void SetSocket(std::unique_ptr<SocketBase> socket);
  // Gives the socket back and gives up its ownership.
  std::unique_ptr<SocketBase> ReleaseSocket();
  SocketBase* Socket() const { return socket_.get(); }

  // Receive time-outs allowed in a row (and challenges answered), and the receive wait of the
  // transfers in ms, which is also the whole listening time of Discover.
  void SetRetries(std::uint16_t retries, unsigned timeoutMs);
  // The block size asked for; other than 512 it is requested with the "blksize" option.
  void SetBlockSize(std::uint16_t size) { requestedBlockSize_ = size; }
  // Non-zero: the "modified-since" option.
  void SetModifiedSince(int value) { modifiedSince_ = value; }
  void SetUsername(std::string name) { username_ = std::move(name); }
  // Non-empty: requests carry the password key and a digest authentication.
  void SetPassword(std::string password);
  void SetObserver(DownloadUpdater* observer) override { observer_ = observer; }
  DownloadUpdater* GetObserver() const override { return observer_; }
  // Any thread: the running operation stops within kWaitSliceMs and returns "Request
  // cancelled." unless it failed. A Cancel that comes before an operation starts makes it
  // return at once; the flag is cleared when an operation ends.
  void Cancel() override;

  // Sends one read request for "discover" to the socket's peer (the broadcast address) and
  // collects every answer for the time-out into `document`:
  //   <discoveryList><discovery address="A">modem's XML</discovery>...</discoveryList>
  // (an error packet gives <discovery address="A" error="N"/>; with no answer the root is
  // written as "<discoveryList/>"). Each answering address is acknowledged to the address and
  // port its data came from, keeps its own expected block and is listed once. Every element is
  // passed to the observer's OnData as it is added. Needs a connected UDPSocket (else code 14).
  // An answer that grows past kLargestAnswer, or past what is left of kLargestSearch, is
  // dropped (its address in DroppedAnswers, its later packets ignored); an address that
  // answers once kMostAnswers are followed is ignored (counted in IgnoredSources).
  const DownloaderError* Discover(std::string& document);
  // Of the last Discover: the addresses whose answers were dropped for their size, in order;
  // the sources ignored; and the most bytes of answers and document held at one time.
  const std::vector<std::string>& DroppedAnswers() const { return droppedAnswers_; }
  std::uint64_t IgnoredSources() const { return ignoredSources_; }
  std::size_t PeakHeldBytes() const { return peakHeld_; }

  const DownloaderError* Download(const std::string& name, TransferBytes& bytes) override;
  const DownloaderError* DownloadAll(const std::vector<std::string>& names,
                                     std::vector<DownloadOutcome>& outcomes) override;
  const DownloaderError* Upload(const std::string& name, const TransferBytes& bytes) override;
  const DownloaderError* Exchange(const std::string& name, const TransferBytes& request,
                                  TransferBytes& response) override;

  // The block size agreed for the last transfer (512 unless an option acknowledgement said).
  std::uint16_t BlockSize() const { return blockSize_; }
  std::uint16_t PasswordKeyValue() const { return passwordKey_; }

 private:
  struct Packet {
    std::string address;
    std::uint16_t port = 0;
    std::uint16_t opcode = 0;
    const std::uint8_t* body = nullptr;  // after the opcode, into buffer_
    std::size_t length = 0;
  };
  enum class Received { kNothing, kMalformed, kPacket };
  // One answering address of a Discover.
  struct Answer {
    std::uint16_t expected = 1;
    TransferBytes payload;
    bool listed = false;
    bool dropped = false;  // over the size bound: ignored from then on
  };

  struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
    bool known = false;  // for a transfer: an answer has named the server's port
  };

  // The socket as a UDPSocket, or null.
  UDPSocket* Udp() const;
  // Starts an operation on a connected UDPSocket (null when there is none): the transfer's peer
  // starts as the socket's peer, which is cleared for the operation so that answers from every
  // source reach it (a modem's answer comes from the modem's own address, not from the
  // broadcast address asked; a server answers from a port of its own). EndOperation sets the
  // socket's peer back.
  UDPSocket* BeginOperation();
  void EndOperation();
  void ResetTransfer(const std::string& name);
  void FinishOperation(const std::string& name);
  const DownloaderError* Ended(const DownloaderError* result) const;

  // The request (opcode 1, 2 or 9) for `name` with the options that are set.
  TransferBytes BuildRequest(Opcode opcode, const std::string& name);
  static TransferBytes Acknowledgement(std::uint16_t block);
  static TransferBytes ErrorPacket(const DownloaderError* error);
  // Data block `block` with the next block-size bytes of `bytes` from `offset`, which moves on.
  TransferBytes DataBlock(std::uint16_t block, const TransferBytes& bytes,
                          std::size_t& offset) const;
  // What an error packet ends a transfer with: its code's result, never OK.
  static const DownloaderError* ErrorPacketResult(const Packet& packet);
  // Sends `packet` to the transfer's peer, wrapped while the last packet received was; the
  // platform's result.
  int SendPacket(const TransferBytes& packet);
  // Waits up to `ms` for one datagram; unwraps opcode 8 (keeping its tag, turning wrap mode
  // on); any other opcode turns wrap mode off.
  Received ReceivePacket(std::uint32_t ms, Packet& packet);
  // Waits in slices of kWaitSliceMs, up to `ms` in all, for a packet from the transfer's peer
  // (any source until the first answer, whose address and port become the peer). False on
  // time-out or cancel.
  bool AwaitPeerPacket(std::uint32_t ms, Packet& packet);
  // A data block against `expected`: accepts the next one into `buffer` (complete when it is
  // short or, with the end marker, when `buffer` ends with it), acknowledges it and repeats
  // (prepared in `reply`), or answers a gap with an error packet at once (code 12).
  const DownloaderError* HandleData(const std::string& name, std::uint16_t block,
                                    const std::uint8_t* payload, std::size_t length,
                                    std::uint16_t& expected, TransferBytes& buffer, bool& complete,
                                    TransferBytes& reply);
  void ReadOptionAck(const Packet& packet);
  // A challenge: counts it and, while allowed, keeps its nonce. False once more than
  // `allowed` challenges came.
  bool TakeChallenge(const Packet& packet, int allowed);
  std::array<std::uint8_t, 16> NewNonce();
  MD5Digest Digest(const std::array<std::uint8_t, 16>& clientNonce, const std::uint8_t* covered,
                   std::size_t length) const;

  std::unique_ptr<SocketBase> socket_;
  Endpoint target_;  // the socket's peer when the operation began
  Endpoint peer_;    // where the operation's packets go
  DownloadUpdater* observer_ = nullptr;
  std::atomic<bool> cancel_{false};
  std::uint16_t retries_ = kDefaultRetries;
  unsigned timeoutMs_ = kDefaultTimeoutMs;
  std::uint16_t requestedBlockSize_ = kDefaultBlockSize;
  std::uint16_t blockSize_ = kDefaultBlockSize;
  int modifiedSince_ = 0;
  std::string username_;
  std::string password_;
  std::uint16_t passwordKey_ = 0;
  std::string serverNonce_;
  std::array<std::uint8_t, 16> lastTag_{};
  bool wrapMode_ = false;
  std::string endMarker_;
  std::uint32_t byteCount_ = 0;
  int challenges_ = 0;
  LEcuyerRandom random_;
  std::vector<std::uint8_t> buffer_;  // one received datagram
  std::vector<std::string> droppedAnswers_;
  std::uint64_t ignoredSources_ = 0;
  std::size_t peakHeld_ = 0;
};

}  // namespace tovrel
