#include "image/ImageFile.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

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
constexpr int kHexLinearAddress = 4;

// An extended linear address record gives the upper 16 bits of a 32-bit address: values up to
// this one keep it in the first megabyte, and each value names the segment of value * 0x1000
// paragraphs.
constexpr std::uint16_t kHexHighestLinearAddress = 0x000F;
constexpr std::uint32_t kParagraphsPer64K = 0x1000;
// Offsets that one segment number reaches: data records stay below this.
constexpr std::uint32_t kSegmentSpan = 0x10000;

// Byte layout of a record after the ":": count, address (big-endian), type, fields, checksum.
constexpr std::size_t kHexCountAt = 0;
constexpr std::size_t kHexAddressAt = 1;
constexpr std::size_t kHexTypeAt = 3;
constexpr std::size_t kHexFieldsAt = 4;
constexpr std::size_t kHexOverhead = 5;  // count, address (2), type, checksum

// Value of every character as a hexadecimal digit; kNotHex for the characters that are not one.
constexpr std::uint8_t kNotHex = 0xFF;
constexpr std::array<std::uint8_t, 256> MakeHexDigitTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kNotHex;
  for (int c = '0'; c <= '9'; ++c)
    table[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) {
    table[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'A' + 10);
    table[static_cast<std::size_t>(c - 'A' + 'a')] = static_cast<std::uint8_t>(c - 'A' + 10);
  }
  return table;
}
constexpr std::array<std::uint8_t, 256> kHexDigitValue = MakeHexDigitTable();

std::uint8_t HexDigit(char c) { return kHexDigitValue[static_cast<unsigned char>(c)]; }

std::string Printable(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02X}", u);
}

std::uint16_t Word(const std::uint8_t* bytes, std::size_t at) {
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
    case kHexLinearAddress:
      return 2;
    case kHexStartSegment:
      return 4;
    default:
      return 0;
  }
}

// The largest count byte: data records carry at most this many bytes.
constexpr std::size_t kHexMaxCount = 0xFF;

// One record as parsed from a line, without a heap allocation: the bytes of the record up to
// the longest field a type can have, and the fields read from them.
struct ParsedRecord {
  int type = 0;
  std::uint16_t address = 0;
  std::uint16_t segment = 0;
  const std::uint8_t* data = nullptr;  // type 0: the data bytes, inside `bytes`
  std::size_t dataSize = 0;
  // Count, address, type and the fields; pairs beyond these (there may be any number before the
  // checksum, as long as everything sums to zero) are summed and not kept.
  std::array<std::uint8_t, kHexFieldsAt + kHexMaxCount> bytes{};
};

