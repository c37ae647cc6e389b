#pragma once
// TLS over a connected stream socket: the client side checks the server's certificate against
// the system's trust store (and an extra trust anchor) and its name; the server side serves a
// certificate and key from files. The implementation names the TLS library; nothing else does.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Status.h"
#include "platform/TcpSocket.h"

namespace tovrel::platform {

// An established TLS session. The socket it was started on must outlive it and carry nothing
// else while it exists. Used by one thread at a time.
class TlsStream {
 public:
  // Releases the session; does not close the socket.
  virtual ~TlsStream() = default;
  // Encrypts and sends all `length` bytes: `length`, or -1 on failure.
  virtual int Send(const std::uint8_t* bytes, std::size_t length) = 0;
  // Waits at most `timeoutMs` (< 0: without limit) and decrypts what has arrived, at most
  // `capacity` bytes: the count, 0 on time-out, -1 on failure or when the peer ended the stream.
  virtual int Receive(std::uint8_t* buffer, std::size_t capacity, int timeoutMs) = 0;
  // Decrypted bytes that wait to be received.
  virtual bool Pending() = 0;
  // Tells the peer that no more data comes (the TLS close alert).
  virtual void Close() = 0;
  // The protocol and cipher in use, for logs ("TLS1.3 AES-256-GCM").
  virtual std::string Description() = 0;
};

struct TlsClientOptions {
  // The name, or dotted-decimal address, that the server's certificate must be issued for.
  std::string serverName;
  // A PEM file of further trust anchors, trusted besides the system's; empty: none.
  std::string caFile;
};

// Why a client refused the server's certificate.
enum class TlsCertificateProblem {
  kNone,             // not refused (the handshake succeeded, or failed for another reason)
  kUntrustedIssuer,  // not issued by a trusted authority: self-signed, or an unknown authority
  kExpired,
  kNotYetValid,
  kOtherName,  // issued for another name than `serverName`
  kOther,      // revoked, a signature that does not verify, an insecure algorithm
};

// Runs the client handshake on the connected `socket` within `timeoutMs`. Only TLS 1.2 and later
// are spoken. Fails, saying why ("the certificate is not trusted ...", "the server offers only
// TLS older than 1.2 ..."), when the handshake fails, the server offers no version of 1.2 or
// later, or the certificate is not trusted or not issued for `options.serverName`; `*problem`, when
// given, is then what was wrong with the certificate (kNone when the certificate was not the
// cause).
Result<std::unique_ptr<TlsStream>> StartTlsClient(TcpSocketHandle& socket,
                                                  const TlsClientOptions& options, int timeoutMs,
                                                  TlsCertificateProblem* problem = nullptr);

// A server's certificate chain and private key, loaded once and shared by its sessions.
class TlsServerCredentials {
 public:
  virtual ~TlsServerCredentials() = default;
};

// Loads a PEM certificate (chain) and its PEM private key; the error names the files.
Result<std::shared_ptr<TlsServerCredentials>> LoadTlsServerCredentials(const std::string& certFile,
                                                                       const std::string& keyFile);

// The versions of TLS by name, for a server that offers only one.
enum class TlsVersion { kTls1_0, kTls1_1, kTls1_2, kTls1_3 };

// Runs the server handshake on the accepted `socket` within `timeoutMs`. `credentials` is kept
// alive by the stream. The server offers the versions that the system allows, or only
// `onlyVersion` when given (a server of another age, for tests of a client); it fails when the
// TLS library will not offer that version.
Result<std::unique_ptr<TlsStream>> StartTlsServer(
    TcpSocketHandle& socket, std::shared_ptr<TlsServerCredentials> credentials, int timeoutMs,
    std::optional<TlsVersion> onlyVersion = std::nullopt);

// HMAC-MD5 (RFC 2104) of `message` under `key`, from the system's cryptographic library: 16
// bytes. For checks that must not share code with the program's own digest.
Result<std::string> SystemHmacMd5(const std::string& key, const std::string& message);

}  // namespace tovrel::platform
