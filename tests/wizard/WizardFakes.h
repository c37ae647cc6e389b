#pragma once
// Fakes for the wizard's tests: views that record what they are asked and answer from scripts,
// a discovery that reports lines when the test says so, and a sheet fixture that builds the
// whole wizard on temporary settings files with a manual queue.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../session/SessionFakes.h"
#include "TestSupport.h"
#include "net/AirUpdater.h"
#include "net/BufferedUDPSocket.h"
#include "session/ManualEventQueue.h"
#include "settings/CommonINISettings.h"
#include "sms/NetworkCarrier.h"
#include "wizard/CTovrelSheet.h"

namespace tovrel::test {

class FakeSheetView : public SheetView {
 public:
  void ShowPage(WizardPage page, const std::string& caption) override {
    shown.push_back(PageName(page));
    captions_shown.push_back(caption);
  }
  void EnableButtons(unsigned mask) override { buttons = mask; }
  void EnableCancel(bool enabled) override { cancelEnabled = enabled; }
  std::string ButtonCaption(WizardButton button) const override {
    auto it = captions.find(button);
    return it == captions.end() ? std::string() : it->second;
  }
  void SetButtonCaption(WizardButton button, const std::string& caption) override {
    captions[button] = caption;
  }
  void SetTitle(const std::string& title) override { titles.push_back(title); }
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  QuestionAnswer AskRetryCancel(const std::string& text, const std::string&) override {
    questions.push_back(text);
    QuestionAnswer answer = QuestionAnswer::kCancel;
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    return answer;
  }
  bool AskYesNo(const std::string& text) override {
    yesNoQuestions.push_back(text);
    return yesNoAnswer;
  }
  OverTheAirAnswer AskOverTheAir(const std::string& lines, const std::string& box) override {
    otaQuestions.push_back(lines + " [" + box + "]");
    return otaAnswer;
  }
  void Close() override { closed = true; }

  std::vector<std::string> shown;
  std::vector<std::string> captions_shown;
  unsigned buttons = 0;
  std::map<WizardButton, std::string> captions = {{kFinishButton, "&Finish"},
                                                  {kCancelButton, "Cancel"}};
  std::vector<std::string> titles;
  std::vector<std::string> messages;
  std::vector<std::string> questions;
  std::deque<QuestionAnswer> answers;  // then Cancel
  std::vector<std::string> otaQuestions;
  OverTheAirAnswer otaAnswer{true, false};
  std::vector<std::string> yesNoQuestions;
  bool yesNoAnswer = false;
  bool cancelEnabled = true;
  bool closed = false;
};

class FakeWelcomeView : public WelcomeView {
 public:
  void SetTexts(const std::string& w, const std::vector<std::pair<std::string, std::string>>& s,
                const std::string& n) override {
    welcome = w;
    steps = s;
    note = n;
  }
  std::string welcome;
  std::vector<std::pair<std::string, std::string>> steps;
  std::string note;
};

class FakeChooseFileView : public ChooseFileView {
 public:
  void SetFields(const ChooseFileFields& f) override { fields = f; }
  ChooseFileFields Fields() const override { return fields; }
  void ApplyState(const ChooseFileState& s) override {
    state = s;
    if (s.lastModified) lastModified = *s.lastModified;
  }
  void FocusFileEdit(ChooseFileItem item) override { focused = item; }
  void SetFileName(ChooseFileItem item, const std::string& path) override {
    if (item == ChooseFileItem::kZepra) fields.zepraFileName = path;
    if (item == ChooseFileItem::kBoot) fields.bootFileName = path;
    if (item == ChooseFileItem::kModem) fields.modemFileName = path;
  }
  std::optional<std::string> ChooseFile(ChooseFileItem, const std::string& filter) override {
    filters.push_back(filter);
    return chosen;
  }
  ChooseFileFields fields;
  ChooseFileState state;
  std::string lastModified = "(as it was)";
  std::optional<ChooseFileItem> focused;
  std::vector<std::string> filters;
  std::optional<std::string> chosen;
};

class FakeComPortView : public ComPortView {
 public:
  void SetInterfaces(const std::vector<std::string>& names, int selected) override {
    interfaces = names;
    fields.interfaceIndex = selected;
  }
  void SetRecentAddresses(const std::vector<std::string>& entries,
                          const std::string& text) override {
    addresses = entries;
    fields.address = text;
  }
  void SetRecentNumbers(const std::vector<std::string>& entries, const std::string& text) override {
    numbers = entries;
    fields.number = text;
  }
  void SetComPorts(const std::vector<std::string>& p, int selected) override {
    ports = p;
    fields.port = selected >= 0 ? p[static_cast<std::size_t>(selected)] : std::string();
  }
  void SetCarriers(const std::vector<std::string>& names, int selected) override {
    carriers = names;
    fields.carrier = selected >= 0 ? names[static_cast<std::size_t>(selected)] : std::string();
  }
  void SetRates(const std::vector<std::string>& r, int selected) override {
    rates = r;
    fields.rateIndex = selected;
  }
  void SetPassword(const std::string& p) override { fields.password = p; }
  void ApplyVisibility(const ComPortVisibility& v) override { visibility = v; }
  void ClearModemList() override {
    modemLines.clear();
    modemListEnabled = false;
    ++clears;
  }
  void AddModemLine(const std::string& line) override {
    modemListEnabled = true;
    modemLines.push_back(line);
    if (fields.modemLine.empty()) fields.modemLine = modemLines.front();
  }
  ComPortFields Fields() const override { return fields; }
  void ShowDialling(const std::string& text) override {
    dialling = text;
    diallingShown.push_back(text);
  }
  bool RunAdvSMSSettings(CAdvSMSSettings& dialog) override {
    ++advancedOpened;
    if (advancedAnswers.empty()) return false;  // Cancel
    std::optional<CAdvSMSSettings::Values> v = advancedAnswers.front();
    advancedAnswers.pop_front();
    if (!v) return false;
    return dialog.OnOk(*v).empty();
  }
  // Selects the interface by name, as the user does, and tells the page.
  void Select(CComPortPage& page, const std::string& name) {
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
      if (interfaces[i] == name) {
        fields.interfaceIndex = static_cast<int>(i);
        page.OnInterfaceSelected(static_cast<int>(i));
        return;
      }
    }
    ADD_FAILURE() << "no interface " << name;
  }

