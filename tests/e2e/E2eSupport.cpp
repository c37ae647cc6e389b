/*
 * Turns each problem that the shared world reports into a non-fatal googletest failure.
 */
#include "E2eSupport.h"

#include <gtest/gtest.h>

namespace tovrel::test {

E2eWorld::E2eWorld() : ProgramWorld([](const std::string& problem) { ADD_FAILURE() << problem; }) {}

}  // namespace tovrel::test