// Reads the next line of `in` into `line`, without its line feed and a final carriage return.
// False when nothing is left to read.
bool ReadRecordLine(std::istream& in, std::string& line) {
  if (!in.good()) return false;
  std::getline(in, line);
  if (line.empty() && in.fail()) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

std::string NotHexDigit(std::string_view line, std::size_t at) {
  return fmt::format("{} at column {} is not a hexadecimal digit", Printable(line[at]), at + 1);
}

// Parses one line (as ReadRecordLine leaves it) into `record`. On failure says in `why` what
// is wrong with the line: the first character that is not a digit, then an odd count of
// digits, then a record too short for its type, then the checksum.
bool ParseRecord(std::string_view line, ParsedRecord& record, std::string& why) {
  if (line.empty()) {
    why = "empty line where a record was expected";
    return false;
  }
  if (line.front() != ':') {
    why = "does not begin with ':'";
    return false;
  }
  std::size_t pairs = 0;
  unsigned sum = 0;
  std::uint8_t last = 0;
  std::size_t i = 1;
  for (; i + 1 < line.size(); i += 2) {
    const std::uint8_t high = HexDigit(line[i]);
    const std::uint8_t low = HexDigit(line[i + 1]);
    if ((high | low) > 0x0Fu) {  // either is kNotHex
      why = NotHexDigit(line, high == kNotHex ? i : i + 1);
      return false;
    }
    last = static_cast<std::uint8_t>((high << 4) | low);
    if (pairs < record.bytes.size()) record.bytes[pairs] = last;
    ++pairs;
    sum += last;
  }
  if (i < line.size()) {
    if (HexDigit(line[i]) == kNotHex) {
      why = NotHexDigit(line, i);
      return false;
    }
    why = fmt::format("odd number of hexadecimal digits ({})", line.size() - 1);
    return false;
  }

  if (pairs < kHexOverhead) {
    why = fmt::format("too short: {} characters, a record has at least {}", line.size(),
                      1 + 2 * kHexOverhead);
    return false;
  }
  const auto& bytes = record.bytes;
  const int recordType = bytes[kHexTypeAt];
  const std::size_t fields = FieldBytes(recordType, bytes[kHexCountAt]);
  if (pairs < kHexOverhead + fields) {
    why = fmt::format("too short: {} characters, a type {:02X} record with count {:02X} needs {}",
                      line.size(), recordType, bytes[kHexCountAt], 1 + 2 * (kHexOverhead + fields));
    return false;
  }
  if ((sum & 0xFFu) != 0) {
    const unsigned expected = (0x100u - ((sum - last) & 0xFFu)) & 0xFFu;
    why = fmt::format("checksum does not add up to zero (checksum {:02X}, expected {:02X})", last,
                      expected);
    return false;
  }

  record.type = recordType;
  record.address = Word(bytes.data(), kHexAddressAt);
  record.segment = 0;
  record.data = bytes.data() + kHexFieldsAt;
  record.dataSize = 0;
  switch (recordType) {
    case kHexData:
      record.dataSize = bytes[kHexCountAt];
      break;
    case kHexSegmentAddress:
    case kHexLinearAddress:
      record.segment = Word(bytes.data(), kHexFieldsAt);
      break;
    case kHexStartSegment:
      record.segment = Word(bytes.data(), kHexFieldsAt);
      record.address = Word(bytes.data(), kHexFieldsAt + 2);
      break;
    default:
      break;
  }
  return true;
}

std::string SegmentName(const ImageSegment& s) {
  return fmt::format("{:04X}:{:04X}", s.segment, s.offset);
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
  error_.clear();
  // The output runs from the lowest byte any segment holds to the highest; empty segments hold
  // no byte and place nothing.
  std::uint32_t low = 0xFFFFFFFFu;
  std::uint32_t high = 0;
  for (const auto& s : segments_) {
    if (s.data.empty()) continue;
    low = std::min(low, LinearStart(s));
    high = std::max(high, LinearEnd(s));
  }
  if (low > high) {
    out.flush();
    return !out.fail();
  }

  // Every segment at its place, gaps 0x00. Two segments may hold the same byte alike (the
  // alignment rule copies one in front of a segment); holding different bytes at one address
  // is refused before anything is written.
  std::vector<std::uint8_t> memory(high - low, 0x00);
  std::vector<std::uint8_t> held(high - low, 0);  // 1 where a segment has put its byte
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const auto& s = segments_[i];
    if (s.data.empty()) continue;
    const std::uint32_t start = LinearStart(s) - low;
    // A segment over addresses that no earlier one holds is copied whole.
    if (std::memchr(held.data() + start, 1, s.data.size()) == nullptr) {
      std::memcpy(memory.data() + start, s.data.data(), s.data.size());
      std::memset(held.data() + start, 1, s.data.size());
      continue;
    }
    for (std::size_t k = 0; k < s.data.size(); ++k) {
      const std::size_t at = start + k;
      if (held[at] && memory[at] != s.data[k]) {
        const std::uint32_t address = low + static_cast<std::uint32_t>(at);
        // The latest earlier segment that holds the address wrote the byte there.
        std::size_t earlier = i;
        while (earlier > 0 && (address < LinearStart(segments_[earlier - 1]) ||
                               address >= LinearEnd(segments_[earlier - 1]))) {
          --earlier;
        }
        error_ = fmt::format(
            "segments {} and {} overlap with different bytes: address 0x{:05X} holds {:02X} in "
            "one and {:02X} in the other",
            SegmentName(segments_[earlier - 1]), SegmentName(s), address, memory[at], s.data[k]);
        return false;
      }
      memory[at] = s.data[k];
      held[at] = 1;
    }
  }
  out.write(reinterpret_cast<const char*>(memory.data()),
            static_cast<std::streamsize>(memory.size()));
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
  std::string line;
  if (!ReadRecordLine(in, line)) return fail("nothing left to read");
  ParsedRecord parsed;
  std::string why;
  if (!ParseRecord(line, parsed, why)) return fail(std::move(why));
  type = parsed.type;
  address = parsed.address;
  segment = parsed.segment;
  data.assign(parsed.data, parsed.data + parsed.dataSize);
  return true;
}

