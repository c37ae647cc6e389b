#pragma once
// The `ports` listing: each serial port with its stable by-id name and USB details.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/SerialPort.h"

namespace tovrel::cli {

// {"ports": [{"name", "device", "byId", "usb": {"vendorId", "productId", "manufacturer",
// "product", "serial"}}]}: "byId" and "usb" only where there are any, and of the USB details
// only those the device reports.
nlohmann::json PortsJson(const std::vector<platform::SerialPortInfo>& ports);
// One line per port: name, then the USB details and the by-id name where there are any.
std::string PortsText(const std::vector<platform::SerialPortInfo>& ports);

}  // namespace tovrel::cli