  ComPortFields fields;
  std::vector<std::string> interfaces, addresses, numbers, ports, carriers, rates;
  ComPortVisibility visibility;
  std::vector<std::string> modemLines;
  bool modemListEnabled = true;
  int clears = 0;
  int advancedOpened = 0;
  std::string dialling;                    // the dial's status line now
  std::vector<std::string> diallingShown;  // every status line, in order
  // Answers of the Advanced dialog, in order: values for OK, nothing for Cancel; then Cancel.
  std::deque<std::optional<CAdvSMSSettings::Values>> advancedAnswers;
};

// A search whose lines the test reports, from a thread of its own as the real worker does.
class FakeDiscovery : public EthernetDiscovery {
 public:
  explicit FakeDiscovery(DiscoveredModemList& list, int& started)
      : list_(list), started_(started) {}
  void Start() override {
    running_ = true;
    ++started_;
  }
  bool Running() const override { return running_; }
  void Stop() override { running_ = false; }
  void Report(const std::string& line) {
    std::thread([this, line] { list_.AddModemLine(line); }).join();
  }

 private:
  DiscoveredModemList& list_;
  int& started_;
  bool running_ = false;
};

// Holds the Waiting for Modem Reset page's worker in its wait for the boot loader until the test
// releases it.
class BootLoaderGate {
 public:
  Status Catch(std::atomic<bool>& cancel) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The page wakes the atomic, not this condition: look at it now and then.
    while (results_.empty() && !cancel.load()) cv_.wait_for(lock, std::chrono::milliseconds(5));
    if (cancel.load() && results_.empty()) return Status::Error("cancelled");
    Status s = results_.front();
    results_.pop_front();
    return s;
  }
  void Release(Status s) {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(std::move(s));
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Status> results_;
};

// Holds the Direct PPP link's dial on the page's worker until the test releases it with an
// outcome, or until the page makes its stop.
class PppDialGate {
 public:
  std::unique_ptr<Updater> Dial(PppFailure* failure, const PPPDialStop& stop) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++entered_;
    }
    cv_.notify_all();
    std::optional<PppFailure> outcome;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!outcomes_.empty()) {
          outcome = outcomes_.front();
          outcomes_.pop_front();
          break;
        }
      }
      // The test's release wakes this condition, the page's stop its own: look at both.
      if (stop.WaitFor(5)) break;
    }
    std::unique_ptr<Updater> made;
    if (!outcome) {
      *failure = {PppFailure::Kind::kLink, "stopped"};
    } else if (outcome->kind == PppFailure::Kind::kNone) {
      made = std::make_unique<AirUpdater>();
    } else {
      *failure = *outcome;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++returned_;
      if (!outcome) ++stopped_;
    }
    cv_.notify_all();
    return made;
  }
  // Ends the held dial (or the next one) with `outcome`: Kind::kNone makes an updater.
  void Release(PppFailure outcome = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    outcomes_.push_back(std::move(outcome));
  }
  // Waits until `n` dials have begun.
  bool WaitEntered(int n = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }
  int Entered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entered_;
  }
  int Returned() {
    std::lock_guard<std::mutex> lock(mutex_);
    return returned_;
  }
  int Stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<PppFailure> outcomes_;
  int entered_ = 0, returned_ = 0, stopped_ = 0;
};

