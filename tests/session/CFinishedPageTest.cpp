/*
 * Checks that the finished page takes its text and the target of Run Again from the interface
 * name, and that it gives the wizard its usual captions back.
 */
#include <gtest/gtest.h>

#include "SessionFakes.h"
#include "session/CFinishedPage.h"
#include "updater/StringTable.h"

namespace tovrel {
namespace {

TEST(CFinishedPageTest, TextButtonsAndRunAgainFollowTheInterface) {
  struct Case {
    const char* interfaceName;
    int textId;
    const char* next;
  };
  // "Boot" alone goes back to waiting for a reset; the network interfaces and SMS share one text
  // and return to Configuration.
  for (const Case& c :
       {Case{"Boot", 114, "goto AwaitReset"}, Case{"IP", 115, "goto Configuration"},
        Case{"Ethernet", 115, "goto Configuration"}, Case{"SMS", 115, "goto Configuration"}}) {
    SCOPED_TRACE(c.interfaceName);
    test::FakeWizard wizard;
    test::FakeFinishedView view;
    SessionSettings settings;
    settings.interfaceName = c.interfaceName;
    CFinishedPage page(wizard, view, settings);

    page.Activate();
    EXPECT_EQ(view.text_, LoadString(c.textId));
    EXPECT_EQ(wizard.buttons, static_cast<unsigned>(kFinishButton));
    EXPECT_EQ(wizard.captions[kFinishButton], "&Run Again");
    EXPECT_EQ(wizard.captions[kCancelButton], "E&xit");

    // The wizard carries on with other pages, so the captions set by Activate have to be undone
    // here.
    page.OnRunAgain();
    EXPECT_EQ(wizard.captions[kFinishButton], "&Finish");
    EXPECT_EQ(wizard.captions[kCancelButton], "Cancel");
    EXPECT_EQ(wizard.buttons, static_cast<unsigned>(kNextButton));
    EXPECT_EQ(wizard.navigation, (std::vector<std::string>{c.next}));
    EXPECT_FALSE(wizard.closed);
  }
}

}  // namespace
}  // namespace tovrel
