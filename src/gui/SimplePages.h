#pragma once
// The pages with texts only: Welcome, Waiting for Modem Reset and Finished.

#include <QGridLayout>
#include <QLabel>
#include <QWidget>

#include "session/CAwaitResetPage.h"
#include "session/CFinishedPage.h"
#include "wizard/CWelcomePage.h"

namespace tovrel::gui {

class WelcomeWidget final : public QWidget, public WelcomeView {
  Q_OBJECT

 public:
  explicit WelcomeWidget(QWidget* parent = nullptr);
  void SetTexts(const std::string& welcome,
                const std::vector<std::pair<std::string, std::string>>& steps,
                const std::string& note) override;
  QString NoteText() const { return note_->text(); }
  bool NoteVisible() const { return !note_->isHidden(); }

 private:
  QLabel* welcome_;
  QLabel* note_;  // hidden while there is no note
  std::vector<std::pair<QLabel*, QLabel*>> steps_;
  QGridLayout* stepsGrid_;
};

class AwaitResetWidget final : public QWidget, public AwaitResetView {
  Q_OBJECT

 public:
  explicit AwaitResetWidget(QWidget* parent = nullptr);
  void SetPromptText(const std::string& text) override;
  QString PromptText() const { return prompt_->text(); }

 private:
  QLabel* prompt_;
};

class FinishedWidget final : public QWidget, public FinishedView {
  Q_OBJECT

 public:
  explicit FinishedWidget(QWidget* parent = nullptr);
  void SetFinishedText(const std::string& text) override;
  QString FinishedText() const { return text_->text(); }

 private:
  QLabel* text_;
};

// A label that wraps its text, which the mouse can select (it takes no keyboard focus).
QLabel* TextLabel(QWidget* parent);

}  // namespace tovrel::gui
