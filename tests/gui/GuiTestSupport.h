#pragma once
// The Qt front-end in the test's own process on the offscreen platform, started as `tovrel`
// starts (CTovrelApp with the world's program INI and common settings), against simulated
// modems that E2eWorld runs; modal dialogs answered as they open; pictures of what is shown.

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "app/CTovrelApp.h"
#include "gui/TovrelGui.h"
#include "settings/CommonINISettings.h"

namespace tovrel::test {

// Saves pictures into the folder named by TOVREL_SCREENSHOT_DIR (nothing when it is unset),
// as PREFIX-NN-NAME.png, numbered in the order they are taken.
class Screenshots {
 public:
  explicit Screenshots(std::string prefix) : prefix_(std::move(prefix)) {}
  void Take(QWidget* widget, const std::string& name);

 private:
  std::string prefix_;
  int taken_ = 0;
};

// Answers modal dialogs in the order they open: each step gets the dialog (the application's
// active modal widget) and closes it. Steps run from a timer, so from inside the dialog's own
// event loop.
class ModalAnswers {
 public:
  using Step = std::function<void(QWidget* modal)>;
  ModalAnswers();
  void Then(Step step) { steps_.push_back(std::move(step)); }
  bool Done() const { return steps_.empty(); }
  // Dialogs that opened when no step was left.
  const std::vector<std::string>& Unexpected() const { return unexpected_; }

 private:
  void Poll();
  QTimer timer_;
  std::deque<Step> steps_;
  QPointer<QWidget> last_;
  std::vector<std::string> unexpected_;
};

// The world of one test: its folder and settings files, its modem, and the front-end once
// Launch has started it.
class GuiWorld {
 public:
  GuiWorld();
  ~GuiWorld();

  E2eWorld& e2e() { return e2e_; }
  // Appends lines to the common settings file (written before Launch).
  void AddCommon(const std::string& text);
  // Starts the front-end as `tovrel ARGUMENTS` would.
  void Launch(const std::vector<std::string>& arguments = {});
  // Writes the settings back as the program does when its window has closed.
  void Finish();

  gui::TovrelGui& Gui() { return *gui_; }
  gui::WizardWindow& Window() { return gui_->Window(); }
  // The pages shown so far, in order.
  const std::vector<WizardPage>& PagesShown() const { return shown_; }
  // Every title the window has had since Launch, in order.
  const std::vector<std::string>& Titles() const { return titles_; }

  // Waits (processing events) until `page` is shown; false after `timeoutMs`.
  bool WaitForPage(WizardPage page, int timeoutMs = 60000);
  // Clicks one of the wizard's buttons.
  void Click(WizardButton button);
  // Clicks the interface named `name` in the Configuration page's list.
  void ChooseInterface(const std::string& name);
  // Replaces the text of an editable field with `text`, typed.
  static void Type(QWidget* field, const std::string& text);

  // Starts `tovrel-modem-sim ARGS --dump DUMP --ready-file FILE` and returns the lines of its
  // ready file once it has written `readyLines` of them (empty when it did not get ready).
  // The wizard reaches a modem on port 17336 only, so each test's modem listens there on a
  // loopback address of its own (OwnAddress).
  std::vector<std::string> StartModem(std::vector<std::string> args, int readyLines = 1);
  // Stops that modem (SIGTERM); its exit status.
  std::optional<int> StopModem();
  std::string ModemLog() const;

 private:
  E2eWorld e2e_;
  std::unique_ptr<CommonINISettings> common_;
  std::unique_ptr<CTovrelApp> app_;
  std::unique_ptr<gui::TovrelGui> gui_;
  std::vector<WizardPage> shown_;
  std::vector<std::string> titles_;
  std::unique_ptr<platform::Process> modem_;
};

// A loopback address of the test's own, 127.X.Y.Z, so that its modem's port 17336 meets no other
// test's.
std::string OwnAddress();

// Clicks `button` of a message box or dialog.
void ClickButton(QAbstractButton* button);
// The button of `modal` whose text, "&" removed, is `text`; null when there is none.
QAbstractButton* FindButton(QWidget* modal, const QString& text);

}  // namespace tovrel::test
