#pragma once
// The Choose files page: the three images with their files, the ZEPRA file's last change, and
// the NVRAM erase option with its values. The user's changes go to the page logic, which
// answers with the state of the controls.

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QWidget>

#include "wizard/CChooseFilePage.h"

namespace tovrel::gui {

class ChooseFilesWidget final : public QWidget, public ChooseFileView {
  Q_OBJECT

 public:
  explicit ChooseFilesWidget(QWidget* parent = nullptr);
  // The page that hears of the user's changes; set before the page is shown.
  void SetPage(CChooseFilePage* page) { page_ = page; }

  void SetFields(const ChooseFileFields& fields) override;
  ChooseFileFields Fields() const override;
  void ApplyState(const ChooseFileState& state) override;
  void FocusFileEdit(ChooseFileItem item) override;
  void SetFileName(ChooseFileItem item, const std::string& path) override;
  std::optional<std::string> ChooseFile(ChooseFileItem item, const std::string& filter) override;

  // --- Inspection ---
  struct Item {
    QCheckBox* check;
    QLineEdit* file;
    QPushButton* browse;
  };
  const Item& ItemControls(ChooseFileItem item) const;
  QRadioButton* Option(int nvramOption) const;
  QLineEdit* OffsetEdit() const { return offset_; }
  QLineEdit* LengthEdit() const { return length_; }
  QLineEdit* SignatureEdit() const { return signature_; }
  QString LastModified() const { return lastModified_->text(); }

 private:
  Item MakeItem(ChooseFileItem which, const char* caption, QGridLayout* grid, int row);
  void Changed();

  CChooseFilePage* page_ = nullptr;
  Item zepra_{}, boot_{}, modem_{};
  QLabel* lastModified_;
  QButtonGroup* options_;
  QLabel* offsetLabel_;
  QLineEdit* offset_;
  QLabel* lengthLabel_;
  QLineEdit* length_;
  QLabel* signatureLabel_;
  QLineEdit* signature_;
};

}  // namespace tovrel::gui
