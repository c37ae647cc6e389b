/*
 * Tests how an image gets from a file, or from the resources carried in the program, to a loaded
 * image object. LoadImageFile and LoadImageResource return the object or null, while ReadImageFile
 * and ReadImageResource return a result with the image or a message, so the failure tests call
 * both of a pair. File tests write their input into a temporary folder. Resource tests check the
 * carried bytes against fixed sizes and, where the source tree is present, against the files
 * themselves.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "TestSupport.h"
#include "image/ImageLoader.h"
#include "image/Resources.h"

namespace tovrel {
namespace {

// A valid HEX text of 3 data bytes; read as binary it is its 31 characters.
const std::string kHexText = ":0300300002337A1E\n:00000001FF\n";

TEST(LoadImageFileTest, ExtensionChoosesTheFormat) {
  // Every file gets the same HEX text, so only the name can decide the format. The last extension
  // counts, in any letter case: image.hex.bak is binary, and so is a file without an extension in
  // a folder whose name contains .hex.
  struct Case {
    const char* fileName;
    bool hex;
  };
  const Case cases[] = {
      {"image.hex", true},       {"IMAGE.HEX", true}, {"image.Hxl", true},
      {"image.bin", false},      {"image", false},    {"image.hex.bak", false},
      {"v1.hex.d/image", false},
  };
  test::TempDir dir;
  std::filesystem::create_directory(dir.File("v1.hex.d"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileName);
    const std::string path = dir.File(c.fileName);
    test::WriteFileText(path, kHexText);
    auto image = LoadImageFile(path);
    ASSERT_NE(image, nullptr);
    if (c.hex) {
      EXPECT_NE(dynamic_cast<IEHexFile*>(image.get()), nullptr);
      EXPECT_EQ(image->Size(), 3u);
    } else {
      EXPECT_NE(dynamic_cast<BinFile*>(image.get()), nullptr);
      EXPECT_EQ(image->Size(), kHexText.size());
    }
  }
}

TEST(LoadImageFileTest, FailuresGiveNullAndSayWhy) {
  struct Case {
    const char* name;
    const char* fileName;
    const char* content;  // null: do not create
    std::vector<std::string> inError;
  };
  const Case cases[] = {
      {"missing file", "absent.bin", nullptr, {"cannot open", "absent.bin", "no such file"}},
      {"line without a colon",
       "bad.hex",
       ":0300300002337A1E\nxyz\n:00000001FF\n",
       {"bad.hex", "line 2: does not begin with ':'"}},
      {"HEX without end record",
       "short.hex",
       ":0300300002337A1E\n",
       {"short.hex", "no end-of-file record"}},
      {"bad checksum",
       "sum.HXL",
       ":0300300002337A1E\n:0300300002337A1F\n:00000001FF\n",
       {"sum.HXL", "line 2: checksum does not add up to zero"}},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.fileName);
    if (c.content) test::WriteFileText(path, c.content);
    EXPECT_EQ(LoadImageFile(path), nullptr);
    auto result = ReadImageFile(path);
    ASSERT_FALSE(result.ok());
    for (const auto& part : c.inError) {
      EXPECT_NE(result.message().find(part), std::string::npos) << result.message();
    }
  }
  // Something exists at this path, yet a folder must fail as a missing file does, with null and a
  // message.
  std::filesystem::create_directory(dir.File("folder.bin"));
  EXPECT_EQ(LoadImageFile(dir.File("folder.bin")), nullptr);
  EXPECT_NE(ReadImageFile(dir.File("folder.bin")).message().find("folder"), std::string::npos);
}

TEST(LoadImageFileTest, ResultCarriesTheImage) {
  test::TempDir dir;
  test::WriteFileText(dir.File("ok.hex"), kHexText);
  auto result = ReadImageFile(dir.File("ok.hex"));
  ASSERT_TRUE(result.ok()) << result.message();
  ASSERT_NE(result.value(), nullptr);
  ASSERT_EQ(result.value()->Segments().size(), 1u);
  // The offset comes from the address field of the first record: 03 is the length, 0030 the
  // address, 00 the type.
  EXPECT_EQ(result.value()->Segments()[0].offset, 0x0030);
}

// --- Carried resources -----------------------------------------------------------------------

std::uint32_t LittleEndianWord(std::span<const std::uint8_t> bytes, std::size_t at) {
  // Widening to 32 bits before the shift keeps a top byte of 0x80 or more out of the sign bit of
  // int. The bytes 24 00 10 00 give 0x00100024. The caller must see to it that at + 3 is inside
  // the span.
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
         std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
}

// The folder of the resource files in the source tree, when it is where this file says.
std::filesystem::path ResourceFolder() { return test::CarriedFirmwareDir(); }

TEST(ResourcesTest, CarriesTheImageAndTheApplet) {
  const auto list = ListResources();
  // The pointer returned refers into `list` and is valid only as long as that list is.
  auto find = [&](const std::string& name) -> const ResourceInfo* {
    for (const auto& r : list) {
      if (r.name == name) return &r;
    }
    return nullptr;
  };
  const ResourceInfo* zepra = find(kZepraResource);
  const ResourceInfo* applet = find(kNvramAppletResource);
  ASSERT_NE(zepra, nullptr);
  ASSERT_NE(applet, nullptr);
  EXPECT_EQ(zepra->type, "BIN");
  EXPECT_EQ(zepra->size, 1086140u);
  EXPECT_EQ(applet->type, "BIN");
  EXPECT_EQ(applet->size, 320u);

  const auto bytes = FindResource(kNvramAppletResource, "BIN");
  ASSERT_TRUE(bytes.has_value());
  ASSERT_EQ(bytes->size(), 320u);
  EXPECT_EQ(LittleEndianWord(*bytes, 0), 0u);
  EXPECT_EQ(LittleEndianWord(*bytes, 4), 0x00100000u);   // load address
  EXPECT_EQ(LittleEndianWord(*bytes, 8), 0x00100024u);   // entry address
  EXPECT_EQ(LittleEndianWord(*bytes, 12), 0x00100010u);  // parameter block
}

TEST(ResourcesTest, EmbeddedBytesAreTheFilesBytes) {
  for (const char* name : {kZepraResource, kNvramAppletResource}) {
    SCOPED_TRACE(name);
    const auto file = ResourceFolder() / name;
    // The skip leaves the whole test, so when the first file is absent the second is not compared
    // either.
    if (!std::filesystem::exists(file)) GTEST_SKIP() << "no source tree at " << file;
    const std::string text = test::ReadFileText(file.string());
    const auto bytes = FindResource(name, "BIN");
    ASSERT_TRUE(bytes.has_value());
    ASSERT_EQ(bytes->size(), text.size());
    // Plain char may be signed, so without the cast a byte of 0xFF would compare as 255 against
    // -1.
    EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), text.begin(), [](std::uint8_t b, char c) {
      return b == static_cast<std::uint8_t>(c);
    }));
  }
}

TEST(ResourcesTest, LookupIgnoresCaseButNeedsTheRightType) {
  EXPECT_TRUE(FindResource("erasenvram.bin", "bin").has_value());
  EXPECT_FALSE(FindResource(kNvramAppletResource, "HEX").has_value());
  // The extension is part of a resource's name, so the name without it finds nothing.
  EXPECT_FALSE(FindResource("ERASENVRAM", "BIN").has_value());
}

TEST(LoadImageResourceTest, CarriedImageAsBinFile) {
  auto image = LoadImageResource(kZepraResource, "bin");
  ASSERT_NE(image, nullptr);
  EXPECT_NE(dynamic_cast<BinFile*>(image.get()), nullptr);
  EXPECT_EQ(image->Size(), 1086140u);
  // Sixteen full segments and the rest, each at its position in the file.
  ASSERT_EQ(image->Segments().size(), 17u);
  EXPECT_EQ(image->Segments().back().segment, 0xFC00);
  // Sixteen full segments take 1032192 bytes, which leaves 53948 for the seventeenth.
  EXPECT_EQ(image->Segments().back().data.size(), 1086140u - 16u * 64512u);

  const auto bytes = FindResource(kZepraResource, "BIN");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(std::equal(image->Segments()[0].data.begin(), image->Segments()[0].data.end(),
                         bytes->begin()));
}

TEST(LoadImageResourceTest, UnknownNameOrTypeGivesNull) {
  // TXT is refused for the type itself although a resource of that name exists, so its message
  // differs from that of the failed HEX lookup.
  struct Case {
    const char* name;
    const char* type;
    const char* inError;
  };
  const Case cases[] = {
      {"NOSUCH.BIN", "BIN", "no resource NOSUCH.BIN"},
      {kNvramAppletResource, "HEX", "no resource ERASENVRAM.BIN of type HEX"},
      {kNvramAppletResource, "TXT", "neither BIN nor HEX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.type);
    EXPECT_EQ(LoadImageResource(c.name, c.type), nullptr);
    auto result = ReadImageResource(c.name, c.type);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.message().find(c.inError), std::string::npos) << result.message();
  }
}

}  // namespace
}  // namespace tovrel
