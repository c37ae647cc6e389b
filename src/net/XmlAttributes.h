#pragma once
// The attributes of one start tag.

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tovrel {

// (name, value) pairs in document order, with an index from each name to its last pair.
class XmlAttributes {
 public:
  void Add(std::string name, std::string value);
  void Clear();
  // The value of the last attribute called `name`; false (and `value` unchanged) when none.
  bool Find(const std::string& name, std::string& value) const;
  std::size_t Size() const { return pairs_.size(); }
  // In document order, duplicates included.
  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::map<std::string, std::size_t> index_;
};

}  // namespace tovrel
