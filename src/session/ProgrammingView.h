#pragma once
// The controls of the Programming page, as the page logic sees them. Every call comes on the
// user-interface thread: the update's worker posts its changes instead of calling the view.

#include <cstdint>
#include <string>

namespace tovrel {

class ProgrammingView {
 public:
  virtual ~ProgrammingView() = default;

  // The progress bar runs from 0 to `maximum` bytes.
  virtual void SetProgressRange(std::uint32_t maximum) = 0;
  virtual void SetProgressPosition(std::uint32_t position) = 0;
  // The phase text under the progress bar; may hold "\r\n".
  virtual void SetStatusText(const std::string& text) = 0;
  // The activity animation: play from its first frame in an endless loop, or stop.
  virtual void PlayAnimation() = 0;
  virtual void StopAnimation() = 0;

  // Opens the modeless notice window with an OK button over the page. When the user closes
  // it, the front-end calls CProgrammingPage::OnNoticeClosed. At most one is open at a time.
  virtual void OpenNotice(const std::string& title, const std::string& text) = 0;
  // Closes the notice window that OpenNotice opened; OnNoticeClosed is not expected then.
  virtual void CloseNotice() = 0;
};

}  // namespace tovrel