// The whole wizard on temporary settings files, a manual queue and fake views. Updaters that
// the Configuration page makes are recorded and replaced by scripted ones.
struct SheetRig {
  SheetRig() : common_(temp_.File("Common.ini"), "") {
    settings_.minOutboundPort = 0;
    settings_.maxOutboundPort = 0;
    settings_.defaultPassword = "80617";
    settings_.portName = "COM1";
    settings_.timeoutSeconds = 60;
    // The updates of these tests reach fakes and the simulated modem, to which a build with
    // stand-in images writes them.
    settings_.simulatedModem = true;
  }
  virtual ~SheetRig() {
    // A scripted update forgets a Cancel that comes before its Update has begun: cancel until
    // the update has ended.
    if (sheet_ && scripted_ && sheet_->GetUpdater() == scripted_) {
      for (int i = 0; i < 1000 && sheet_->Programming().WorkerRunning(); ++i) {
        scripted_->Cancel();
        sheet_->Programming().WaitForWorker(std::chrono::milliseconds(10));
      }
    }
    sheet_.reset();
  }

  SheetServices Services() {
    SheetServices services;
    services.configuration.common = &common_;
    services.configuration.carriers = &carriers_;
    services.configuration.listComPorts = [](const std::string&) {
      return std::vector<std::string>{"COM1", "/dev/ttyUSB0"};
    };
    services.configuration.openBootPort = [this](const std::string& port, unsigned) {
      openedPorts_.push_back(port);
      return portStatus_;
    };
    services.configuration.portExists = [this](const std::string& port) {
      return port != missingPort_;
    };
    services.configuration.discovery = [this](DiscoveredModemList& list) {
      auto d = std::make_unique<FakeDiscovery>(list, discoveriesStarted_);
      discovery_ = d.get();
      return d;
    };
    services.configuration.adoptUpdater = [this](InterfaceKind kind,
                                                 std::unique_ptr<Updater> made) {
      madeKinds_.push_back(kind);
      made_ = std::move(made);
      auto scripted = std::make_unique<ScriptedUpdater>();
      scripted_ = scripted.get();
      return scripted;
    };
    services.configuration.dialPppUpdater =
        [this](const std::string& port, const std::string& password, PppFailure* failure,
               const PPPDialStop& stop) -> std::unique_ptr<Updater> {
      pppDials_.push_back(port + " " + password);  // the user-interface thread waits meanwhile
      if (holdDials_) return pppGate_.Dial(failure, stop);
      if (pppFailure_.kind == PppFailure::Kind::kNone) return std::make_unique<AirUpdater>();
      *failure = pppFailure_;
      return nullptr;
    };
    services.catchBootLoader = [this](std::atomic<bool>& cancel) { return gate_.Catch(cancel); };
    services.fileProbe.canOpen = [](const std::string& path) { return path != "missing.bin"; };
    services.fileProbe.modifiedText = [](const std::string&) {
      return std::optional<std::string>("12/18/26 14:00");
    };
    if (tweak_) tweak_(services);
    return services;
  }

  void MakeSheet() {
    sheet_ = std::make_unique<CTovrelSheet>(queue_, settings_,
                                            SheetViews{sheetView_, welcome_, chooseFiles_, comPort_,
                                                       awaitReset_, programming_, finished_},
                                            Services());
    sheet_->Start();
    queue_.RunPending();
  }

  CComPortPage& Config() { return sheet_->Configuration(); }
  std::string Page() const { return PageName(sheet_->CurrentPage()); }

  // The wizard's Next, and the end of the dial that it starts for "PPP".
  void Next() {
    sheet_->OnNext();
    EXPECT_TRUE(RunUntil([&] { return !Config().Dialling(); }));
  }

