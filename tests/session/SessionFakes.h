#pragma once
// Fakes for the session's tests: a wizard and views that record what they are asked to do and
// check that they are called on the user-interface thread, an updater that the test drives
// step by step on the page's worker, images of a given size and a loader that serves them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "image/ImageFile.h"
#include "session/CAwaitResetPage.h"
#include "session/CFinishedPage.h"
#include "session/FirmwareSet.h"
#include "session/ProgrammingView.h"
#include "session/WizardControl.h"
#include "updater/UpdateLog.h"
#include "updater/Updater.h"

namespace tovrel::test {

inline const char* PageName(WizardPage page) {
  switch (page) {
    case WizardPage::kWelcome:
      return "Welcome";
    case WizardPage::kChooseFiles:
      return "ChooseFiles";
    case WizardPage::kConfiguration:
      return "Configuration";
    case WizardPage::kAwaitReset:
      return "AwaitReset";
    case WizardPage::kProgramming:
      return "Programming";
    case WizardPage::kFinished:
      return "Finished";
  }
  return "?";
}

// Fails the test when called off the thread that made the fake.
class UiThreadCheck {
 protected:
  void OnUiThread() const {
    EXPECT_EQ(std::this_thread::get_id(), ui_) << "called off the UI thread";
  }

 private:
  std::thread::id ui_ = std::this_thread::get_id();
};

class FakeWizard : public WizardControl, UiThreadCheck {
 public:
  void EnableButtons(unsigned mask) override {
    OnUiThread();
    buttons = mask;
  }
  void EnableCancel(bool enabled) override {
    OnUiThread();
    cancelEnabled = enabled;
    navigation.push_back(enabled ? "cancel on" : "cancel off");
  }
  void ShowMessage(const std::string& text) override {
    OnUiThread();
    messages.push_back(text);
  }
  std::string ButtonCaption(WizardButton button) const override {
    OnUiThread();
    auto it = captions.find(button);
    return it == captions.end() ? std::string() : it->second;
  }
  void SetButtonCaption(WizardButton button, const std::string& caption) override {
    OnUiThread();
    captions[button] = caption;
  }
  void SetTitle(const std::string& title) override {
    OnUiThread();
    titles.push_back(title);
  }
  QuestionAnswer AskRetryCancel(const std::string& text, const std::string& detail) override {
    OnUiThread();
    questions.push_back(text);
    details.push_back(detail);
    titlesAtQuestions.push_back(titles.empty() ? std::string() : titles.back());
    QuestionAnswer answer = QuestionAnswer::kCancel;
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    return answer;
  }
  void GoTo(WizardPage page) override {
    OnUiThread();
    flow.GoTo(page);
    navigation.push_back(std::string("goto ") + PageName(page));
  }
  void GoBack() override {
    OnUiThread();
    flow.GoBack();
    navigation.push_back(std::string("back to ") + PageName(flow.Current()));
  }
  void Close() override {
    OnUiThread();
    closed = true;
    navigation.push_back("close");
  }

  unsigned buttons = kNextButton;
  std::map<WizardButton, std::string> captions = {{kFinishButton, "&Finish"},
                                                  {kCancelButton, "Cancel"}};
  std::vector<std::string> titles;
  std::vector<std::string> questions;
  std::vector<std::string> details;
  // The title shown when each question was asked.
  std::vector<std::string> titlesAtQuestions;
  std::deque<QuestionAnswer> answers;  // then Cancel
  std::vector<std::string> messages;
  bool cancelEnabled = true;
  std::vector<std::string> navigation;
  WizardFlow flow{WizardPage::kConfiguration};
  bool closed = false;
};

class FakeProgrammingView : public ProgrammingView, UiThreadCheck {
 public:
  void SetProgressRange(std::uint32_t maximum) override {
    OnUiThread();
    events.push_back("range " + std::to_string(maximum));
  }
  void SetProgressPosition(std::uint32_t value) override {
    OnUiThread();
    position = value;
    events.push_back("pos " + std::to_string(value));
  }
  void SetStatusText(const std::string& text) override {
    OnUiThread();
    status = text;
    events.push_back("status " + text);
  }
  void PlayAnimation() override {
    OnUiThread();
    playing = true;
    events.push_back("play");
  }
  void StopAnimation() override {
    OnUiThread();
    playing = false;
    events.push_back("stop");
  }
  void OpenNotice(const std::string& title, const std::string& text) override {
    OnUiThread();
    EXPECT_FALSE(noticeOpen) << "a second notice opened";
    noticeOpen = true;
    notices.push_back(title + ": " + text);
    events.push_back("notice open");
  }
  void CloseNotice() override {
    OnUiThread();
    noticeOpen = false;
    events.push_back("notice close");
  }

  std::vector<std::string> events;
  std::vector<std::string> notices;  // "title: text" of every notice opened
  std::uint32_t position = 0;
  std::string status;
  bool playing = false;
  bool noticeOpen = false;
};

class FakeAwaitResetView : public AwaitResetView, UiThreadCheck {
 public:
  void SetPromptText(const std::string& text) override {
    OnUiThread();
    prompt = text;
  }
  std::string prompt;
};

class FakeFinishedView : public FinishedView, UiThreadCheck {
 public:
  void SetFinishedText(const std::string& text) override {
    OnUiThread();
    text_ = text;
  }
  std::string text_;
};

// An image that only knows its size.
class SizedImage : public ImageFile {
 public:
  explicit SizedImage(std::uint32_t size) : size_(size) {}
  bool Load(std::istream&) override { return false; }
  bool Save(std::ostream&) override { return false; }
  std::uint32_t Size() const override { return size_; }

