#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "TestSupport.h"
#include "updater/UpdateLog.h"

namespace tovrel {
namespace {

// The log keeps whole lines: a step's text and its outcome stay on one line whatever else is
// said meanwhile, a process that ends at once leaves no open line, and a log that a killed run
// left with an open line gets its line end before the next run's first line.
TEST(UpdateLogTest, KeepsWholeLines) {
  struct Case {
    const char* name;
    std::string before;  // the file's text before the log opens it
    std::function<void(UpdateLog&)> write;
    std::string after;
  };
  const Case cases[] = {
      {"a line asked for while a step is open follows the step's outcome", "",
       [](UpdateLog& log) {
         log.Write("\tWriting Flash ... ");
         log.LineWhenLineEnds("cancel came");
         log.Write("still ");
         log.Line("succeeded!");
         log.Line("\tVerifying Flash ... succeeded!");
       },
       "\tWriting Flash ... still succeeded!\ncancel came\n\tVerifying Flash ... succeeded!\n"},
      {"with no open line it is written at once", "",
       [](UpdateLog& log) {
         log.Line("one");
         log.LineWhenLineEnds("two");
         log.Line("three");
       },
       "one\ntwo\nthree\n"},
      {"the last words end an open line and nothing follows them", "",
       [](UpdateLog& log) {
         log.Write("\tWriting Flash ... ");
         log.FinalLine("stopped at once");
         log.Line("succeeded!");
       },
       "\tWriting Flash ... interrupted!\nstopped at once\n"},
      {"a file left with an open line gets its line end first", "old\n\tWriting Flash ... ",
       [](UpdateLog& log) { log.Line("Syncing"); }, "old\n\tWriting Flash ... \nSyncing\n"},
      {"a file of whole lines is appended to as it is", "old\n",
       [](UpdateLog& log) { log.Line("Syncing"); }, "old\nSyncing\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.File("update.log");
    if (!c.before.empty()) test::WriteFileText(path, c.before);
    UpdateLog log;
    ASSERT_TRUE(log.Open(path).ok());
    c.write(log);
    log.Close();
    EXPECT_EQ(test::ReadFileText(path), c.after);
  }
}

}  // namespace
}  // namespace tovrel
