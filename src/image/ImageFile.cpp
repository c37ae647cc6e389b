#include "image/ImageFile.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "image/CRC.h"

namespace tovrel {

namespace {

// Linear address of the first byte of a segment, and one past its last.
std::uint32_t LinearStart(const ImageSegment& s) {
  return std::uint32_t{s.segment} * 16u + s.offset;
}
std::uint32_t LinearEnd(const ImageSegment& s) {
  return LinearStart(s) + static_cast<std::uint32_t>(s.data.size());
}

// Bytes read per chunk by BinFile::Load.
constexpr std::size_t kBinChunk = 1024;
// A segment closes before it would reach this many bytes.
constexpr std::size_t kBinSegmentLimit = 0xFFFF;
// Data bytes per record written by IEHexFile::Save.
constexpr std::size_t kHexBytesPerRecord = 16;

// Record types that carry meaning.
constexpr int kHexData = 0;
constexpr int kHexEndOfFile = 1;
constexpr int kHexSegmentAddress = 2;
constexpr int kHexStartSegment = 3;

// Byte layout of a record after the ":": count, address (big-endian), type, fields, checksum.
constexpr std::size_t kHexCountAt = 0;
constexpr std::size_t kHexAddressAt = 1;
constexpr std::size_t kHexTypeAt = 3;
constexpr std::size_t kHexFieldsAt = 4;
constexpr std::size_t kHexOverhead = 5;  // count, address (2), type, checksum

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string Printable(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02X}", u);
}

std::uint16_t Word(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

void AppendWord(std::vector<std::uint8_t>& bytes, std::uint16_t value) {
  bytes.push_back(static_cast<std::uint8_t>(value >> 8));
  bytes.push_back(static_cast<std::uint8_t>(value & 0xFFu));
}

// Field bytes that a record of `type` with count byte `count` needs after the type byte.
std::size_t FieldBytes(int type, std::uint8_t count) {
  switch (type) {
    case kHexData:
      return count;
    case kHexSegmentAddress:
      return 2;
    case kHexStartSegment:
      return 4;
    default:
      return 0;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ImageFile

std::uint32_t ImageFile::Size() const {
  std::uint32_t total = 0;
  for (const auto& s : segments_) total += static_cast<std::uint32_t>(s.data.size());
  return total;
}

void ImageFile::AddSegment(ImageSegment& segment) {
  if (segment.offset % 2 != 0) {
    // The byte in front is what memory holds just below the new start: the latest stored
    // segment that covers that address provides it. The last segment ending exactly at the new
    // start gives its byte up, so that the byte is written once.
    const std::uint32_t below = LinearStart(segment) - 1;
    std::uint8_t fill = 0xFF;
    for (auto it = segments_.rbegin(); it != segments_.rend(); ++it) {
      if (it->data.empty() || below < LinearStart(*it) || below >= LinearEnd(*it)) continue;
      fill = it->data[below - LinearStart(*it)];
      if (it == segments_.rbegin() && LinearEnd(*it) == below + 1) it->data.pop_back();
      break;
    }
    segment.data.insert(segment.data.begin(), fill);
    segment.offset = static_cast<std::uint16_t>(segment.offset - 1);
  }
  segments_.push_back(segment);
}

void ImageFile::FeedCRC(std::uint8_t fill, std::uint32_t skip, CRC& crc, std::uint32_t& count,
                        int addressMode, std::uint32_t pageSize, bool padToCount) const {
  const std::uint32_t target = count;
  count = 0;
  std::uint32_t total = 0;  // data bytes of the segments already visited
  std::uint32_t previousEnd = 0;
  bool first = true;
  for (const auto& s : segments_) {
    const auto length = static_cast<std::uint32_t>(s.data.size());
    std::uint32_t address;
    if (addressMode == kPagedAddressMode && pageSize != 0) {
      address = (total / pageSize) * 4096u + total % pageSize;
    } else {
      address = LinearStart(s);
    }
    total += length;
    if (!first && previousEnd < address) {
      for (std::uint32_t i = previousEnd; i < address; ++i) crc.AddByte(fill);
      count += address - previousEnd;
    }
    const std::uint32_t from = first ? std::min(skip, length) : 0;
    if (length > from) {
      crc.AddBytes(s.data.data() + from, length - from);
      count += length - from;
    }
    previousEnd = address + length;
    first = false;
  }
  if (padToCount) {
    for (; count < target; ++count) crc.AddByte(fill);
  }
}

// ---------------------------------------------------------------------------------------------
// BinFile

bool BinFile::Load(std::istream& in) {
  segments_.clear();
  startSegment_ = 0;
  startOffset_ = 0;
  error_.clear();

  ImageSegment current;
  std::uint32_t position = 0;  // file position of the current segment's first byte
  std::array<char, kBinChunk> chunk{};
  for (;;) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    if (current.data.size() + n >= kBinSegmentLimit) {
      position += static_cast<std::uint32_t>(current.data.size());
      if (position / 16 > 0xFFFFu) {
        error_ = fmt::format(
            "the file is larger than {} bytes, beyond what 16-bit segment numbers address",
            position);
        return false;
      }
      AddSegment(current);
      current = ImageSegment{};
      current.segment = static_cast<std::uint16_t>(position / 16);
      current.offset = static_cast<std::uint16_t>(position % 16);
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk.data());
    current.data.insert(current.data.end(), bytes, bytes + n);
  }
  AddSegment(current);
  return true;
}

bool BinFile::Save(std::ostream& out) {
  static constexpr std::array<char, kBinChunk> kZeros{};
  bool first = true;
  std::uint32_t previousEnd = 0;
  for (const auto& s : segments_) {
    const std::uint32_t start = LinearStart(s);
    if (!first && previousEnd < start) {
      for (std::uint32_t gap = start - previousEnd; gap > 0;) {
        const std::uint32_t n = std::min<std::uint32_t>(gap, kBinChunk);
        out.write(kZeros.data(), n);
        gap -= n;
      }
    }
    out.write(reinterpret_cast<const char*>(s.data.data()),
              static_cast<std::streamsize>(s.data.size()));
    previousEnd = LinearEnd(s);
    first = false;
  }
  out.flush();
  return !out.fail();
}

// ---------------------------------------------------------------------------------------------
// HexRecord

bool HexRecord::Read(std::istream& in, std::string* error) {
  auto fail = [&](std::string why) {
    in.setstate(std::ios::failbit);
    if (error) *error = std::move(why);
    return false;
  };
  if (!in.good()) return fail("nothing left to read");

  std::string line;
  std::getline(in, line);
  if (line.empty() && in.fail()) return fail("nothing left to read");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return fail("empty line where a record was expected");
  if (line.front() != ':') return fail("does not begin with ':'");

  std::vector<std::uint8_t> bytes;
  bytes.reserve(line.size() / 2);
  for (std::size_t i = 1; i < line.size(); ++i) {
    if (HexDigit(line[i]) < 0) {
      return fail(
          fmt::format("{} at column {} is not a hexadecimal digit", Printable(line[i]), i + 1));
    }
  }
  if ((line.size() - 1) % 2 != 0) {
    return fail(fmt::format("odd number of hexadecimal digits ({})", line.size() - 1));
  }
  for (std::size_t i = 1; i + 1 < line.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(HexDigit(line[i]) * 16 + HexDigit(line[i + 1])));
  }

  if (bytes.size() < kHexOverhead) {
    return fail(fmt::format("too short: {} characters, a record has at least {}", line.size(),
                            1 + 2 * kHexOverhead));
  }
  const int recordType = bytes[kHexTypeAt];
  const std::size_t fields = FieldBytes(recordType, bytes[kHexCountAt]);
  if (bytes.size() < kHexOverhead + fields) {
    return fail(
        fmt::format("too short: {} characters, a type {:02X} record with count {:02X} "
                    "needs {}",
                    line.size(), recordType, bytes[kHexCountAt], 1 + 2 * (kHexOverhead + fields)));
  }
  unsigned sum = 0;
  for (auto b : bytes) sum += b;
  if ((sum & 0xFFu) != 0) {
    const unsigned expected = (0x100u - ((sum - bytes.back()) & 0xFFu)) & 0xFFu;
    return fail(fmt::format("checksum does not add up to zero (checksum {:02X}, expected {:02X})",
                            bytes.back(), expected));
  }

  type = recordType;
  address = Word(bytes, kHexAddressAt);
  segment = 0;
  data.clear();
  switch (type) {
    case kHexData:
      data.assign(bytes.begin() + kHexFieldsAt, bytes.begin() + kHexFieldsAt + bytes[kHexCountAt]);
      break;
    case kHexSegmentAddress:
      segment = Word(bytes, kHexFieldsAt);
      break;
    case kHexStartSegment:
      segment = Word(bytes, kHexFieldsAt);
      address = Word(bytes, kHexFieldsAt + 2);
      break;
    default:
      break;
  }
  return true;
}

void HexRecord::Write(std::ostream& out) const {
  std::vector<std::uint8_t> fields;
  std::uint16_t addressField = address;
  switch (type) {
    case kHexSegmentAddress:
      AppendWord(fields, segment);
      break;
    case kHexStartSegment:
      addressField = 0;
      AppendWord(fields, segment);
      AppendWord(fields, address);
      break;
    default:
      fields = data;
      break;
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kHexOverhead + fields.size());
  bytes.push_back(static_cast<std::uint8_t>(fields.size()));
  AppendWord(bytes, addressField);
  bytes.push_back(static_cast<std::uint8_t>(type));
  bytes.insert(bytes.end(), fields.begin(), fields.end());
  unsigned sum = 0;
  for (auto b : bytes) sum += b;
  bytes.push_back(static_cast<std::uint8_t>((0x100u - (sum & 0xFFu)) & 0xFFu));

  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(2 + 2 * bytes.size());
  text.push_back(':');
  for (auto b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0xFu]);
  }
  text.push_back('\n');
  out << text;
}

