// The Choose files page's NVRAM edits: a value from the settings is shown whole, however long,
// while what the user types keeps to the edit's limit.
#include <gtest/gtest.h>

#include <QTest>

#include "gui/ChooseFilesWidget.h"

namespace tovrel::test {
namespace {

TEST(ChooseFilesWidgetEdits, AStoredValueIsShownWholeAndTypingKeepsToTheLimit) {
  struct Case {
    const char* name;
    QLineEdit* (gui::ChooseFilesWidget::*edit)() const;
    std::string ChooseFileFields::*field;
    const char* stored;
    int limit;
    const char* typed;  // after the stored value is cleared
  };
  const Case cases[] = {
      {"offset", &gui::ChooseFilesWidget::OffsetEdit, &ChooseFileFields::offset, "123456", 5,
       "9876543"},
      {"length", &gui::ChooseFilesWidget::LengthEdit, &ChooseFileFields::length, "4294967295", 5,
       "12a34567"},
      {"signature", &gui::ChooseFilesWidget::SignatureEdit, &ChooseFileFields::signature,
       "ABCDEFGHI", 8, "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gui::ChooseFilesWidget widget;
    widget.show();
    ChooseFileFields fields;
    fields.nvramOption = c.field == &ChooseFileFields::signature ? kNvramSignature : kNvramOffset;
    fields.*c.field = c.stored;
    widget.SetFields(fields);
    QLineEdit* edit = (widget.*c.edit)();
    EXPECT_EQ(edit->text().toStdString(), c.stored);
    EXPECT_EQ(widget.Fields().*c.field, c.stored);

    // Shortened by the user to what fits, the edit takes no more than its limit again.
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, c.typed);
    const std::string typed = edit->text().toStdString();
    EXPECT_EQ(typed.size(), static_cast<std::size_t>(c.limit)) << typed;
    EXPECT_EQ(widget.Fields().*c.field, typed);
  }
}

}  // namespace
}  // namespace tovrel::test
