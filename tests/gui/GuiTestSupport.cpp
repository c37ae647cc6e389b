/*
 * Runs the wizard in the test process and works it with synthetic mouse and key events, against a
 * simulated modem in a process of its own. Launch builds the settings, the application and then
 * the window, each using the one before, so teardown goes in reverse. While a modal dialog's own
 * event loop holds up the test body, a polling timer answers it from a queue of steps prepared
 * beforehand. Helpers that use ASSERT only return early from themselves: the calling test goes on
 * unless it checks for failure.
 */
#include "GuiTestSupport.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QLineEdit>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/Environment.h"

namespace tovrel::test {

// Does nothing unless the environment variable names a folder. The counter moves only for pictures
// attempted, and is padded to two digits so that names sort in order: the third is "-03-", the
// tenth "-10-".
void Screenshots::Take(QWidget* widget, const std::string& name) {
  auto dir = platform::GetEnvironmentVariable("TOVREL_SCREENSHOT_DIR");
  if (!dir || dir->empty() || !widget) return;
  QDir().mkpath(QString::fromStdString(*dir));
  ++taken_;
  const std::string number = (taken_ < 10 ? "0" : "") + std::to_string(taken_);
  const std::string file = *dir + "/" + prefix_ + "-" + number + "-" + name + ".png";
  EXPECT_TRUE(widget->grab().save(QString::fromStdString(file))) << file;
}

ModalAnswers::ModalAnswers() {
  timer_.setInterval(20);
  QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
  timer_.start();
}

void ModalAnswers::Poll() {
  QWidget* modal = QApplication::activeModalWidget();
  // Each dialog uses up one step, however many polls find it still open.
  if (!modal || modal == last_ || !modal->isVisible()) return;
  last_ = modal;
  if (steps_.empty()) {
    // With no step left, the dialog is noted and closed, since its event loop would otherwise
    // block the test.
    unexpected_.push_back(modal->windowTitle().toStdString() + ": " +
                          modal->metaObject()->className());
    modal->close();
    return;
  }
  // Run from a timer of its own: a step may open the next dialog, whose event loop must still
  // see this poll (a timer does not fire again while its own handler runs).
  auto step = std::make_shared<Step>(std::move(steps_.front()));
  // Removed before it runs, so that a dialog opened by the step meets the following one.
  steps_.pop_front();
  // Becomes null if the dialog is destroyed before the step gets its turn.
  QPointer<QWidget> target = modal;
  QTimer::singleShot(0, [step, target] {
    if (target) (*step)(target);
  });
}

void ClickButton(QAbstractButton* button) {
  ASSERT_NE(button, nullptr);
  QTest::mouseClick(button, Qt::LeftButton);
}

// Access key marks are ignored, so "Yes" finds "&Yes"; hidden buttons are passed over.
QAbstractButton* FindButton(QWidget* modal, const QString& text) {
  for (QAbstractButton* b : modal->findChildren<QAbstractButton*>()) {
    if (b->isVisible() && QString(b->text()).remove(u'&') == text) return b;
  }
  return nullptr;
}

GuiWorld::GuiWorld() { std::filesystem::create_directories(e2e_.dir().File("keys")); }

GuiWorld::~GuiWorld() {
  // The front-end first (its pages stop their workers), then the modems.
  gui_.reset();
  app_.reset();
  common_.reset();
  StopModem();
}

void GuiWorld::AddCommon(const std::string& text) {
  std::ofstream out(e2e_.CommonIniPath(), std::ios::app);
  out << text;
}

void GuiWorld::Launch(const std::vector<std::string>& arguments) {
  common_ = std::make_unique<CommonINISettings>(e2e_.CommonIniPath(), e2e_.dir().File("keys"));
  AppOptions options;
  options.iniPath = e2e_.IniPath();
  options.arguments = arguments;
  app_ = std::make_unique<CTovrelApp>(options, common_.get());
  app_->Start();
  gui::GuiOptions gui;
  gui.common = common_.get();
  gui_ = std::make_unique<gui::TovrelGui>(app_->Settings(), gui);
  // Connected before Start, so that the first page and title are recorded too.
  QObject::connect(&gui_->Window(), &gui::WizardWindow::PageShown,
                   [this](WizardPage page) { shown_.push_back(page); });
  QObject::connect(&gui_->Window(), &QWidget::windowTitleChanged,
                   [this](const QString& title) { titles_.push_back(title.toStdString()); });
  gui_->Start();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&gui_->Window()));
  gui_->Window().activateWindow();
  // Access keys work in the active window only.
  EXPECT_TRUE(QTest::qWaitForWindowActive(&gui_->Window()));
}

