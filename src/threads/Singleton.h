#pragma once
// One process-wide instance of T, created on first use under a process-wide Mutex with a
// second check, deleted at exit through its virtual destructor.

#include <atomic>
#include <memory>

#include "threads/Mutex.h"

namespace tovrel {

template <typename T>
class Singleton {
 public:
  virtual ~Singleton() = default;

  static T* Instance() {
    T* p = Holder().instance.load(std::memory_order_acquire);
    if (p) return p;
    ScopedLock<Mutex> lock(Holder().mutex);
    p = Holder().instance.load(std::memory_order_relaxed);
    if (!p) {
      p = new T();
      Holder().instance.store(p, std::memory_order_release);
    }
    return p;
  }

 protected:
  Singleton() = default;

 private:
  struct Storage {
    Mutex mutex;
    std::atomic<T*> instance{nullptr};
    ~Storage() { delete instance.load(); }
  };
  static Storage& Holder() {
    static Storage storage;
    return storage;
  }
};

}  // namespace tovrel
