#include "updater/UpdateLog.h"

#include "platform/Clock.h"

namespace tovrel {

Status UpdateLog::Open(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_.is_open()) file_.close();
  file_.clear();
  file_.open(path, std::ios::out | std::ios::app | std::ios::binary);
  if (!file_.is_open()) return Status::Error("cannot open the update log " + path);
  return Status::Ok();
}

void UpdateLog::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_.is_open()) file_.close();
}

bool UpdateLog::IsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_.is_open();
}

void UpdateLog::Emit(std::string_view text) {
  if (file_.is_open()) file_.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (tee_) tee_(text);
}

void UpdateLog::Write(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  Emit(text);
}

void UpdateLog::LineEnd() {
  std::lock_guard<std::mutex> lock(mutex_);
  Emit("\n");
  if (file_.is_open()) file_.flush();
}

void UpdateLog::Line(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  Emit(text);
  Emit("\n");
  if (file_.is_open()) file_.flush();
}

void UpdateLog::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_.is_open()) file_.flush();
}

void UpdateLog::SetTee(std::function<void(std::string_view)> tee) {
  std::lock_guard<std::mutex> lock(mutex_);
  tee_ = std::move(tee);
}

std::string LogTimeText() { return platform::FormatLocalTime("%X"); }
std::string LogDateTimeText() { return platform::FormatLocalTime("%A, %B %d, %Y %X"); }

}  // namespace tovrel