// The window goes before the application finishes; Window() must not be used afterwards.
void GuiWorld::Finish() {
  gui_.reset();
  app_->Finish();
}

bool GuiWorld::WaitForPage(WizardPage page, int timeoutMs) {
  return QTest::qWaitFor([&] { return Window().Page() == page; }, timeoutMs);
}

void GuiWorld::Click(WizardButton button) {
  QPushButton* b = Window().Button(button);
  ASSERT_TRUE(b->isVisible() && b->isEnabled()) << b->text().toStdString();
  QTest::mouseClick(b, Qt::LeftButton);
}

void GuiWorld::ChooseInterface(const std::string& name) {
  QListWidget* list = Gui().Configuration().Interfaces();
  auto items = list->findItems(QString::fromStdString(name), Qt::MatchExactly);
  ASSERT_EQ(items.size(), 1) << name;
  // Item rectangles are in viewport coordinates, so the click goes to the viewport, not the list.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                    list->visualItemRect(items.front()).center());
  ASSERT_EQ(list->currentItem(), items.front());
}

// Accepts a line edit or a widget containing one. Typing key by key keeps the edit's length limit
// and validator in force, which setText would not.
void GuiWorld::Type(QWidget* field, const std::string& text) {
  QLineEdit* edit = qobject_cast<QLineEdit*>(field);
  if (!edit) edit = field->findChild<QLineEdit*>();
  ASSERT_NE(edit, nullptr);
  edit->setFocus();
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Delete);
  QTest::keyClicks(edit, QString::fromStdString(text));
}

std::vector<std::string> GuiWorld::StartModem(std::vector<std::string> args, int readyLines) {
  const std::string ready = e2e_.dir().File("own-modem.ready");
  // A file left by an earlier modem would otherwise pass for this one's.
  std::filesystem::remove(ready);
  args.insert(args.begin(), SimPath());
  args.insert(args.end(), {"--dump", e2e_.DumpDir(), "--ready-file", ready});
  platform::ProcessOptions options;
  options.argv = args;
  options.stderrPath = e2e_.dir().File("own-modem.log");
  options.env = e2e_.Env();
  auto started = platform::StartProcess(options);
  if (!started.ok()) {
    ADD_FAILURE() << started.message();
    return {};
  }
  modem_ = std::move(started.value());
  std::string text;
  if (!WaitUntil([&] {
        text = ReadFileText(ready);
        // Counting line ends keeps a half-written last line from being taken as ready. The count
        // must match exactly: extra lines end in a timeout.
        return std::count(text.begin(), text.end(), '\n') == readyLines;
      })) {
    ADD_FAILURE() << "the modem did not get ready:\n" << ModemLog();
    return {};
  }
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  return lines;
}

// Returns nullopt both when no modem was started and when it did not end within the wait.
std::optional<int> GuiWorld::StopModem() {
  if (!modem_) return std::nullopt;
  modem_->Signal(platform::ProcessSignal::kTerminate);
  auto status = modem_->Wait(5000);
  modem_.reset();
  return status;
}

std::string GuiWorld::ModemLog() const { return ReadFileText(e2e_.dir().File("own-modem.log")); }

std::string OwnAddress() {
  std::random_device random;
  // The second number starts at 64, which keeps clear of 127.0.0.x. About 11.7 million addresses
  // (187 * 251 * 249) make a clash between tests running at once unlikely, though nothing checks
  // for one.
  std::uniform_int_distribution<unsigned> x(64, 250), y(0, 250), z(2, 250);
  return "127." + std::to_string(x(random)) + "." + std::to_string(y(random)) + "." +
         std::to_string(z(random));
}

}  // namespace tovrel::test
