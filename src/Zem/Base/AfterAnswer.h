// Work that waits until the browser has the answer to the request the page worker
// is on, such as starting the thread that writes the page's row: waking a thread
// costs the page worker a system call that need not come before the answer.
#pragma once

#include <cassert>
#include <functional>
#include <thread>
#include <utility>

namespace zem {

// The page worker owns the queue, sets it in the context of each request it runs
// (`afteranswer`), through which the request's work reaches it, and runs what
// waits once the answer is handed back. One task waits at most: a task added while
// another waits runs the earlier first, so a script that fetches pages in a loop
// holds back one page's work at most. Only the owner's thread adds or runs tasks;
// a task added on another thread (a fault: that thread has no answer of the page
// worker's to wait for) runs at once.
class AfterAnswerQueue {
 public:
  AfterAnswerQueue() = default;
  AfterAnswerQueue(const AfterAnswerQueue&) = delete;
  AfterAnswerQueue& operator=(const AfterAnswerQueue&) = delete;

  // The task must not throw.
  void add(std::function<void()> task) {
    if (std::this_thread::get_id() != owner_) {
      assert(!"after-answer work added off its owner's thread");
      return task();
    }
    std::function<void()> earlier = std::exchange(waiting_, std::move(task));
    if (earlier) earlier();
  }
  // The owner, once the answer is handed back.
  void runWaiting() {
    assert(std::this_thread::get_id() == owner_);
    if (waiting_) std::exchange(waiting_, nullptr)();
  }

 private:
  const std::thread::id owner_ = std::this_thread::get_id();
  std::function<void()> waiting_;
};

}  // namespace zem
