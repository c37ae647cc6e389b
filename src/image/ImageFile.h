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
  // Writes the content in the class's format.
  virtual bool Save(std::ostream& out) = 0;

  // Streams the bytes into `crc` as target memory would hold them. `fill`: byte for addresses no
  // segment covers; `skip`: bytes of the first segment left out (less than its length);
  // `count`: in, the target length; out, the number of bytes fed; `addressMode` 12 lays the
  // image out page by page (`pageSize` bytes per 4 KB page), any other value uses
  // segment * 16 + offset; `padToCount` pads with `fill` up to the target.
  virtual void FeedCRC(std::uint8_t fill, std::uint32_t skip, CRC& crc, std::uint32_t& count,
                       int addressMode, std::uint32_t pageSize, bool padToCount) const;

  // Sum of the segments' lengths (gaps not counted).
  virtual std::uint32_t Size() const;
  virtual const std::vector<ImageSegment>& Segments() const { return segments_; }
  // Appends a copy after the alignment rule: no stored segment starts at an odd offset.
  // May change `segment` and the last stored segment.
  virtual void AddSegment(ImageSegment& segment);

  virtual std::uint16_t GetStartSegment() const { return startSegment_; }
  virtual void SetStartSegment(std::uint16_t value) { startSegment_ = value; }
  virtual std::uint16_t GetStartOffset() const { return startOffset_; }
  virtual void SetStartOffset(std::uint16_t value) { startOffset_ = value; }

  // Why the last Load failed ("line 12: checksum is 0x3c, not zero"); empty after success.
  const std::string& Error() const { return error_; }

 protected:
  std::vector<ImageSegment> segments_;
  std::uint16_t startSegment_ = 0;
  std::uint16_t startOffset_ = 0;
  std::string error_;
};

// Raw binary file: the bytes at consecutive linear addresses from 0.
class BinFile : public ImageFile {
 public:
  bool Load(std::istream& in) override;
  bool Save(std::ostream& out) override;
};

// Intel HEX file with extended segment (type 2) and start segment (type 3) records.
class IEHexFile : public ImageFile {
 public:
  bool Load(std::istream& in) override;
  bool Save(std::ostream& out) override;
};

// One Intel HEX record.
struct HexRecord {
  int type = 0;                 // 0 data, 1 end of file, 2 extended segment, 3 start segment
  std::uint16_t address = 0;    // load offset; type 3: the IP value
  std::uint16_t segment = 0;    // type 2: segment value; type 3: CS value
  std::vector<std::uint8_t> data;  // type 0 only

  // Reads one line from `in`; on failure puts `in` in the failed state, returns false and, when
  // `error` is given, says what is wrong with the line.
  bool Read(std::istream& in, std::string* error = nullptr);
  // Writes the record as one line with upper-case digits and a line feed.
  void Write(std::ostream& out) const;
};

}  // namespace tovrel
