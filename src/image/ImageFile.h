#pragma once
// Firmware images in memory: an ordered list of segments at segment:offset addresses
// (linear address = segment * 16 + offset), read and written as raw binary or Intel HEX.

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace tovrel {

class CRC;

// FeedCRC address mode that lays the image out page by page, each page at a 4 KB boundary.
inline constexpr int kPagedAddressMode = 12;

struct ImageSegment {
  std::uint16_t segment = 0;  // paragraph number
  std::uint16_t offset = 0;   // offset of the first byte within the segment
  std::vector<std::uint8_t> data;
};

class ImageFile {
 public:
  virtual ~ImageFile() = default;

  // Replaces the content from `in`. On false, Error() says which line and what is wrong.
  virtual bool Load(std::istream& in) = 0;
  // Writes the content in the class's format; false when the stream failed or the content
  // cannot be written in the format (Error() says why; nothing is written then).
  virtual bool Save(std::ostream& out) = 0;

  // Streams the bytes into `crc` as target memory would hold them. `fill`: byte for addresses no
  // segment covers between two segments; `skip`: bytes of the first segment left out (at most
  // its length); `count`: in, the target length; out, the number of bytes fed; addressMode
  // kPagedAddressMode lays the image out page by page (`pageSize` bytes per 4 KB page; 0 counts
  // as linear), any other value uses segment * 16 + offset; `padToCount` pads with `fill` up to
  // the target. Segment data goes to crc.AddBytes, every fill byte to crc.AddByte.
  virtual void FeedCRC(std::uint8_t fill, std::uint32_t skip, CRC& crc, std::uint32_t& count,
                       int addressMode, std::uint32_t pageSize, bool padToCount) const;

  // Sum of the segments' lengths (gaps not counted).
  virtual std::uint32_t Size() const;
  virtual const std::vector<ImageSegment>& Segments() const { return segments_; }
  // Appends a copy after the alignment rule: no stored segment starts at an odd offset. A
  // segment at an odd offset gets one byte put in front and its offset lowered by one. That
  // byte is the one the latest stored segment covering the address just below holds there;
  // when it is the last byte of the last stored segment, it moves (that segment shrinks by
  // one). With no segment covering the address it is 0xFF. May change `segment` and the last
  // stored segment.
  virtual void AddSegment(ImageSegment& segment);

  virtual std::uint16_t GetStartSegment() const { return startSegment_; }
  virtual void SetStartSegment(std::uint16_t value) { startSegment_ = value; }
  virtual std::uint16_t GetStartOffset() const { return startOffset_; }
  virtual void SetStartOffset(std::uint16_t value) { startOffset_ = value; }

  // Why the last Load or Save failed ("line 7: checksum does not add up to zero (...)", "no
  // end-of-file record"); lines count from 1. Empty after a successful Load or Save.
  const std::string& Error() const { return error_; }

 protected:
  std::vector<ImageSegment> segments_;
  std::uint16_t startSegment_ = 0;
  std::uint16_t startOffset_ = 0;
  std::string error_;
};

// Raw binary file: the bytes at consecutive linear addresses from 0, cut into segments of at
// most 0xFFFE bytes (64,512 when read in full chunks). Load fails only for a file too large for
// 16-bit segment numbers (more than 1,097,726 bytes). Save writes every segment at its linear
// address less the lowest one that any segment holds, whatever the list order, with 0x00 in the
// gaps; it refuses segments that hold different bytes at one address.
class BinFile : public ImageFile {
 public:
  bool Load(std::istream& in) override;
  bool Save(std::ostream& out) override;
};

// Intel HEX file with extended segment (type 2), start segment (type 3) and extended linear
// address (type 4) records; other record types are read and ignored. A type 4 value of 0 to F
// reads as segment value * 0x1000; a higher one, beyond the first megabyte, fails the Load.
// Load needs an end-of-file record; a data record that reaches the current run from below grows
// it downwards, one below it with a gap starts a new segment. Save writes type 2 records,
// 16-byte data records and upper-case digits; a segment that runs past offset 0xFFFF continues
// under a higher segment number, so Load of the output rebuilds the same bytes at the same
// addresses (and the same segments and start address when none runs past 0xFFFF).
class IEHexFile : public ImageFile {
 public:
  bool Load(std::istream& in) override;
  bool Save(std::ostream& out) override;
};

// One Intel HEX record.
struct HexRecord {
  int type = 0;                    // 0 data, 1 end of file, 2 extended segment, 3 start segment,
                                   // 4 extended linear address
  std::uint16_t address = 0;       // load offset; type 3: the IP value
  std::uint16_t segment = 0;       // type 2: segment value; type 3: CS value; type 4: upper 16
                                   // bits of the address
  std::vector<std::uint8_t> data;  // type 0 only

  // Reads one line from `in` (a final carriage return is ignored). The line must be ":" and
  // pairs of hexadecimal digits, long enough for its type's fields and the checksum, and its
  // bytes must sum to zero. On failure puts `in` in the failed state, returns false and, when
  // `error` is given, says what is wrong with the line (without a line number).
  bool Read(std::istream& in, std::string* error = nullptr);
  // Writes the record as one line with upper-case digits and a line feed: types 2 and 4 write
  // `segment`, type 3 writes address 0000 then `segment` and `address`, other types write `data`
  // (at most 255 bytes).
  void Write(std::ostream& out) const;
};

}  // namespace tovrel
