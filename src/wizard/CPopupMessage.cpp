/*
 * Keeps a notice's state until it closes and stacks its controls from top to bottom.
 */
#include "wizard/CPopupMessage.h"

#include <utility>

namespace tovrel {

CPopupMessage::CPopupMessage(std::string title, std::string text, std::string checkBoxText,
                             std::function<void()> onClosed)
    : title_(std::move(title)),
      text_(std::move(text)),
      checkBoxText_(std::move(checkBoxText)),
      onClosed_(std::move(onClosed)) {}

void CPopupMessage::OnOk(bool checkBoxChecked) {
  if (closed_) return;
  // Stored before Close, so that the closing callback can already read it.
  checked_ = HasCheckBox() && checkBoxChecked;
  Close();
}

void CPopupMessage::Close() {
  if (closed_) return;
  closed_ = true;
  if (onClosed_) {
    // Moved to a local first, since the owner may destroy this notice in the callback; nothing
    // here touches a member afterwards.
    auto onClosed = std::move(onClosed_);
    onClosed_ = nullptr;
    onClosed();
  }
}

CPopupMessage::Layout CPopupMessage::Arrange(const Metrics& m) const {
  Layout l;
  const int textBottom = m.textTop + m.textHeight;
  // An icon taller than the text starts above it.
  l.iconTop = m.textTop + (m.textHeight - m.iconHeight) / 2;
  int last = textBottom;
  if (HasCheckBox()) {
    l.checkBoxTop = textBottom + kGap;
    last = l.checkBoxTop + m.checkBoxHeight;
  }
  l.okTop = last + kGap;
  l.height = l.okTop + m.okHeight + m.bottomMargin;
  return l;
}

}  // namespace tovrel
