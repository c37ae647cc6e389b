#include "sms/SendMail.h"

#include <algorithm>

namespace tovrel {

bool IsSafeMailText(const std::string& text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

}  // namespace tovrel
