// TLS with GnuTLS. The session reads and writes through the TcpSocketHandle it was started on,
// so that Shutdown of that socket ends a blocked TLS read as it ends a plain one.
#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cerrno>
#include <climits>

#include "platform/TlsStream.h"

namespace tovrel::platform {
namespace {

// The session's output callback: hands encrypted bytes to the socket, whose Send takes all of them
// or fails.
ssize_t Push(gnutls_transport_ptr_t transport, const void* data, size_t size) {
  auto* socket = static_cast<TcpSocketHandle*>(transport);
  int n = socket->Send(static_cast<const std::uint8_t*>(data), size);
  if (n < 0) {
    // GnuTLS looks at errno after a -1. A leftover EAGAIN or EINTR would come back as a retryable
    // code, and the retry loops below would spin on a dead connection.
    errno = EPIPE;
    return -1;
  }
  return n;
}

// The session's input callback. A 0 from the socket, the peer's end of stream, is passed on as it
// is, which GnuTLS also takes as the end.
ssize_t Pull(gnutls_transport_ptr_t transport, void* data, size_t size) {
  auto* socket = static_cast<TcpSocketHandle*>(transport);
  int n = socket->Receive(static_cast<std::uint8_t*>(data), size);
  if (n < 0) {
    errno = ECONNRESET;
    return -1;
  }
  return n;
}

// Lets GnuTLS wait for input with a limit; the handshake and record time-outs depend on it. The
// result of WaitReadable already has the meaning GnuTLS expects: positive for readable, 0 for
// time-out. Limits above INT_MAX are cut to it, since a plain cast could turn them negative and so
// into an endless wait.
int PullTimeout(gnutls_transport_ptr_t transport, unsigned int ms) {
  auto* socket = static_cast<TcpSocketHandle*>(transport);
  int timeout =
      ms == GNUTLS_INDEFINITE_TIMEOUT ? -1 : (ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
  int ready = socket->WaitReadable(timeout);
  if (ready < 0) {
    errno = ECONNRESET;
    return -1;
  }
  return ready;
}

unsigned GnutlsTimeout(int timeoutMs) {
  return timeoutMs < 0 ? GNUTLS_INDEFINITE_TIMEOUT : static_cast<unsigned>(timeoutMs);
}

// Removed from what the system's policy lets a client speak: TLS 1.0 and 1.1 (and SSL 3.0,
// should the policy allow it) carry no login and no message.
constexpr const char* kRefusedClientVersions = "-VERS-SSL3.0:-VERS-TLS1.0:-VERS-TLS1.1";
constexpr const char* kTooOldText =
    "the server offers only TLS older than 1.2, and TLS 1.2 or later is required";

// A handshake that failed because the server offers no version that the client speaks: the
// server answered with an older one, or said so in its alert.
bool IsVersionRefusal(gnutls_session_t session, int r) {
  // The alert is asked for only after GNUTLS_E_FATAL_ALERT_RECEIVED, because otherwise it says
  // nothing about this failure.
  return r == GNUTLS_E_UNSUPPORTED_VERSION_PACKET ||
         (r == GNUTLS_E_FATAL_ALERT_RECEIVED &&
          gnutls_alert_get(session) == GNUTLS_A_PROTOCOL_VERSION);
}

// A priority string that drops all versions from GnuTLS's normal set and adds back a single one;
// ciphers and the rest stay as in NORMAL. kTls1_3 leaves the switch and takes the final return, so
// every path yields a string.
const char* VersionPriority(TlsVersion version) {
  switch (version) {
    case TlsVersion::kTls1_0:
      return "NORMAL:-VERS-ALL:+VERS-TLS1.0";
    case TlsVersion::kTls1_1:
      return "NORMAL:-VERS-ALL:+VERS-TLS1.1";
    case TlsVersion::kTls1_2:
      return "NORMAL:-VERS-ALL:+VERS-TLS1.2";
    case TlsVersion::kTls1_3:
      break;
  }
  return "NORMAL:-VERS-ALL:+VERS-TLS1.3";
}

bool IsIpv4Address(const std::string& text) {
  in_addr ignored{};
  return ::inet_pton(AF_INET, text.c_str(), &ignored) == 1;
}

// Owns the loaded certificate and key. Sessions refer to them without a copy, so each server
// stream holds a shared_ptr to this object.
class ServerCredentials final : public TlsServerCredentials {
 public:
  explicit ServerCredentials(gnutls_certificate_credentials_t credentials)
      : credentials_(credentials) {}
  ~ServerCredentials() override { gnutls_certificate_free_credentials(credentials_); }
  gnutls_certificate_credentials_t Get() const { return credentials_; }

 private:
  gnutls_certificate_credentials_t credentials_;
};

// Owns one GnuTLS session together with whatever keeps its credentials alive: a client stream has
// credentials of its own, a server stream shares the loaded ones. It is created before the
// handshake, so a failed start cleans up through the destructor.
class GnutlsStream final : public TlsStream {
 public:
  // Takes `session`, and `ownCredentials` when not null.
  GnutlsStream(gnutls_session_t session, gnutls_certificate_credentials_t ownCredentials,
               std::shared_ptr<TlsServerCredentials> shared)
      : session_(session), ownCredentials_(ownCredentials), shared_(std::move(shared)) {}

  ~GnutlsStream() override {
    // The session goes first because it still refers to the credentials.
    gnutls_deinit(session_);
    if (ownCredentials_) gnutls_certificate_free_credentials(ownCredentials_);
  }

  // GnuTLS sends at most one record per call, by default up to 16384 bytes, so 40000 bytes go out
  // as 16384, 16384 and 7232. After a retryable code `sent` is unchanged and the call is repeated
  // with the same arguments, as GnuTLS requires.
  int Send(const std::uint8_t* bytes, std::size_t length) override {
    if (length > static_cast<std::size_t>(INT_MAX)) return -1;
    std::size_t sent = 0;
    while (sent < length) {
      ssize_t n = gnutls_record_send(session_, bytes + sent, length - sent);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n < 0) return -1;
      sent += static_cast<std::size_t>(n);
    }
    return static_cast<int>(length);
  }

  // GnuTLS returns 0 when the peer closes the session, but here 0 stands for a time-out, so a
  // close is reported as -1 like a failure.
  int Receive(std::uint8_t* buffer, std::size_t capacity, int timeoutMs) override {
    gnutls_record_set_timeout(session_, GnutlsTimeout(timeoutMs));
    for (;;) {
      ssize_t n = gnutls_record_recv(session_, buffer, capacity);
      // Also happens without any signal: a TLS 1.3 message that carries no application data, such
      // as a session ticket, can end the call this way.
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n == GNUTLS_E_TIMEDOUT) return 0;
      if (n <= 0) return -1;
      return n > INT_MAX ? INT_MAX : static_cast<int>(n);
    }
  }

