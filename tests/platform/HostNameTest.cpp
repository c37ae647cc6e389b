/*
 * Checks HostName against what the command "uname -n" writes to a file in a temporary folder.
 */
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "platform/HostName.h"
#include "platform/Process.h"

namespace tovrel::platform {
namespace {

TEST(HostName, MatchesWhatTheSystemReports) {
  test::TempDir dir;
  auto p = StartProcess({{"uname", "-n"}, dir.File("out"), "", {}, ""});
  ASSERT_TRUE(p.ok()) << p.message();
  ASSERT_EQ((*p)->Wait(10000), 0);
  std::string expected = test::ReadFileText(dir.File("out"));
  // The command ends its output with a newline, which is no part of the name and would make the
  // comparison fail.
  while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r'))
    expected.pop_back();

  auto name = HostName();
  ASSERT_TRUE(name.ok()) << name.message();
  EXPECT_FALSE(name->empty());
  EXPECT_EQ(*name, expected);
}

}  // namespace
}  // namespace tovrel::platform
