#pragma once
// The identity that a modem reports when a network updater first contacts it.

#include <boost/shared_ptr.hpp>
#include <map>
#include <string>

namespace tovrel {

class UpdaterInitData {
 public:
  virtual ~UpdaterInitData() = default;
  // Inserts or replaces; values are byte strings and may hold zero bytes.
  void Set(const std::string& key, const std::string& value) { values_[key] = value; }
  // A copy of the value, or an empty string when `key` was never set.
  std::string Get(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
  }
  bool Has(const std::string& key) const { return values_.count(key) != 0; }

 private:
  std::map<std::string, std::string> values_;  // byte-wise key order
};

// Shared between the updater and whoever receives it in OnInitialized.
using UpdaterInitDataPtr = boost::shared_ptr<UpdaterInitData>;

}  // namespace tovrel
