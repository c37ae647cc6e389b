// The "Comm Timeout" notice as the Programming page opens and closes it: laid out as the
// notice's logic arranges it, the page told when the user closes it and only then.
#include <gtest/gtest.h>

#include <QTest>

#include "GuiTestSupport.h"
#include "gui/ProgrammingWidget.h"
#include "updater/StringTable.h"

namespace tovrel::test {
namespace {

class Notice : public ::testing::Test {
 protected:
  Notice() {
    page_.SetNoticeClosedHandler([this] { ++closedByUser_; });
    page_.resize(500, 300);
    page_.show();
  }
  gui::ProgrammingWidget page_;
  int closedByUser_ = 0;
};

TEST_F(Notice, OkClosesItAndTellsThePageOnce) {
  page_.OpenNotice("Comm Timeout", LoadString(113));
  gui::NoticeDialog* notice = page_.Notice();
  ASSERT_NE(notice, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(notice));
  EXPECT_FALSE(notice->isModal());
  EXPECT_EQ(notice->windowTitle(), "Comm Timeout");
  EXPECT_EQ(notice->Text().toStdString(), LoadString(113));
  Screenshots("Notice").Take(notice, "comm-timeout");

  // The icon centred on the text, the OK button below it.
  auto* icon = notice->findChildren<QLabel*>().front();
  QLabel* text = nullptr;
  for (QLabel* l : notice->findChildren<QLabel*>())
    if (l->text() == notice->Text()) text = l;
  ASSERT_NE(text, nullptr);
  EXPECT_LE(std::abs(icon->geometry().center().y() - text->geometry().center().y()), 2);
  EXPECT_GT(notice->OkButton()->geometry().top(), text->geometry().bottom());
  EXPECT_LE(notice->OkButton()->geometry().bottom(), notice->height());

  QTest::mouseClick(notice->OkButton(), Qt::LeftButton);
  EXPECT_EQ(closedByUser_, 1);
  EXPECT_TRUE(QTest::qWaitFor([&] { return page_.Notice() == nullptr || !notice->isVisible(); }));
}

TEST_F(Notice, TheCloseBoxTellsThePageAndClosingItFromThePageDoesNot) {
  page_.OpenNotice("Comm Timeout", LoadString(119));
  ASSERT_NE(page_.Notice(), nullptr);
  page_.Notice()->close();
  EXPECT_EQ(closedByUser_, 1);

  page_.OpenNotice("Comm Timeout", LoadString(113));
  QPointer<gui::NoticeDialog> second = page_.Notice();
  page_.CloseNotice();
  EXPECT_EQ(closedByUser_, 1);
  EXPECT_TRUE(QTest::qWaitFor([&] { return second.isNull(); }));
}

}  // namespace
}  // namespace tovrel::test
