#pragma once
// The "Advanced SMS Settings..." dialog on widgets: shows a CAdvSMSSettings' values and hands
// what the user left to its OnOk; a value that OnOk refuses is reported and the dialog stays.

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLineEdit>

#include "wizard/CAdvSMSSettings.h"

namespace tovrel::gui {

class AdvSmsDialog final : public QDialog {
  Q_OBJECT

 public:
  // `settings` must outlive the dialog.
  AdvSmsDialog(CAdvSMSSettings& settings, QWidget* parent);

  CAdvSMSSettings::Values Values() const;

  // --- Inspection ---
  QComboBox* Transport() const { return transport_; }
  QLineEdit* Timeout() const { return timeout_; }
  QLineEdit* Server() const { return server_; }
  QLineEdit* From() const { return from_; }
  QLineEdit* Host() const { return host_; }
  QLineEdit* Username() const { return username_; }
  QLineEdit* SmtpPassword() const { return password_; }
  QDialogButtonBox* Buttons() const { return buttons_; }

 public slots:
  void accept() override;

 private:
  CAdvSMSSettings& settings_;
  QComboBox* transport_;
  QLineEdit* timeout_;
  QLineEdit* server_;
  QLineEdit* from_;
  QLineEdit* host_;
  QLineEdit* username_;
  QLineEdit* password_;
  QDialogButtonBox* buttons_;
};

}  // namespace tovrel::gui
