/*
 * Stores attributes in order and finds them by name through the index.
 */
#include "net/XmlAttributes.h"

namespace tovrel {

void XmlAttributes::Add(std::string name, std::string value) {
  // The size before the append is the new pair's position.
  index_[name] = pairs_.size();
  pairs_.emplace_back(std::move(name), std::move(value));
}

void XmlAttributes::Clear() {
  pairs_.clear();
  index_.clear();
}

bool XmlAttributes::Find(const std::string& name, std::string& value) const {
  auto found = index_.find(name);
  if (found == index_.end()) return false;
  value = pairs_[found->second].second;
  return true;
}

}  // namespace tovrel