 private:
  std::uint32_t size_;
};

// Serves SizedImages by file path and by resource name and type; anything else fails.
struct FakeImageStore {
  std::map<std::string, std::uint32_t> files;      // path -> size
  std::map<std::string, std::uint32_t> resources;  // "NAME:TYPE" -> size

  ImageLoaders Loaders() {
    ImageLoaders loaders;
    loaders.loadFile = [this](const std::string& path) -> std::unique_ptr<ImageFile> {
      auto it = files.find(path);
      if (it == files.end()) return nullptr;
      return std::make_unique<SizedImage>(it->second);
    };
    loaders.loadResource = [this](const std::string& name,
                                  const std::string& type) -> std::unique_ptr<ImageFile> {
      auto it = resources.find(name + ":" + type);
      if (it == resources.end()) return nullptr;
      return std::make_unique<SizedImage>(it->second);
    };
    return loaders;
  }
};

// An updater whose Update runs the steps the test hands it, on the caller's (worker) thread,
// until the test finishes it or it is cancelled.
class ScriptedUpdater : public Updater {
 public:
  using Step = std::function<void(UpdaterCallback&)>;
  static constexpr std::chrono::seconds kDeadline{10};

  // Runs `step` with the attached callback inside Update and returns once it has run.
  bool Do(Step step) {
    std::unique_lock<std::mutex> lock(mutex_);
    steps_.push_back(std::move(step));
    const std::uint64_t wanted = ++stepsQueued_;
    cv_.notify_all();
    return cv_.wait_for(lock, kDeadline, [&] { return stepsDone_ >= wanted; });
  }
  // Makes Update return `result`.
  void Finish(const UpdaterError* result) {
    std::lock_guard<std::mutex> lock(mutex_);
    finish_ = result;
    cv_.notify_all();
  }
  // Waits until Update has been entered `count` times in all.
  bool WaitStarted(int count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kDeadline, [&] { return updates_ >= count; });
  }

  void Cancel() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++cancels;
    cancelled_ = true;
    if (detachOnCancel) DetachCallback();
    cv_.notify_all();
  }

  const UpdaterError* Update(int timeoutMs) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++updates_;
    lastTimeoutMs = timeoutMs;
    cancelled_ = false;
    cv_.notify_all();
    for (;;) {
      const bool woke = cv_.wait_for(lock, 3 * kDeadline, [&] {
        return !steps_.empty() || finish_ || (cancelled_ && returnOnCancel);
      });
      if (!woke) return GenericFailure();  // the test forgot to finish
      if (!steps_.empty()) {
        Step step = std::move(steps_.front());
        steps_.pop_front();
        lock.unlock();
        if (UpdaterCallback* callback = Callback()) step(*callback);
        lock.lock();
        ++stepsDone_;
        cv_.notify_all();
        continue;
      }
      if (finish_) {
        const UpdaterError* result = *finish_;
        finish_.reset();
        return result;
      }
      return cancelResult;
    }
  }

  void SetModuleImages(ImageFile* firmware, ImageFile* loader) override {
    module = firmware;
    loaderImage = loader;
  }
  void SetApplicationImage(ImageFile* image) override { application = image; }
  void SetBootImage(ImageFile* image) override { boot = image; }
  std::string ContactProblem() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return contactProblem_;
  }
  std::string ModemName() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return modemName_;
  }
  bool CommitSent() const override { return commitSent.load(); }
  // What ContactProblem and ModemName say from now on.
  void SetContactProblem(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    contactProblem_ = std::move(text);
  }
  void SetModemName(std::string name) {
    std::lock_guard<std::mutex> lock(mutex_);
    modemName_ = std::move(name);
  }

  // Behaviour on Cancel: detach the callback; return `cancelResult` at once, or go on.
  bool detachOnCancel = true;
  bool returnOnCancel = true;
  const UpdaterError* cancelResult = OkResult();
  // What CommitSent says.
  std::atomic<bool> commitSent{false};

  int cancels = 0;  // guarded by mutex_ while Update runs
  int lastTimeoutMs = 0;
  ImageFile* application = nullptr;
  ImageFile* boot = nullptr;
  ImageFile* module = nullptr;
  ImageFile* loaderImage = nullptr;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Step> steps_;
  std::string contactProblem_;
  std::string modemName_;
  std::uint64_t stepsQueued_ = 0;
  std::uint64_t stepsDone_ = 0;
  std::optional<const UpdaterError*> finish_;
  bool cancelled_ = false;
  int updates_ = 0;
};

// Collects what is written to an update log.
class LogCapture {
 public:
  explicit LogCapture(UpdateLog& log) : log_(log) {
    log_.SetTee([this](std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex_);
      text_ += text;
    });
  }
  ~LogCapture() { log_.SetTee(nullptr); }
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  UpdateLog& log_;
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace tovrel::test
