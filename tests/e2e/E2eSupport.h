#pragma once
// The end-to-end tests' world: the shared one of tests/support, whose failures fail the test.

#include "ProgramWorld.h"

namespace tovrel::test {

class E2eWorld : public ProgramWorld {
 public:
  E2eWorld();
};

}  // namespace tovrel::test
