/*
 * Lays out the controls once and from then on moves values between them and ChooseFileFields:
 * SetFields writes them, Fields reads them back. What the user does goes to page_: clicks on a
 * check box or browse button name their item, while typing and the NVRAM options go through
 * Changed. The page steers the controls through ApplyState, SetFileName and ChooseFile. The
 * handlers hang on clicked, textEdited and idClicked, which setChecked and setText do not emit, so
 * the page can set values without being called back for its own changes.
 */
#include "gui/ChooseFilesWidget.h"

#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>
#include <algorithm>

#include "gui/GuiText.h"

namespace tovrel::gui {
namespace {

constexpr int kNumberDigits = static_cast<int>(CChooseFilePage::kNvramDigits);
constexpr int kSignatureLength = static_cast<int>(CChooseFilePage::kSignatureLength);

// Shows `text` whole: the edit takes `most` characters as typed, and as many as a longer value
// from the settings has, so that it is never cut to fit (Next refuses it instead).
void SetWhole(QLineEdit* edit, const std::string& text, int most) {
  const QString shown = ToQt(text);
  // The limit has to be raised before setText, which cuts the text to the limit in force. With a
  // `most` of 8, say, a value of 11 characters sets the limit to 11, and one of 3 leaves it at 8.
  edit->setMaxLength(std::max(most, static_cast<int>(shown.size())));
  edit->setText(shown);
}

// Once the user has shortened a longer value to fit, the edit takes `most` again.
void Refit(QLineEdit* edit, int most) {
  // setMaxLength cuts a text that is too long, so the limit stays raised until the text fits by
  // the user's own editing.
  if (edit->text().size() <= most) edit->setMaxLength(most);
}

}  // namespace

ChooseFilesWidget::ChooseFilesWidget(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  auto* grid = new QGridLayout();
  grid->setColumnStretch(1, 1);
  zepra_ = MakeItem(ChooseFileItem::kZepra, "Program &ZEPRA", grid, 0);
  auto* modifiedRow = new QHBoxLayout();
  modifiedRow->addWidget(new QLabel(QStringLiteral("Last Modified:"), this));
  lastModified_ = new QLabel(this);
  lastModified_->setTextFormat(Qt::PlainText);
  modifiedRow->addWidget(lastModified_, 1);
  // Row 1 belongs to the ZEPRA item: the date sits under its edit and browse button (columns 1 and
  // 2), so the Boot item starts at row 2.
  grid->addLayout(modifiedRow, 1, 1, 1, 2);
  boot_ = MakeItem(ChooseFileItem::kBoot, "Program &Boot", grid, 2);
  modem_ = MakeItem(ChooseFileItem::kModem, "Program &Modem", grid, 3);
  column->addLayout(grid);

  auto* group = new QGroupBox(QStringLiteral("Erase NVRAM"), this);
  auto* groupColumn = new QVBoxLayout(group);
  auto* optionRow = new QHBoxLayout();
  options_ = new QButtonGroup(this);
  const char* names[] = {"None", "All", "Offset", "Signature"};
  // The option's value is both the index into `names` and the button's id, so the options must run
  // without gaps from 0 in the order of `names`. The id is what lets Fields return checkedId()
  // directly as nvramOption.
  for (int i = kNvramNone; i <= kNvramSignature; ++i) {
    auto* option = new QRadioButton(QString::fromLatin1(names[i]), group);
    options_->addButton(option, i);
    optionRow->addWidget(option);
  }
  optionRow->addStretch(1);
  groupColumn->addLayout(optionRow);

  auto* values = new QHBoxLayout();
  // Digits only; how many, the edit's maximum length says.
  auto digits = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this);
  offsetLabel_ = new QLabel(QStringLiteral("Offset:"), group);
  offset_ = new QLineEdit(group);
  offset_->setMaxLength(kNumberDigits);
  // One validator serves both number edits. An edit does not take ownership of its validator, so
  // the page is its parent.
  offset_->setValidator(digits);
  lengthLabel_ = new QLabel(QStringLiteral("Length:"), group);
  length_ = new QLineEdit(group);
  length_->setMaxLength(kNumberDigits);
  length_->setValidator(digits);
  signatureLabel_ = new QLabel(QStringLiteral("Signature:"), group);
  signature_ = new QLineEdit(group);
  signature_->setMaxLength(kSignatureLength);
  offsetLabel_->setBuddy(offset_);
  lengthLabel_->setBuddy(length_);
  signatureLabel_->setBuddy(signature_);
  for (QWidget* w : std::initializer_list<QWidget*>{offsetLabel_, offset_, lengthLabel_, length_,
                                                    signatureLabel_, signature_})
    values->addWidget(w);
  values->addStretch(1);
  groupColumn->addLayout(values);
  column->addWidget(group);
  column->addStretch(1);

  connect(options_, &QButtonGroup::idClicked, this, [this](int) { Changed(); });
  for (auto [edit, most] : {std::pair{offset_, kNumberDigits}, std::pair{length_, kNumberDigits},
                            std::pair{signature_, kSignatureLength}}) {
    // The init captures copy the edit and its limit into the handler, which runs long after the
    // loop's pair is gone.
    connect(edit, &QLineEdit::textEdited, this, [this, edit = edit, most = most] {
      Refit(edit, most);
      Changed();
    });
  }
}

