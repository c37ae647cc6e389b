/*
 * Builds three pages out of the same kind of wrapping text label and fills them through their
 * setters. The strings pass through ToQt on the way to the labels, which belong to their page as
 * Qt children. Only the welcome page rebuilds part of itself: each SetTexts replaces its grid of
 * steps.
 */
#include "gui/SimplePages.h"

#include <QGridLayout>
#include <QVBoxLayout>

#include "gui/GuiText.h"

namespace tovrel::gui {

QLabel* TextLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setWordWrap(true);
  // Keeps characters such as "<" in a message literal, where Qt might otherwise take the text for
  // markup.
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

WelcomeWidget::WelcomeWidget(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  welcome_ = TextLabel(this);
  column->addWidget(welcome_);
  stepsGrid_ = new QGridLayout();
  // The step texts take the spare width, and the numbers only what they need.
  stepsGrid_->setColumnStretch(1, 1);
  column->addLayout(stepsGrid_);
  note_ = TextLabel(this);
  note_->hide();
  column->addSpacing(note_->fontMetrics().height() / 2);
  column->addWidget(note_);
  column->addStretch(1);
}

void WelcomeWidget::SetTexts(const std::string& welcome,
                             const std::vector<std::pair<std::string, std::string>>& steps,
                             const std::string& note) {
  note_->setText(ToQt(note));
  note_->setVisible(!note.empty());
  welcome_->setText(ToQt(welcome));
  // Deleting a label also takes it out of the grid, so the new steps can start again at row 0. The
  // pairs left in steps_ dangle until the clear below.
  for (auto& [number, text] : steps_) {
    delete number;
    delete text;
  }
  steps_.clear();
  int row = 0;
  for (const auto& [number, text] : steps) {
    auto* n = new QLabel(ToQt(number), this);
    n->setAlignment(Qt::AlignRight | Qt::AlignTop);
    auto* t = TextLabel(this);
    t->setText(ToQt(text));
    stepsGrid_->addWidget(n, row, 0);
    stepsGrid_->addWidget(t, row, 1);
    steps_.emplace_back(n, t);
    ++row;
  }
}

AwaitResetWidget::AwaitResetWidget(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  prompt_ = TextLabel(this);
  column->addWidget(prompt_);
  column->addStretch(1);
}

void AwaitResetWidget::SetPromptText(const std::string& text) { prompt_->setText(ToQt(text)); }

FinishedWidget::FinishedWidget(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  // The text takes the rest of the page, so that a summary of several lines is shown whole.
  text_ = TextLabel(this);
  text_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  column->addWidget(text_, 1);
}

void FinishedWidget::SetFinishedText(const std::string& text) { text_->setText(ToQt(text)); }

}  // namespace tovrel::gui
