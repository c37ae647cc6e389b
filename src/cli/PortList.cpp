/*
 * Turns a list of serial ports into JSON or plain text, in the order given. The JSON keeps the
 * device's own USB texts as they are, while the plain text escapes them.
 */
#include "cli/PortList.h"

#include <fmt/format.h>

#include "updater/UpdateLog.h"

namespace tovrel::cli {

nlohmann::json PortsJson(const std::vector<platform::SerialPortInfo>& ports) {
  nlohmann::json list = nlohmann::json::array();
  for (const platform::SerialPortInfo& p : ports) {
    nlohmann::json j = {{"name", p.name}, {"device", p.device}};
    if (!p.byId.empty()) j["byId"] = p.byId;
    if (p.usb) {
      // Made an object at once, so that a USB port reporting none of these details still shows as
      // "usb": {}.
      nlohmann::json usb = nlohmann::json::object();
      auto add = [&usb](const char* key, const std::string& value) {
        if (!value.empty()) usb[key] = value;
      };
      add("vendorId", p.vendorId);
      add("productId", p.productId);
      add("manufacturer", p.manufacturer);
      add("product", p.product);
      add("serial", p.serialNumber);
      j["usb"] = usb;
    }
    list.push_back(j);
  }
  // An empty `ports` still gives {"ports": []}, since `list` starts as an array.
  return {{"ports", list}};
}

std::string PortsText(const std::vector<platform::SerialPortInfo>& ports) {
  std::string text;
  for (const platform::SerialPortInfo& p : ports) {
    std::string line = p.name;
    // A port whose name is its device path shows it once.
    if (p.name != p.device) line += "  " + p.device;
    if (p.usb) {
      line += "  USB " + p.vendorId + ":" + p.productId;
      // The device's own texts, shown safely.
      for (const std::string* part : {&p.manufacturer, &p.product}) {
        if (!part->empty()) line += " " + EscapedText(*part);
      }
      if (!p.serialNumber.empty()) line += ", serial " + EscapedText(p.serialNumber);
    }
    if (!p.byId.empty()) line += "\n    " + p.byId;
    text += line + "\n";
  }
  return text;
}

}  // namespace tovrel::cli
