/*
 * Seals small values with libsodium's secretbox under a key kept in a file of the user.
 * OpenDataProtection reads that file through ReadKey, has CreateKey make it when it is absent and
 * creation is asked for, and hands the key to a SecretBoxProtection. Protect packs description and
 * data into one message and encrypts it; Unprotect checks the form with LooksProtected, decrypts
 * and splits the message again. Buffers that held the key or the plain message are wiped once they
 * are no longer needed.
 */
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/DataProtection.h"
#include "platform/PosixCalls.h"
#include "platform/SystemError.h"

namespace tovrel::platform {
namespace {

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

// Blob layout:
//   offset 0            4 bytes   kMagic
//   offset 4            24 bytes  nonce
//   offset 28           rest      secretbox output: 16-byte MAC, then the sealed message
// Sealed message:
//   offset 0            2 bytes   description length n, little-endian
//   offset 2            n bytes   description
//   offset 2 + n        rest      data
constexpr unsigned char kMagic[4] = {'T', 'V', 'P', '1'};
constexpr std::size_t kMagicOffset = 0;
constexpr std::size_t kNonceOffset = kMagicOffset + sizeof kMagic;
constexpr std::size_t kBoxOffset = kNonceOffset + crypto_secretbox_NONCEBYTES;
constexpr std::size_t kDescriptionLengthBytes = 2;
// The largest length that the two-byte field can hold.
constexpr std::size_t kMaxDescription = 0xFFFF;

class SecretBoxProtection final : public DataProtection {
 public:
  explicit SecretBoxProtection(const Key& key) : key_(key) {}
  ~SecretBoxProtection() override { sodium_memzero(key_.data(), key_.size()); }

