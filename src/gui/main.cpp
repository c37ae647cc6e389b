// tovrel: the wizard on Qt 6 Widgets. --help and --version print and end; without a display
// the program says so and ends with status 2 before Qt would abort.
//
// TOVREL_QUIT_ON_FIRST_PAGE=1 is a measuring aid: the program ends as soon as the first page
// has been drawn, so that a benchmark can time the start-up (nothing is written back).
#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <iostream>

#include "app/CTovrelApp.h"
#include "gui/ProgramStart.h"
#include "gui/TovrelGui.h"
#include "platform/Environment.h"

namespace {

// Ends the event loop once `window` has been painted.
class QuitAfterPaint final : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !quitting_) {
      quitting_ = true;
      QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  bool quitting_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> given(argv + 1, argv + argc);
  switch (tovrel::gui::RequestOf(given)) {
    case tovrel::gui::StartRequest::kHelp:
      std::cout << tovrel::gui::HelpText();
      return 0;
    case tovrel::gui::StartRequest::kVersion:
      std::cout << tovrel::gui::VersionText();
      return 0;
    case tovrel::gui::StartRequest::kWizard:
      break;
  }
  if (!tovrel::gui::HasDisplay(given, tovrel::platform::GetEnvironmentVariable)) {
    std::cerr << tovrel::gui::NoDisplayText();
    return 2;
  }

  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("tovrel"));
  QApplication::setDesktopFileName(QStringLiteral("tovrel"));
  // Qt has taken its own options out of argv; the rest are the program's switches.
  tovrel::AppOptions options;
  for (int i = 1; i < argc; ++i) options.arguments.emplace_back(argv[i]);
  const bool quitOnFirstPage =
      tovrel::platform::GetEnvironmentVariable("TOVREL_QUIT_ON_FIRST_PAGE").value_or("") == "1";
  if (quitOnFirstPage) options.attachLog = false;

  tovrel::CTovrelApp app(std::move(options));
  return app.Run([&](tovrel::SessionSettings& settings) {
    tovrel::gui::TovrelGui gui(settings);
    QObject::connect(&gui.Window(), &tovrel::gui::WizardWindow::Closed, &application,
                     &QCoreApplication::quit, Qt::QueuedConnection);
    QuitAfterPaint quitAfterPaint;
    if (quitOnFirstPage) gui.Window().installEventFilter(&quitAfterPaint);
    gui.Start();
    return QApplication::exec();
  });
}
