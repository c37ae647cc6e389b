#pragma once
// The modeless notice window's logic: a title, a text with an exclamation icon beside it, an
// optional check box and an OK button. OK reads the check box and closes the notice, which
// then tells its owner (once), so that the owner forgets it. The front-end draws it where
// Arrange puts its controls. User-interface thread only.

#include <functional>
#include <string>

namespace tovrel {

class CPopupMessage {
 public:
  // Space between the text, the check box and the OK button, in dialog units.
  static constexpr int kGap = 15;

  // `onClosed` runs once, when the notice closes. An empty `checkBoxText` hides the check box.
  CPopupMessage(std::string title, std::string text, std::string checkBoxText = {},
                std::function<void()> onClosed = {});

  const std::string& Title() const { return title_; }
  const std::string& Text() const { return text_; }
  bool HasCheckBox() const { return !checkBoxText_.empty(); }
  const std::string& CheckBoxText() const { return checkBoxText_; }
  // The check box as it was when OK was pressed.
  bool Checked() const { return checked_; }
  bool IsClosed() const { return closed_; }

  // OK, with the check box's state at that moment: closes the notice.
  void OnOk(bool checkBoxChecked);
  // Closed in another way (the window's close box, or its owner closing it).
  void Close();

  // Where the controls go, in dialog units from the window's top; heights as the front-end
  // measured them.
  struct Metrics {
    int textTop = 0;
    int textHeight = 0;  // the text's height word-wrapped to its width
    int checkBoxHeight = 0;
    int okHeight = 0;
    int iconHeight = 0;
    int bottomMargin = 0;  // below the OK button
  };
  struct Layout {
    int iconTop = 0;      // the icon, centred vertically on the text
    int checkBoxTop = 0;  // only when there is a check box
    int okTop = 0;
    int height = 0;  // the window's client height
  };
  Layout Arrange(const Metrics& m) const;

 private:
  std::string title_;
  std::string text_;
  std::string checkBoxText_;
  std::function<void()> onClosed_;
  bool checked_ = false;
  bool closed_ = false;
};

}  // namespace tovrel