  // Such bytes have already left the socket, so a readiness wait on the socket would not report
  // them. Ask here before waiting there.
  bool Pending() override { return gnutls_record_check_pending(session_) > 0; }

  void Close() override {
    int r;
    do {
      // GNUTLS_SHUT_WR sends the alert without waiting for the peer's own, so a silent peer does
      // not hold up the close. A failure is dropped.
      r = gnutls_bye(session_, GNUTLS_SHUT_WR);
    } while (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED);
  }

  std::string Description() override {
    // Both name lookups return null for a value they do not know, and a std::string must not be
    // built from null.
    const char* protocol = gnutls_protocol_get_name(gnutls_protocol_get_version(session_));
    const char* cipher = gnutls_cipher_get_name(gnutls_cipher_get(session_));
    return std::string(protocol ? protocol : "TLS") + " " + (cipher ? cipher : "");
  }

 private:
  gnutls_session_t session_;
  gnutls_certificate_credentials_t ownCredentials_;
  std::shared_ptr<TlsServerCredentials> shared_;
};

// Points `session` at `socket` and runs the handshake.
int Handshake(gnutls_session_t session, TcpSocketHandle& socket, int timeoutMs) {
  // Stored as an untyped pointer that the callbacks cast back to TcpSocketHandle*, so it has to be
  // set from exactly that type.
  gnutls_transport_set_ptr(session, &socket);
  gnutls_transport_set_push_function(session, Push);
  gnutls_transport_set_pull_function(session, Pull);
  gnutls_transport_set_pull_timeout_function(session, PullTimeout);
  // A negative limit selects the library's default handshake time-out here, not an endless wait as
  // in GnutlsTimeout.
  gnutls_handshake_set_timeout(
      session, timeoutMs < 0 ? GNUTLS_DEFAULT_HANDSHAKE_TIMEOUT : static_cast<unsigned>(timeoutMs));
  int r;
  do {
    r = gnutls_handshake(session);
  } while (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED);
  return r;
}

// Describes the verification result kept in the session, falling back to a general phrase when
// GnuTLS cannot print it. GnuTLS allocates the printed text, so it is copied and then freed.
std::string VerificationText(gnutls_session_t session) {
  unsigned status = gnutls_session_get_verify_cert_status(session);
  gnutls_datum_t out{};
  std::string text = "it could not be verified";
  if (gnutls_certificate_verification_status_print(status, gnutls_certificate_type_get(session),
                                                   &out, 0) == 0 &&
      out.data != nullptr) {
    text = reinterpret_cast<const char*>(out.data);
    gnutls_free(out.data);
  }
  return text;
}

// The first of the verification's findings that the user can act on.
TlsCertificateProblem ProblemOf(gnutls_session_t session) {
  // Several bits can be set at once and the order of the tests decides: an expired certificate
  // from an unknown issuer is reported as kUntrustedIssuer, not kExpired. Findings without a test
  // here, such as a revoked certificate, end as kOther.
  unsigned status = gnutls_session_get_verify_cert_status(session);
  if (status & (GNUTLS_CERT_SIGNER_NOT_FOUND | GNUTLS_CERT_SIGNER_NOT_CA))
    return TlsCertificateProblem::kUntrustedIssuer;
  if (status & GNUTLS_CERT_EXPIRED) return TlsCertificateProblem::kExpired;
  if (status & GNUTLS_CERT_NOT_ACTIVATED) return TlsCertificateProblem::kNotYetValid;
  if (status & GNUTLS_CERT_UNEXPECTED_OWNER) return TlsCertificateProblem::kOtherName;
  return TlsCertificateProblem::kOther;
}

}  // namespace

