#pragma once
// The Configuration page: the interface list and the fields that the chosen interface needs,
// shown as the page logic's visibility says (whatever records it offers), the modems found on
// the local network as the search reports them, and the Advanced SMS settings dialog.

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QWidget>

#include "wizard/CComPortPage.h"

namespace tovrel::gui {

class ConfigurationWidget final : public QWidget, public ComPortView {
  Q_OBJECT

 public:
  explicit ConfigurationWidget(QWidget* parent = nullptr);
  // The page that hears of the user's choices; set once the sheet has made it.
  void SetPage(CComPortPage* page) { page_ = page; }

  void SetInterfaces(const std::vector<std::string>& names, int selected) override;
  void SetRecentAddresses(const std::vector<std::string>& entries,
                          const std::string& text) override;
  void SetRecentNumbers(const std::vector<std::string>& entries, const std::string& text) override;
  void SetComPorts(const std::vector<std::string>& ports, int selected) override;
  void SetCarriers(const std::vector<std::string>& names, int selected) override;
  void SetRates(const std::vector<std::string>& rates, int selected) override;
  void SetPassword(const std::string& password) override;
  void ApplyVisibility(const ComPortVisibility& visibility) override;
  void ClearModemList() override;
  void AddModemLine(const std::string& line) override;
  ComPortFields Fields() const override;
  bool RunAdvSMSSettings(CAdvSMSSettings& dialog) override;
  void ShowDialling(const std::string& text) override;

  // --- Inspection ---
  QListWidget* Interfaces() const { return interfaces_; }
  QComboBox* Addresses() const { return addresses_; }
  QComboBox* Modems() const { return modems_; }
  QComboBox* Numbers() const { return numbers_; }
  QComboBox* Ports() const { return ports_; }
  QComboBox* Carriers() const { return carriers_; }
  QComboBox* Rates() const { return rates_; }
  QLineEdit* Password() const { return password_; }
  QPushButton* Advanced() const { return advanced_; }
  QLabel* FirstLabel() const { return firstLabel_; }
  QLabel* SecondLabel() const { return secondLabel_; }
  QLabel* Dialling() const { return dialling_; }

 private:
  static void Fill(QComboBox* box, const std::vector<std::string>& entries, int selected);

  CComPortPage* page_ = nullptr;
  QListWidget* interfaces_;
  QLabel* firstLabel_;
  QComboBox* addresses_;
  QComboBox* modems_;
  QComboBox* numbers_;
  QComboBox* ports_;
  QLabel* secondLabel_;
  QComboBox* carriers_;
  QComboBox* rates_;
  QLabel* passwordLabel_;
  QLineEdit* password_;
  QPushButton* advanced_;
  // What the page is doing while the wizard waits for it (the PPP dial); hidden when empty.
  QLabel* dialling_;
};

}  // namespace tovrel::gui
