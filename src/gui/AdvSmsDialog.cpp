/*
 * Copies the settings' current values into input widgets once, at construction, and reads them
 * back only when they are asked for. Edits stay in the widgets until OK, when accept() gathers
 * them through Values() and hands them to the settings. The string that comes back decides whether
 * the dialog closes.
 */
#include "gui/AdvSmsDialog.h"

#include <QFormLayout>
#include <QLabel>
#include <QMessageBox>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "gui/GuiText.h"
#include "gui/SimplePages.h"

namespace tovrel::gui {

AdvSmsDialog::AdvSmsDialog(CAdvSMSSettings& settings, QWidget* parent)
    : QDialog(parent), settings_(settings) {
  setWindowTitle(QString::fromLatin1(CAdvSMSSettings::kCaption));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  const CAdvSMSSettings::Values& v = settings.GetValues();

  auto* column = new QVBoxLayout(this);
  QLabel* explanation = TextLabel(this);
  explanation->setText(QString::fromLatin1(CAdvSMSSettings::kExplanation));
  column->addWidget(explanation);
  auto* form = new QFormLayout();
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  setMinimumWidth(fontMetrics().averageCharWidth() * 72);
  // Making the field the label's buddy lets a mnemonic in the label text move the focus to it.
  auto row = [&](const char* label, QWidget* field) {
    auto* l = new QLabel(QString::fromLatin1(label), this);
    l->setBuddy(field);
    form->addRow(l, field);
  };
  transport_ = new QComboBox(this);
  // Values() reports the position in this list and not the item data, so the order of Transports()
  // has to match the meaning of transportIndex.
  for (const auto& [name, value] : CAdvSMSSettings::Transports())
    transport_->addItem(ToQt(name), value);
  // Must follow the filling loop, because an index set on an empty combo box is dropped.
  transport_->setCurrentIndex(v.transportIndex);
  row(CAdvSMSSettings::kTransportLabel, transport_);
  timeout_ = new QLineEdit(ToQt(v.timeout), this);
  // Accepts at most nine digits, so the largest entry, 999999999, still fits a 32-bit int. An
  // empty field passes too and is left for OnOk to judge.
  timeout_->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,9}")), this));
  row(CAdvSMSSettings::kTimeoutLabel, timeout_);
  QLabel* transportText = TextLabel(this);
  transportText->setText(QString::fromLatin1(CAdvSMSSettings::kTransportExplanation));
  form->addRow(transportText);
  server_ = new QLineEdit(ToQt(v.smtpServer), this);
  row(CAdvSMSSettings::kServerLabel, server_);
  from_ = new QLineEdit(ToQt(v.smtpFrom), this);
  row(CAdvSMSSettings::kFromLabel, from_);
  host_ = new QLineEdit(ToQt(v.hostAddress), this);
  row(CAdvSMSSettings::kHostLabel, host_);
  username_ = new QLineEdit(ToQt(v.smtpUsername), this);
  row(CAdvSMSSettings::kUsernameLabel, username_);
  password_ = new QLineEdit(ToQt(v.smtpPassword), this);
  password_->setEchoMode(QLineEdit::Password);
  row(CAdvSMSSettings::kPasswordLabel, password_);
  column->addLayout(form);
  buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons_, &QDialogButtonBox::accepted, this, &AdvSmsDialog::accept);
  connect(buttons_, &QDialogButtonBox::rejected, this, &AdvSmsDialog::reject);
  column->addWidget(buttons_);
}

// Texts are returned as typed, without trimming.
CAdvSMSSettings::Values AdvSmsDialog::Values() const {
  CAdvSMSSettings::Values v;
  v.transportIndex = transport_->currentIndex();
  v.timeout = FromQt(timeout_->text());
  v.smtpServer = FromQt(server_->text());
  v.smtpFrom = FromQt(from_->text());
  v.hostAddress = FromQt(host_->text());
  v.smtpUsername = FromQt(username_->text());
  v.smtpPassword = FromQt(password_->text());
  return v;
}

void AdvSmsDialog::accept() {
  // An empty string means the values were accepted. Otherwise the return below skips
  // QDialog::accept(), which is what keeps the dialog open with the user's entries intact.
  const std::string problem = settings_.OnOk(Values());
  if (!problem.empty()) {
    QMessageBox::warning(this, windowTitle(), ToQt(problem));
    // The focus goes to the timeout whatever the message was, with its text selected so that
    // typing replaces it.
    timeout_->setFocus(Qt::OtherFocusReason);
    timeout_->selectAll();
    return;
  }
  QDialog::accept();
}

}  // namespace tovrel::gui