// Builds the trust list, sets up the session, and lets the handshake itself check the certificate.
// Until the stream exists, each early return frees the credentials by hand; after that the stream
// does it.
Result<std::unique_ptr<TlsStream>> StartTlsClient(TcpSocketHandle& socket,
                                                  const TlsClientOptions& options, int timeoutMs,
                                                  TlsCertificateProblem* problem) {
  using Out = Result<std::unique_ptr<TlsStream>>;
  if (problem) *problem = TlsCertificateProblem::kNone;
  gnutls_certificate_credentials_t credentials = nullptr;
  if (gnutls_certificate_allocate_credentials(&credentials) < 0) {
    return Out::Error("cannot start TLS: out of memory");
  }
  // A machine without a system store can still trust the configured anchor.
  int system = gnutls_certificate_set_x509_system_trust(credentials);
  if (!options.caFile.empty()) {
    int added = gnutls_certificate_set_x509_trust_file(credentials, options.caFile.c_str(),
                                                       GNUTLS_X509_FMT_PEM);
    // The call returns the number of certificates it read, so 0 is an error too: the file was
    // readable but held none. When a file is configured, the result for the system store is not
    // looked at.
    if (added <= 0) {
      gnutls_certificate_free_credentials(credentials);
      return Out::Error("cannot use the trust anchors in " + options.caFile + ": " +
                        (added == 0 ? std::string("no PEM certificate in it")
                                    : std::string(gnutls_strerror(added))));
    }
  } else if (system <= 0) {
    gnutls_certificate_free_credentials(credentials);
    return Out::Error("cannot start TLS: the system's trust store holds no certificate");
  }

  gnutls_session_t session = nullptr;
  if (gnutls_init(&session, GNUTLS_CLIENT) < 0) {
    gnutls_certificate_free_credentials(credentials);
    return Out::Error("cannot start TLS: out of memory");
  }
  auto stream = std::make_unique<GnutlsStream>(session, credentials, nullptr);
  // Appends to the system's default priority instead of replacing it, so local policy still
  // applies and the client only narrows it.
  if (int set = gnutls_set_default_priority_append(session, kRefusedClientVersions, nullptr, 0);
      set < 0) {
    return Out::Error(std::string("cannot start TLS: ") + gnutls_strerror(set));
  }
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
  // Server name indication carries host names only, never address literals.
  if (!IsIpv4Address(options.serverName)) {
    gnutls_server_name_set(session, GNUTLS_NAME_DNS, options.serverName.data(),
                           options.serverName.size());
  }
  // Makes GnuTLS verify chain and name during the handshake. A refused certificate then ends
  // Handshake with GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR, before any application data is sent.
  gnutls_session_set_verify_cert(session, options.serverName.c_str(), 0);
  int r = Handshake(session, socket, timeoutMs);
  if (r == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
    if (problem) *problem = ProblemOf(session);
    return Out::Error("the server's certificate is not accepted for " + options.serverName + ": " +
                      VerificationText(session));
  }
  // Comes before the general failure so that the user reads about the old version and not GnuTLS's
  // wording.
  if (IsVersionRefusal(session, r)) return Out::Error(kTooOldText);
  if (r == GNUTLS_E_TIMEDOUT) return Out::Error("the TLS handshake did not complete in time");
  if (r < 0) return Out::Error(std::string("the TLS handshake failed: ") + gnutls_strerror(r));
  // The priority already refuses older versions; this holds should the library not.
  if (gnutls_protocol_get_version(session) < GNUTLS_TLS1_2) return Out::Error(kTooOldText);
  return std::unique_ptr<TlsStream>(std::move(stream));
}

