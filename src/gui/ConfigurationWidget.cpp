/*
 * Shows the fields of the chosen interface from one fixed set of controls: four combo boxes share
 * the first row and two the second, and ApplyVisibility shows those whose bits are set. The page
 * hears of two things, a change of interface and a click on Advanced; it gets the other values by
 * calling Fields. The Set functions load the lists with signals blocked where a change could pass
 * for the user's choice. ShowDialling locks the controls while the page waits.
 */
#include "gui/ConfigurationWidget.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <initializer_list>

#include "gui/AdvSmsDialog.h"
#include "gui/GuiText.h"

namespace tovrel::gui {

ConfigurationWidget::ConfigurationWidget(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  auto* instruction = new QLabel(MnemonicHtml(CComPortPage::kInstruction), this);
  instruction->setTextFormat(Qt::RichText);
  instruction->setWordWrap(true);
  column->addWidget(instruction);

  auto* row = new QHBoxLayout();
  auto* group = new QGroupBox(QString::fromLatin1(CComPortPage::kInterfaceGroup), this);
  auto* groupColumn = new QVBoxLayout(group);
  interfaces_ = new QListWidget(group);
  interfaces_->setSelectionMode(QAbstractItemView::SingleSelection);
  interfaces_->setAccessibleName(QString::fromLatin1(CComPortPage::kInterfaceGroup));
  interfaces_->setMaximumWidth(interfaces_->fontMetrics().averageCharWidth() * 16);
  groupColumn->addWidget(interfaces_);
  row->addWidget(group);

  auto* grid = new QGridLayout();
  firstLabel_ = new QLabel(this);
  addresses_ = new QComboBox(this);
  addresses_->setEditable(true);
  modems_ = new QComboBox(this);
  numbers_ = new QComboBox(this);
  numbers_->setEditable(true);
  ports_ = new QComboBox(this);
  auto* firstFields = new QHBoxLayout();
  // The four boxes lie side by side in one grid cell. A hidden widget takes no room in a layout,
  // so the box that is shown gets the whole width.
  for (QComboBox* box : {addresses_, modems_, numbers_, ports_}) {
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // The width follows this length and not the entries, so a long line arriving from the search
    // does not widen the page.
    box->setMinimumContentsLength(24);
    firstFields->addWidget(box);
  }
  grid->addWidget(firstLabel_, 0, 0);
  grid->addLayout(firstFields, 0, 1);
  secondLabel_ = new QLabel(this);
  carriers_ = new QComboBox(this);
  rates_ = new QComboBox(this);
  auto* secondFields = new QHBoxLayout();
  secondFields->addWidget(carriers_);
  secondFields->addWidget(rates_);
  grid->addWidget(secondLabel_, 1, 0);
  grid->addLayout(secondFields, 1, 1);
  passwordLabel_ = new QLabel(QString::fromLatin1(CComPortPage::kPasswordLabelText), this);
  password_ = new QLineEdit(this);
  password_->setEchoMode(QLineEdit::Password);
  passwordLabel_->setBuddy(password_);
  grid->addWidget(passwordLabel_, 2, 0);
  grid->addWidget(password_, 2, 1);
  advanced_ = new QPushButton(QString::fromLatin1(CComPortPage::kAdvancedText), this);
  grid->addWidget(advanced_, 3, 1, Qt::AlignLeft);
  // The empty row 4 takes the spare height and keeps the fields together at the top.
  grid->setRowStretch(4, 1);
  grid->setColumnStretch(1, 1);
  row->addLayout(grid, 1);
  column->addLayout(row, 1);
  dialling_ = new QLabel(this);
  dialling_->setWordWrap(true);
  dialling_->hide();
  column->addWidget(dialling_);

  // currentRowChanged also fires for changes made by the program, which is why SetInterfaces
  // blocks it. An index of -1 means that no row is current and is not passed on.
  connect(interfaces_, &QListWidget::currentRowChanged, this, [this](int index) {
    if (page_ && index >= 0) page_->OnInterfaceSelected(index);
  });
  connect(advanced_, &QPushButton::clicked, this, [this] {
    if (page_) page_->OnAdvanced();
  });
}

void ConfigurationWidget::Fill(QComboBox* box, const std::vector<std::string>& entries,
                               int selected) {
  const QSignalBlocker block(box);
  box->clear();
  for (const std::string& e : entries) box->addItem(ToQt(e));
  // This comes after the entries because adding the first one to an empty box can make it current.
  // A `selected` of -1 takes that back and leaves nothing selected.
  box->setCurrentIndex(selected);
}

void ConfigurationWidget::SetInterfaces(const std::vector<std::string>& names, int selected) {
  // With the signals blocked, the page gets no OnInterfaceSelected for `selected`; it has to bring
  // the fields into line itself.
  const QSignalBlocker block(interfaces_);
  interfaces_->clear();
  for (const std::string& name : names) interfaces_->addItem(ToQt(name));
  interfaces_->setCurrentRow(selected);
}

void ConfigurationWidget::SetRecentAddresses(const std::vector<std::string>& entries,
                                             const std::string& text) {
  Fill(addresses_, entries, -1);
  // Fill empties the edit line, so the text goes in afterwards. It need not be one of the entries.
  addresses_->setEditText(ToQt(text));
}

void ConfigurationWidget::SetRecentNumbers(const std::vector<std::string>& entries,
                                           const std::string& text) {
  Fill(numbers_, entries, -1);
  numbers_->setEditText(ToQt(text));
}

void ConfigurationWidget::SetComPorts(const std::vector<std::string>& ports, int selected) {
  Fill(ports_, ports, selected);
}

void ConfigurationWidget::SetCarriers(const std::vector<std::string>& names, int selected) {
  Fill(carriers_, names, selected);
}

void ConfigurationWidget::SetRates(const std::vector<std::string>& rates, int selected) {
  Fill(rates_, rates, selected);
}

void ConfigurationWidget::SetPassword(const std::string& password) {
  password_->setText(ToQt(password));
}

// Each bit of `shown` governs one control: kAddressList | kPasswordLabel | kPasswordEdit shows the
// address box and the password with its label, and hides the other seven controls in the table.
// firstLabel_ has no bit; only its text changes.
void ConfigurationWidget::ApplyVisibility(const ComPortVisibility& v) {
  firstLabel_->setText(ToQt(v.firstLabel));
  secondLabel_->setText(ToQt(v.secondLabel));
  const std::pair<QWidget*, unsigned> controls[] = {
      {addresses_, kAddressList},   {modems_, kModemList},
      {numbers_, kNumberList},      {ports_, kPortList},
      {secondLabel_, kSecondLabel}, {carriers_, kCarrierList},
      {rates_, kRateList},          {passwordLabel_, kPasswordLabel},
      {password_, kPasswordEdit},   {advanced_, kAdvanced}};
  for (const auto& [widget, bit] : controls) widget->setVisible((v.shown & bit) != 0);
  // The label names the one field beside it.
  for (QComboBox* box : {addresses_, modems_, numbers_, ports_}) {
    // isVisible() would be false for each box while the page itself is not on screen.
    // isVisibleTo(this) asks whether the box would show along with the page, so the buddy is right
    // before the first display too.
    if (box->isVisibleTo(this)) firstLabel_->setBuddy(box);
  }
  for (QComboBox* box : {carriers_, rates_}) {
    if (box->isVisibleTo(this)) secondLabel_->setBuddy(box);
  }
}

void ConfigurationWidget::ClearModemList() {
  modems_->clear();
  modems_->setEnabled(false);
}

// Touches widgets, so it must run on the user-interface thread, although the search finds its
// modems on a thread of its own.
void ConfigurationWidget::AddModemLine(const std::string& line) {
  modems_->setEnabled(true);
  modems_->addItem(ToQt(line));
  // Only a list without a selection takes the first line, so modems that answer later do not move
  // the user's choice.
  if (modems_->currentIndex() < 0) modems_->setCurrentIndex(0);
}

// Reads hidden controls as well, so the caller must pick the values that suit the interface.
// Without a selection interfaceIndex and rateIndex are -1.
ComPortFields ConfigurationWidget::Fields() const {
  ComPortFields f;
  f.interfaceIndex = interfaces_->currentRow();
  f.address = FromQt(addresses_->currentText());
  f.modemLine = FromQt(modems_->currentText());
  f.number = FromQt(numbers_->currentText());
  f.carrier = FromQt(carriers_->currentText());
  f.port = FromQt(ports_->currentText());
  f.password = FromQt(password_->text());
  f.rateIndex = rates_->currentIndex();
  return f;
}

bool ConfigurationWidget::RunAdvSMSSettings(CAdvSMSSettings& settings) {
  AdvSmsDialog dialog(settings, this);
  return dialog.exec() == QDialog::Accepted;
}

void ConfigurationWidget::ShowDialling(const std::string& text) {
  // An empty text means the wait is over: the label goes and the controls are enabled again.
  const bool dialling = !text.empty();
  dialling_->setText(QString::fromStdString(text));
  dialling_->setVisible(dialling);
  for (QWidget* control :
       std::initializer_list<QWidget*>{interfaces_, addresses_, modems_, numbers_, ports_,
                                       carriers_, rates_, password_, advanced_})
    control->setEnabled(!dialling);
}

}  // namespace tovrel::gui
