/*
 * Checks the list of serial ports against a device tree built in a temporary folder, so that the
 * result does not depend on the machine running the test. The fixture's constructor fills the tree
 * and stores its two roots in roots_; the tests pass these to ListSerialPortInfo and compare what
 * PortsJson and PortsText make of the list. Both compare the whole result, so an entry too many
 * fails just as a missing one does.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "TestSupport.h"
#include "cli/PortList.h"

namespace tovrel::cli {
namespace {

namespace fs = std::filesystem;

// A fake sysfs and /dev: a UART at ttyS0, an 8250 slot without a UART at ttyS1, an FTDI USB
// adapter at ttyUSB0 with its by-id link, a USB tty whose node is gone, a virtual console.
class FakeDeviceTree : public ::testing::Test {
 protected:
  FakeDeviceTree() {
    const fs::path sys = dir_.File("sys"), dev = dir_.File("dev");
    const fs::path devices = sys / "devices";
    const fs::path usbDevice = devices / "pci0000:00" / "usb1" / "1-2";
    const fs::path usbTty = usbDevice / "1-2:1.0" / "ttyUSB0";
    const fs::path goneTty = devices / "pci0000:00" / "usb1" / "1-3" / "1-3:1.0" / "ttyUSB1";
    for (const fs::path& p : {usbTty, goneTty, devices / "platform" / "serial8250" / "tty",
                              sys / "class" / "tty", dev / "serial" / "by-id"}) {
      fs::create_directories(p);
    }
    test::WriteFileText((usbDevice / "idVendor").string(), "0403\n");
    test::WriteFileText((usbDevice / "idProduct").string(), "6001\n");
    test::WriteFileText((usbDevice / "manufacturer").string(), "FTDI\n");
    test::WriteFileText((usbDevice / "product").string(), "FT232R USB UART\n");
    test::WriteFileText((usbDevice / "serial").string(), "A50285BI\n");
    // The USB fields belong to the device folder two levels above the tty: from
    // 1-3/1-3:1.0/ttyUSB1 up to 1-3.
    test::WriteFileText((goneTty.parent_path().parent_path() / "idVendor").string(), "067b\n");
    test::WriteFileText((goneTty.parent_path().parent_path() / "idProduct").string(), "2303\n");

    auto ttyEntry = [&](const std::string& name, const fs::path& device, const char* type) {
      fs::path entry = sys / "class" / "tty" / name;
      fs::create_directories(entry);
      // An empty device path leaves the link out, which is how tty1 becomes a tty with no hardware
      // behind it.
      if (!device.empty()) fs::create_directory_symlink(device, entry / "device");
      if (type) test::WriteFileText((entry / "type").string(), type);
    };
    ttyEntry("ttyS0", devices / "platform" / "serial8250", "4\n");
    ttyEntry("ttyS1", devices / "platform" / "serial8250", "0\n");
    ttyEntry("ttyUSB0", usbTty, nullptr);
    ttyEntry("ttyUSB1", goneTty, nullptr);
    ttyEntry("tty1", fs::path(), nullptr);
    // ttyUSB1 is left out here: it has a sysfs entry but no node in dev, so it must not be listed.
    for (const char* node : {"ttyS0", "ttyS1", "ttyUSB0", "tty1"})
      test::WriteFileText((dev / node).string(), "");
    // The link target is relative to by-id, so two steps up lead to dev and its ttyUSB0.
    fs::create_symlink("../../ttyUSB0",
                       dev / "serial" / "by-id" / "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    // A link to a node that does not exist; it must not add a port.
    fs::create_symlink("../../ttyUSB7", dev / "serial" / "by-id" / "usb-gone-if00-port0");
    roots_.sys = sys.string();
    roots_.dev = dev.string();
  }

  test::TempDir dir_;
  platform::SerialDeviceRoots roots_;
};

TEST_F(FakeDeviceTree, PortsJsonGivesTheByIdNameAndTheUsbFields) {
  nlohmann::json j = PortsJson(platform::ListSerialPortInfo(roots_));
  const std::string dev = roots_.dev;
  // ttyS0 comes out under the name COM1 and has no byId or usb key at all, while the USB port
  // keeps its device path as its name.
  nlohmann::json expected = {
      {"ports",
       {{{"name", "COM1"}, {"device", dev + "/ttyS0"}},
        {{"name", dev + "/ttyUSB0"},
         {"device", dev + "/ttyUSB0"},
         {"byId", dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"},
         {"usb",
          {{"vendorId", "0403"},
           {"productId", "6001"},
           {"manufacturer", "FTDI"},
           {"product", "FT232R USB UART"},
           {"serial", "A50285BI"}}}}}}};
  EXPECT_EQ(j, expected) << j.dump(2);
}

TEST_F(FakeDeviceTree, PortsTextShowsOneEntryPerPort) {
  std::string text = PortsText(platform::ListSerialPortInfo(roots_));
  EXPECT_EQ(text, "COM1  " + roots_.dev + "/ttyS0\n" + roots_.dev +
                      "/ttyUSB0  USB 0403:6001 FTDI FT232R USB UART, serial A50285BI\n    " +
                      roots_.dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\n");
}

}  // namespace
}  // namespace tovrel::cli