// ---------------------------------------------------------------------------------------------
// IEHexFile

bool IEHexFile::Load(std::istream& in) {
  segments_.clear();
  error_.clear();

  ImageSegment pending;
  bool endSeen = false;
  std::size_t lineNumber = 0;
  while (!endSeen && in.good()) {
    if (in.peek() == std::char_traits<char>::eof()) break;
    ++lineNumber;
    HexRecord record;
    std::string why;
    if (!record.Read(in, &why)) {
      error_ = fmt::format("line {}: {}", lineNumber, why);
      return false;
    }
    switch (record.type) {
      case kHexData: {
        if (pending.data.empty()) pending.offset = record.address;
        if (record.address < pending.offset) {
          // Bytes below the run start a run of their own, so that every byte keeps its address.
          AddSegment(pending);
          ImageSegment next;
          next.segment = pending.segment;
          next.offset = record.address;
          next.data = std::move(record.data);
          pending = std::move(next);
          break;
        }
        const std::size_t at = static_cast<std::uint16_t>(record.address - pending.offset);
        if (at + record.data.size() > pending.data.size()) {
          pending.data.resize(at + record.data.size(), 0x00);
        }
        std::copy(record.data.begin(), record.data.end(),
                  pending.data.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      }
      case kHexEndOfFile:
        endSeen = true;
        break;
      case kHexSegmentAddress:
        if (!pending.data.empty()) AddSegment(pending);
        pending.segment = record.segment;
        pending.data.clear();
        break;
      case kHexStartSegment:
        startSegment_ = record.segment;
        startOffset_ = record.address;
        break;
      default:
        break;
    }
  }
  if (!endSeen) {
    error_ = in.bad() ? fmt::format("read error after line {}", lineNumber)
                      : std::string("no end-of-file record");
    return false;
  }
  if (!pending.data.empty()) AddSegment(pending);
  return true;
}

bool IEHexFile::Save(std::ostream& out) {
  auto put = [&out](const HexRecord& record) {
    record.Write(out);
    out.flush();
  };
  for (const auto& s : segments_) {
    HexRecord segmentRecord;
    segmentRecord.type = kHexSegmentAddress;
    segmentRecord.segment = s.segment;
    put(segmentRecord);
    for (std::size_t at = 0; at < s.data.size(); at += kHexBytesPerRecord) {
      HexRecord dataRecord;
      dataRecord.type = kHexData;
      dataRecord.address = static_cast<std::uint16_t>(s.offset + at);
      const std::size_t n = std::min(kHexBytesPerRecord, s.data.size() - at);
      const auto from = s.data.begin() + static_cast<std::ptrdiff_t>(at);
      dataRecord.data.assign(from, from + static_cast<std::ptrdiff_t>(n));
      put(dataRecord);
    }
  }
  HexRecord start;
  start.type = kHexStartSegment;
  start.segment = startSegment_;
  start.address = startOffset_;
  put(start);
  HexRecord end;
  end.type = kHexEndOfFile;
  put(end);
  return !out.fail();
}

}  // namespace tovrel
