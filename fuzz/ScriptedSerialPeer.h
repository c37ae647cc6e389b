#pragma once
// A serial peer that says what the fuzz input says: each burst of the input (FuzzInput.h) is
// one burst on the line, an empty one a wait that times out; once the input is used up the
// port breaks. What the program writes is not looked at.

#include "FakeSerialLine.h"
#include "FuzzInput.h"

namespace tovrel::fuzz {

class ScriptedSerialPeer : public SerialPeer {
 public:
  explicit ScriptedSerialPeer(FuzzInput& input) : input_(input) {}
  void Written(const std::uint8_t*, std::size_t) override {}
  std::optional<std::vector<std::uint8_t>> NextBurst(int) override { return input_.Burst(); }

 private:
  FuzzInput& input_;
};

}  // namespace tovrel::fuzz