  Result<std::string> Protect(std::string_view data, std::string_view description) override {
    if (description.size() > kMaxDescription)
      return Result<std::string>::Error("the description is too long to protect");
    std::vector<unsigned char> message(kDescriptionLengthBytes + description.size() + data.size());
    // Low byte first: a description of 300 bytes (0x012C) is stored as 0x2C, 0x01.
    message[0] = static_cast<unsigned char>(description.size() & 0xFF);
    message[1] = static_cast<unsigned char>(description.size() >> 8);
    std::memcpy(message.data() + kDescriptionLengthBytes, description.data(), description.size());
    std::memcpy(message.data() + kDescriptionLengthBytes + description.size(), data.data(),
                data.size());

    std::string blob(kBoxOffset + crypto_secretbox_MACBYTES + message.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    std::memcpy(out + kMagicOffset, kMagic, sizeof kMagic);
    // A nonce must not repeat under one key; 24 random bytes make that negligible without keeping
    // a counter. It is not secret, so it travels in the blob.
    randombytes_buf(out + kNonceOffset, crypto_secretbox_NONCEBYTES);
    int rc = crypto_secretbox_easy(out + kBoxOffset, message.data(), message.size(),
                                   out + kNonceOffset, key_.data());
    // Wiped before rc is looked at, so the plain copy goes on failure too.
    sodium_memzero(message.data(), message.size());
    if (rc != 0) return Result<std::string>::Error("cannot protect the value");
    return blob;
  }

  Result<UnprotectedData> Unprotect(std::string_view blob) override {
    using Out = Result<UnprotectedData>;
    // Besides rejecting foreign bytes, this guarantees the minimum size that the subtractions
    // below rely on: the shortest accepted blob, 46 bytes, gives a box of 18 and a message of 2,
    // just the length field.
    if (!LooksProtected(blob)) return Out::Error("the value is not protected data");
    const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
    std::size_t boxLength = blob.size() - kBoxOffset;
    std::vector<unsigned char> message(boxLength - crypto_secretbox_MACBYTES);
    // The MAC is verified before anything is decrypted, so a wrong key and a changed byte look the
    // same here.
    if (crypto_secretbox_open_easy(message.data(), in + kBoxOffset, boxLength, in + kNonceOffset,
                                   key_.data()) != 0) {
      return Out::Error("the protected value was made with another key or is damaged");
    }
    std::size_t n = message[0] | (static_cast<std::size_t>(message[1]) << 8);
    // Keeps both ranges below inside the message: with n = 5 and a message of 4 bytes, 2 + 5 > 4
    // is refused.
    if (kDescriptionLengthBytes + n > message.size()) {
      sodium_memzero(message.data(), message.size());
      return Out::Error("the protected value is malformed");
    }
    const char* text = reinterpret_cast<const char*>(message.data());
    UnprotectedData result{std::string(text + kDescriptionLengthBytes + n,
                                       message.size() - kDescriptionLengthBytes - n),
                           std::string(text + kDescriptionLengthBytes, n)};
    sodium_memzero(message.data(), message.size());
    return result;
  }

 private:
  Key key_;
};

// Loops because read may deliver fewer bytes than asked; reaching the end of the file early counts
// as failure.
bool ReadExactly(int fd, unsigned char* out, std::size_t length) {
  while (length > 0) {
    ssize_t n = ::read(fd, out, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads and checks the key file; nullopt when there is none.
Result<std::optional<Key>> ReadKey(const std::string& path) {
  using Out = Result<std::optional<Key>>;
  // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps the open from
  // hanging on a FIFO.
  int fd = OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return Out(std::optional<Key>());
    return LastError("cannot open the protection key " + path);
  }
  struct stat info {};
  Key key{};
  std::string problem;
  // The checks use the open descriptor, not the path, so the file examined is the one read even if
  // the name is replaced meanwhile. For the mode, 0600 & 077 is 0 and passes, while 0640 leaves
  // 040 and is refused.
  if (::fstat(fd, &info) != 0) {
    problem = "cannot examine it";
  } else if (!S_ISREG(info.st_mode)) {
    problem = "not a regular file";
  } else if (info.st_uid != ::geteuid()) {
    problem = "it belongs to another user";
  } else if ((info.st_mode & 077) != 0) {
    problem = "group or others may access it";
  } else if (info.st_size != static_cast<off_t>(key.size()) ||
             !ReadExactly(fd, key.data(), key.size())) {
    problem = "it does not hold a key";
  }
  ::close(fd);
  // A read that failed midway may have left part of the key in the buffer, so it is wiped here as
  // well.
  if (!problem.empty()) {
    sodium_memzero(key.data(), key.size());
    return Out::Error("refusing the protection key " + path + ": " + problem);
  }
  Out result{std::optional<Key>(key)};
  sodium_memzero(key.data(), key.size());
  return result;
}

// Writes a fresh key into a private temporary file and links it into place, which fails when
// another process got there first; the key file therefore never appears half-written.
Status CreateKey(const std::string& folder, const std::string& path) {
  // In the same folder as the key file, because link cannot cross file systems.
  std::string temp = folder + "/.key.XXXXXX";
  // mkostemp writes the chosen name over the X's, so it needs a modifiable, null-terminated
  // buffer.
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // O_EXCL, mode 0600
  if (fd < 0) return LastError("cannot create the protection key in " + folder);
  Key key{};
  randombytes_buf(key.data(), key.size());
  const unsigned char* p = key.data();
  std::size_t left = key.size();
  Status status;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      status = LastError("cannot write the protection key");
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  sodium_memzero(key.data(), key.size());
  // Flushed before the link, so that the final name does not appear ahead of the bytes behind it.
  if (status && ::fsync(fd) != 0) status = LastError("cannot write the protection key");
  ::close(fd);
  // EEXIST counts as success: another process's key is in place and stays, and the one made here
  // is dropped with the temporary name.
  if (status && ::link(name.data(), path.c_str()) != 0 && errno != EEXIST) {
    status = LastError("cannot create the protection key " + path);
  }
  ::unlink(name.data());
  return status;
}

}  // namespace

// Tests form only: 4 + 24 + 16 + 2 = 46 bytes at least, then the magic. The size test comes first
// so that memcmp stays within the bytes.
bool LooksProtected(std::string_view bytes) {
  return bytes.size() >= kBoxOffset + crypto_secretbox_MACBYTES + kDescriptionLengthBytes &&
         std::memcmp(bytes.data() + kMagicOffset, kMagic, sizeof kMagic) == 0;
}

Result<std::unique_ptr<DataProtection>> OpenDataProtection(const std::string& keyFolder,
                                                           bool create) {
  using Out = Result<std::unique_ptr<DataProtection>>;
  // sodium_init gives 1 when it has already run, so only negative values are failures.
  if (sodium_init() < 0) return Out::Error("the cryptography library cannot start");
  const std::string path = keyFolder + "/" + kDataProtectionKeyFile;
  auto key = ReadKey(path);
  // Only an absent file leads to creation. A refused one is an error and is left alone, since a
  // new key could not open blobs sealed with the old one.
  if (key.ok() && !key->has_value() && create) {
    if (Status made = CreateKey(keyFolder, path); !made) return made;
    // Read back from the file instead of taken from CreateKey, so a process that lost the race
    // uses the winner's key.
    key = ReadKey(path);
  }
  if (!key.ok()) return key.status();
  if (!key->has_value()) return Out::Error("there is no protection key " + path);
  std::unique_ptr<DataProtection> protection(new SecretBoxProtection(**key));
  // The protection holds its own copy by now, so this one can go.
  sodium_memzero((*key)->data(), (*key)->size());
  return protection;
}

}  // namespace tovrel::platform
