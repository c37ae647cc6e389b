/*
 * Checks the rules behind two dialogs by calling their classes directly, with no window. The
 * settings dialog is built over a temporary settings file and a session object, and the tests look
 * at both stores after OnOk. The popup is tested for the arithmetic of its layout and for how it
 * reports its closing.
 */
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "settings/CommonINISettings.h"
#include "wizard/CAdvSMSSettings.h"
#include "wizard/CPopupMessage.h"

namespace tovrel {
namespace {

TEST(CAdvSMSSettingsTest, OpensWithTheStoredValuesAndStoresThemOnOk) {
  test::TempDir dir;
  CommonINISettings common(dir.File("Common.ini"), "");
  common.SetSMSTransport(1);
  common.SetSMSTimeout(45);
  SessionSettings s;
  s.smtpServer = "mail.example.com";
  s.smtpFrom = "me@example.com";
  s.smtpPassword = "pw";
  CAdvSMSSettings dialog(common, s);
  EXPECT_EQ(CAdvSMSSettings::Transports().front().first, "SMTP");
  EXPECT_EQ(dialog.GetValues().transportIndex, 1);
  EXPECT_EQ(dialog.GetValues().timeout, "45");
  EXPECT_EQ(dialog.GetValues().smtpServer, "mail.example.com");
  EXPECT_EQ(dialog.GetValues().smtpPassword, "pw");

  // The server name changes along with each bad timeout, so finding the old name afterwards shows
  // that a refused OnOk stores nothing from the session fields.
  for (const char* bad : {"", "-1", "601", "12s", " 5"}) {
    CAdvSMSSettings::Values v = dialog.GetValues();
    v.timeout = bad;
    v.smtpServer = "other";
    EXPECT_EQ(dialog.OnOk(v), CAdvSMSSettings::kTimeoutOutOfRange) << bad;
    EXPECT_EQ(s.smtpServer, "mail.example.com") << bad;
  }
  CAdvSMSSettings::Values v = dialog.GetValues();
  v.transportIndex = 0;
  // 600 is the largest timeout accepted, since 601 was refused above.
  v.timeout = "600";
  v.hostAddress = "203.0.113.5";
  v.smtpUsername = "user";
  EXPECT_EQ(dialog.OnOk(v), "");
  EXPECT_EQ(common.GetSMSTransport(), 0);
  EXPECT_EQ(common.GetSMSTimeout(), 600);
  EXPECT_EQ(s.hostAddress, "203.0.113.5");
  EXPECT_EQ(s.smtpUsername, "user");
}

TEST(CPopupMessageTest, LayoutWithAndWithoutTheCheckBox) {
  struct Case {
    const char* checkBox;
    int textHeight;
    int iconTop, checkBoxTop, okTop, height;
  };
  CPopupMessage::Metrics m;
  m.textTop = 10;
  m.checkBoxHeight = 10;
  m.okHeight = 14;
  m.iconHeight = 20;
  m.bottomMargin = 7;
  // The icon is centred on the text: 10 + (40 - 20) / 2 = 20, and a text of height 8 lifts it to
  // 4. The expected numbers leave 15 below the text and below the check box: 10 + 40 + 15 = 65,
  // then 65 + 10 + 15 = 90.
  for (const Case& c : {Case{"", 40, 20, 0, 65, 86}, Case{"Do not show", 40, 20, 65, 90, 111},
                        Case{"", 8, 4, 0, 33, 54}}) {
    CPopupMessage popup("Comm Timeout", "text", c.checkBox);
    m.textHeight = c.textHeight;
    CPopupMessage::Layout l = popup.Arrange(m);
    EXPECT_EQ(l.iconTop, c.iconTop);
    if (popup.HasCheckBox()) {
      EXPECT_EQ(l.checkBoxTop, c.checkBoxTop);
    }
    EXPECT_EQ(l.okTop, c.okTop);
    EXPECT_EQ(l.height, c.height);
  }
}

TEST(CPopupMessageTest, OkReadsTheCheckBoxAndTellsTheOwnerOnce) {
  int closed = 0;
  CPopupMessage withBox("T", "text", "&Box", [&] { ++closed; });
  withBox.OnOk(true);
  // OnOk has already closed the popup, so this second close must not run the callback again.
  withBox.Close();
  EXPECT_TRUE(withBox.IsClosed());
  EXPECT_TRUE(withBox.Checked());
  EXPECT_EQ(closed, 1);

  CPopupMessage noBox("T", "text", "", [&] { ++closed; });
  // Without a check box the true passed here is ignored.
  noBox.OnOk(true);
  EXPECT_FALSE(noBox.Checked());
  EXPECT_EQ(closed, 2);
}

}  // namespace
}  // namespace tovrel