void HexRecord::Write(std::ostream& out) const {
  std::vector<std::uint8_t> fields;
  std::uint16_t addressField = address;
  switch (type) {
    case kHexSegmentAddress:
    case kHexLinearAddress:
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
  // One line buffer and one record for the whole file: a line costs no allocation.
  std::string line;
  ParsedRecord record;
  std::string why;
  while (!endSeen && in.good()) {
    if (in.peek() == std::char_traits<char>::eof()) break;
    ++lineNumber;
    const bool read = ReadRecordLine(in, line);
    if (!read || !ParseRecord(line, record, why)) {
      if (!read) why = "nothing left to read";
      in.setstate(std::ios::failbit);  // as HexRecord::Read leaves it
      error_ = fmt::format("line {}: {}", lineNumber, why);
      return false;
    }
    const std::uint8_t* const data = record.data;
    const std::size_t size = record.dataSize;
    switch (record.type) {
      case kHexData: {
        if (pending.data.empty()) pending.offset = record.address;
        if (record.address < pending.offset && record.address + size >= pending.offset) {
          // A record that reaches the run from below grows it downwards, so that files written
          // from the top down make one run, and no byte between two of their records is made up
          // by the alignment rule. Where the two overlap, the record's bytes win, as they do
          // inside a run.
          pending.data.insert(pending.data.begin(),
                              static_cast<std::size_t>(pending.offset - record.address), 0x00);
          pending.offset = record.address;
          // The record may also reach past the run's end.
          if (pending.data.size() < size) pending.data.resize(size);
          std::copy(data, data + size, pending.data.begin());
          break;
        }
        if (record.address < pending.offset) {
          // Bytes below the run with a gap between start a run of their own, so that every
          // byte keeps its address.
          AddSegment(pending);
          ImageSegment next;
          next.segment = pending.segment;
          next.offset = record.address;
          next.data.assign(data, data + size);
          pending = std::move(next);
          break;
        }
        const std::size_t at = static_cast<std::uint16_t>(record.address - pending.offset);
        if (at + size > pending.data.size()) pending.data.resize(at + size, 0x00);
        std::copy(data, data + size, pending.data.begin() + static_cast<std::ptrdiff_t>(at));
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
      case kHexLinearAddress:
        // The upper 16 bits of a 32-bit address. Within the first megabyte they name the
        // segment of that 64 KB; above it no segment number reaches.
        if (record.segment > kHexHighestLinearAddress) {
          error_ = fmt::format(
              "line {}: extended linear address {:04X} lies beyond the first megabyte (at {:08X}); "
              "only 0000 to {:04X} can be read",
              lineNumber, record.segment, std::uint32_t{record.segment} << 16,
              kHexHighestLinearAddress);
          return false;
        }
        if (!pending.data.empty()) AddSegment(pending);
        pending.segment = static_cast<std::uint16_t>(record.segment * kParagraphsPer64K);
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

namespace {

// Where IEHexFile::Save writes a segment's data records: a segment number and, for each
// record, the offset within it. A record that would run past offset 0xFFFF moves to a higher
// segment number (as close to its byte as a segment number goes), so that no record address
// wraps to 0x0000 and no record crosses the end of a segment.
class HexRecordPlacer {
 public:
  explicit HexRecordPlacer(const ImageSegment& s) : segment_(s.segment), next_(s.offset) {}

  // Places the next record of `n` bytes; true when the segment number had to change for it.
  // False in `fits` when no segment number reaches the record (past FFFF:FFFF).
  bool Place(std::size_t n, bool& fits) {
    fits = true;
    if (next_ + n <= kSegmentSpan) return false;
    const std::uint32_t step = std::min<std::uint32_t>(next_ / 16, 0xFFFFu - segment_);
    segment_ += step;
    next_ -= step * 16;
    fits = next_ + n <= kSegmentSpan;
    return step != 0;
  }
  std::uint16_t Segment() const { return static_cast<std::uint16_t>(segment_); }
  std::uint16_t Offset() const { return static_cast<std::uint16_t>(next_); }
  void Advance(std::size_t n) { next_ += static_cast<std::uint32_t>(n); }

 private:
  std::uint32_t segment_;
  std::uint32_t next_;  // offset of the next record within segment_, up to kSegmentSpan
};

}  // namespace

bool IEHexFile::Save(std::ostream& out) {
  error_.clear();
  // Check first that every byte can be addressed, so that a refused image writes nothing.
  for (const auto& s : segments_) {
    HexRecordPlacer placer(s);
    for (std::size_t at = 0; at < s.data.size(); at += kHexBytesPerRecord) {
      const std::size_t n = std::min(kHexBytesPerRecord, s.data.size() - at);
      bool fits = true;
      placer.Place(n, fits);
      if (!fits) {
        error_ = fmt::format(
            "segment {} ({} bytes) runs past FFFF:FFFF, the last address segment records reach",
            SegmentName(s), s.data.size());
        return false;
      }
      placer.Advance(n);
    }
  }

  auto put = [&out](const HexRecord& record) {
    record.Write(out);
    out.flush();
  };
  auto putSegment = [&put](std::uint16_t segment) {
    HexRecord segmentRecord;
    segmentRecord.type = kHexSegmentAddress;
    segmentRecord.segment = segment;
    put(segmentRecord);
  };
  for (const auto& s : segments_) {
    HexRecordPlacer placer(s);
    bool announced = false;
    for (std::size_t at = 0; at < s.data.size(); at += kHexBytesPerRecord) {
      const std::size_t n = std::min(kHexBytesPerRecord, s.data.size() - at);
      bool fits = true;
      if (placer.Place(n, fits) || !announced) {
        putSegment(placer.Segment());
        announced = true;
      }
      HexRecord dataRecord;
      dataRecord.type = kHexData;
      dataRecord.address = placer.Offset();
      const auto from = s.data.begin() + static_cast<std::ptrdiff_t>(at);
      dataRecord.data.assign(from, from + static_cast<std::ptrdiff_t>(n));
      put(dataRecord);
      placer.Advance(n);
    }
    if (!announced) putSegment(s.segment);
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