  // Runs posted tasks until `done` holds (the pages' workers post from their threads).
  bool RunUntil(const std::function<bool()>& done) { return queue_.RunUntil(done); }

  // Plays one step of the user or the modem, named by words:
  //   "next", "cancel", "run again"     the wizard's buttons
  //   "choose NAME"                     an interface chosen on the Configuration page
  //   "found LINE"                      the search reports a modem
  //   "ok", "fail retry", "fail cancel" the update ends (and the question's answer)
  //   "caught", "miss retry"            the boot loader caught, or not (answered Retry)
  // Returns false when the step could not be played.
  bool Play(const std::string& step) {
    if (step == "next") {
      Next();
    } else if (step.rfind("choose ", 0) == 0) {
      comPort_.Select(Config(), step.substr(7));
    } else if (step.rfind("found ", 0) == 0) {
      if (!discovery_) return false;
      discovery_->Report(step.substr(6));
    } else if (step == "ok" || step == "fail retry" || step == "fail cancel") {
      if (!scripted_ || !scripted_->WaitStarted()) return false;
      if (step != "ok")
        sheetView_.answers.push_back(step == "fail retry" ? QuestionAnswer::kRetry
                                                          : QuestionAnswer::kCancel);
      const std::size_t asked = sheetView_.questions.size();
      scripted_->Finish(step == "ok" ? OkResult() : GenericFailure());
      return RunUntil([&] {
        return sheetView_.questions.size() > asked ||
               sheet_->CurrentPage() == WizardPage::kFinished;
      });
    } else if (step == "caught" || step == "miss retry") {
      if (step == "miss retry") sheetView_.answers.push_back(QuestionAnswer::kRetry);
      const std::size_t shown = sheetView_.shown.size();
      const std::size_t asked = sheetView_.questions.size();
      gate_.Release(step == "caught" ? Status::Ok() : Status::Error("no boot loader"));
      return RunUntil(
          [&] { return sheetView_.shown.size() > shown || sheetView_.questions.size() > asked; });
    } else if (step == "run again") {
      sheet_->OnFinish();
    } else if (step == "cancel") {
      sheet_->OnCancel();
    } else {
      ADD_FAILURE() << "unknown step " << step;
      return false;
    }
    queue_.RunPending();
    return true;
  }

  // The sheet shown on the Configuration page (the "boot" switch given) with `name` chosen.
  void OnConfiguration(const std::string& name) {
    settings_.bootInterface = true;
    MakeSheet();
    sheet_->OnNext();  // Welcome
    ASSERT_EQ(Page(), "Configuration");
    comPort_.Select(Config(), name);
    queue_.RunPending();
  }

  // A local UDP port that another socket holds, so that no socket can be bound in it.
  std::uint16_t HeldPort() {
    holder_ = std::make_unique<BufferedUDPSocket>();
    EXPECT_TRUE(holder_->Bind(0));
    std::string address;
    std::uint16_t port = 0;
    EXPECT_TRUE(holder_->GetLocalAddress(address, port));
    return port;
  }

  TempDir temp_;
  CommonINISettings common_;
  NetworkCarrierSet carriers_;
  SessionSettings settings_;
  ManualEventQueue queue_;
  FakeSheetView sheetView_;
  FakeWelcomeView welcome_;
  FakeChooseFileView chooseFiles_;
  FakeComPortView comPort_;
  FakeAwaitResetView awaitReset_;
  FakeProgrammingView programming_;
  FakeFinishedView finished_;
  BootLoaderGate gate_;

  Status portStatus_;
  std::string missingPort_;  // a port name whose device does not exist
  std::vector<std::string> openedPorts_;
  // Changes the services before the sheet is made.
  std::function<void(SheetServices&)> tweak_;
  // The Direct PPP link's dials ("PORT PASSWORD"), and how the next one fails; with holdDials_,
  // each waits at pppGate_ instead.
  std::vector<std::string> pppDials_;
  PppFailure pppFailure_;
  bool holdDials_ = false;
  PppDialGate pppGate_;
  int discoveriesStarted_ = 0;
  FakeDiscovery* discovery_ = nullptr;
  std::vector<InterfaceKind> madeKinds_;
  std::unique_ptr<Updater> made_;
  ScriptedUpdater* scripted_ = nullptr;
  std::unique_ptr<BufferedUDPSocket> holder_;
  std::unique_ptr<CTovrelSheet> sheet_;
};

class SheetFixture : public ::testing::Test, public SheetRig {};

}  // namespace tovrel::test
