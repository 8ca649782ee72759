// Must fail the lock check (scripts/thread_safety.py): the count is guarded
// by one mutex and written under another.
#include "base/mutex.h"

namespace {

class Counter {
 public:
  void Bump() {
    rr::base::MutexLock lk(other_);
    ++count_;
  }

 private:
  rr::base::Mutex mu_;
  rr::base::Mutex other_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace

void BumpOnce() {
  Counter c;
  c.Bump();
}