Result<std::shared_ptr<TlsServerCredentials>> LoadTlsServerCredentials(const std::string& certFile,
                                                                       const std::string& keyFile) {
  using Out = Result<std::shared_ptr<TlsServerCredentials>>;
  gnutls_certificate_credentials_t credentials = nullptr;
  if (gnutls_certificate_allocate_credentials(&credentials) < 0) {
    return Out::Error("cannot load a certificate: out of memory");
  }
  // Loads both files and also fails when the key does not belong to the certificate, which is why
  // the message names the two together.
  int r = gnutls_certificate_set_x509_key_file(credentials, certFile.c_str(), keyFile.c_str(),
                                               GNUTLS_X509_FMT_PEM);
  if (r < 0) {
    gnutls_certificate_free_credentials(credentials);
    return Out::Error("cannot load the certificate " + certFile + " with the key " + keyFile +
                      ": " + gnutls_strerror(r));
  }
  return std::shared_ptr<TlsServerCredentials>(std::make_shared<ServerCredentials>(credentials));
}

Result<std::unique_ptr<TlsStream>> StartTlsServer(TcpSocketHandle& socket,
                                                  std::shared_ptr<TlsServerCredentials> credentials,
                                                  int timeoutMs,
                                                  std::optional<TlsVersion> onlyVersion) {
  using Out = Result<std::unique_ptr<TlsStream>>;
  // The cast gives null both for a null pointer and for credentials of another implementation, so
  // one test covers both.
  auto* loaded = dynamic_cast<ServerCredentials*>(credentials.get());
  if (loaded == nullptr) return Out::Error("cannot start TLS: no certificate loaded");
  gnutls_session_t session = nullptr;
  if (gnutls_init(&session, GNUTLS_SERVER) < 0) {
    return Out::Error("cannot start TLS: out of memory");
  }
  // The stream takes its share of the credentials now, so they outlive the session even if the
  // caller lets go of them. It has none of its own, hence the null.
  auto stream = std::make_unique<GnutlsStream>(session, nullptr, credentials);
  if (!onlyVersion) {
    gnutls_set_default_priority(session);
  } else if (int set = gnutls_priority_set_direct(session, VersionPriority(*onlyVersion), nullptr);
             set < 0) {
    return Out::Error(std::string("cannot offer only ") + VersionPriority(*onlyVersion) + ": " +
                      gnutls_strerror(set));
  }
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, loaded->Get());
  // The server does not ask the client for a certificate.
  gnutls_certificate_server_set_request(session, GNUTLS_CERT_IGNORE);
  int r = Handshake(session, socket, timeoutMs);
  if (r == GNUTLS_E_TIMEDOUT) return Out::Error("the TLS handshake did not complete in time");
  if (r < 0) return Out::Error(std::string("the TLS handshake failed: ") + gnutls_strerror(r));
  return std::unique_ptr<TlsStream>(std::move(stream));
}

Result<std::string> SystemHmacMd5(const std::string& key, const std::string& message) {
  unsigned char digest[16] = {};
  int r = gnutls_hmac_fast(GNUTLS_MAC_MD5, key.data(), key.size(), message.data(), message.size(),
                           digest);
  if (r < 0) return Result<std::string>::Error(std::string("HMAC-MD5: ") + gnutls_strerror(r));
  // The length is given explicitly because a digest may contain zero bytes, at which a plain C
  // string would end.
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace tovrel::platform