// Fills columns 0 to 2 of `row` and connects the three controls. The widget owns them as their
// parent; the returned Item only points to them.
ChooseFilesWidget::Item ChooseFilesWidget::MakeItem(ChooseFileItem which, const char* caption,
                                                    QGridLayout* grid, int row) {
  Item item;
  item.check = new QCheckBox(QString::fromLatin1(caption), this);
  item.file = new QLineEdit(this);
  item.browse = new QPushButton(QStringLiteral("..."), this);
  // The button shows nothing but dots, so a screen reader gets its name from the caption: "Program
  // &Boot" becomes "Program Boot: choose a file".
  item.browse->setAccessibleName(QString::fromLatin1(caption).remove(u'&') +
                                 QStringLiteral(": choose a file"));
  grid->addWidget(item.check, row, 0);
  grid->addWidget(item.file, row, 1);
  grid->addWidget(item.browse, row, 2);
  // page_ is read at the click, not captured here, because these handlers are connected before
  // SetPage can be called. Until then a click does nothing.
  connect(item.check, &QCheckBox::clicked, this, [this, which] {
    if (page_) page_->OnCheckBox(which);
  });
  connect(item.file, &QLineEdit::textEdited, this, [this] { Changed(); });
  connect(item.browse, &QPushButton::clicked, this, [this, which] {
    if (page_) page_->OnBrowse(which);
  });
  return item;
}

void ChooseFilesWidget::Changed() {
  if (page_) page_->OnChanged();
}

const ChooseFilesWidget::Item& ChooseFilesWidget::ItemControls(ChooseFileItem item) const {
  switch (item) {
    case ChooseFileItem::kZepra:
      return zepra_;
    case ChooseFileItem::kBoot:
      return boot_;
    case ChooseFileItem::kModem:
      // kModem leaves the switch for the last return, so the function has a result on every path.
      break;
  }
  return modem_;
}

QRadioButton* ChooseFilesWidget::Option(int nvramOption) const {
  // An id without a button, such as -1, gives null.
  return qobject_cast<QRadioButton*>(options_->button(nvramOption));
}

void ChooseFilesWidget::SetFields(const ChooseFileFields& f) {
  zepra_.check->setChecked(f.programZepra);
  zepra_.file->setText(ToQt(f.zepraFileName));
  boot_.check->setChecked(f.programBoot);
  boot_.file->setText(ToQt(f.bootFileName));
  modem_.check->setChecked(f.programModem);
  modem_.file->setText(ToQt(f.modemFileName));
  // A value outside the options selects none.
  options_->setExclusive(false);
  // The checked button of an exclusive group ignores setChecked(false), so the old choice can be
  // cleared only while the group is not exclusive. Exclusivity is back before the new option is
  // checked.
  for (QAbstractButton* b : options_->buttons()) b->setChecked(false);
  options_->setExclusive(true);
  // -1, which Fields returns when no option is selected, finds no button here, so that state
  // survives a round trip through the fields.
  if (QAbstractButton* b = options_->button(f.nvramOption)) b->setChecked(true);
  SetWhole(offset_, f.offset, kNumberDigits);
  SetWhole(length_, f.length, kNumberDigits);
  SetWhole(signature_, f.signature, kSignatureLength);
}

ChooseFileFields ChooseFilesWidget::Fields() const {
  ChooseFileFields f;
  f.programZepra = zepra_.check->isChecked();
  f.zepraFileName = FromQt(zepra_.file->text());
  f.programBoot = boot_.check->isChecked();
  f.bootFileName = FromQt(boot_.file->text());
  f.programModem = modem_.check->isChecked();
  f.modemFileName = FromQt(modem_.file->text());
  f.nvramOption = options_->checkedId();  // -1 when none is selected
  f.offset = FromQt(offset_->text());
  f.length = FromQt(length_->text());
  f.signature = FromQt(signature_->text());
  return f;
}

void ChooseFilesWidget::ApplyState(const ChooseFileState& s) {
  for (auto [item, enabled] : {std::pair{&zepra_, s.zepraEnabled}, std::pair{&boot_, s.bootEnabled},
                               std::pair{&modem_, s.modemEnabled}}) {
    // Only the edit and the browse button follow the flag; the check box is left as it is.
    item->file->setEnabled(enabled);
    item->browse->setEnabled(enabled);
  }
  // No value keeps the text shown so far, whereas an empty string clears it.
  if (s.lastModified) lastModified_->setText(ToQt(*s.lastModified));
  // Offset and length share one flag, each with its label. Hiding an edit does not empty it:
  // Fields still returns its text, and it is there again when the option comes back.
  offsetLabel_->setVisible(s.offsetShown);
  offset_->setVisible(s.offsetShown);
  lengthLabel_->setVisible(s.offsetShown);
  length_->setVisible(s.offsetShown);
  signatureLabel_->setVisible(s.signatureShown);
  signature_->setVisible(s.signatureShown);
}

void ChooseFilesWidget::FocusFileEdit(ChooseFileItem item) {
  ItemControls(item).file->setFocus(Qt::OtherFocusReason);
}

void ChooseFilesWidget::SetFileName(ChooseFileItem item, const std::string& path) {
  ItemControls(item).file->setText(ToQt(path));
}

// Runs a modal dialog titled with the item's caption and opened at the path now in its edit. The
// choice goes back to the caller and the edit is not touched here; SetFileName is what puts a path
// into it. Cancelling gives no value.
std::optional<std::string> ChooseFilesWidget::ChooseFile(ChooseFileItem item,
                                                         const std::string& filter) {
  QFileDialog dialog(this, ItemControls(item).check->text().remove(u'&'),
                     ItemControls(item).file->text(), FileDialogFilter(filter));
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return FromQt(dialog.selectedFiles().front());
}

}  // namespace tovrel::gui
