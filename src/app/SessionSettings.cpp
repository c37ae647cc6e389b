/*
 * Turns a line-rate code into decimal text, a zero rate into empty text.
 */
#include "app/SessionSettings.h"

#include "updater/RateTable.h"

namespace tovrel {

std::string BaudText(unsigned baudCode) {
  unsigned rate = RateOfIndex(baudCode);
  return rate ? std::to_string(rate) : std::string();
}

}  // namespace tovrel
