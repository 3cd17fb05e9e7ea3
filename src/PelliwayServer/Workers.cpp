#include "PelliwayServer/Workers.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "Logging.h"
#include "PelliwayServer/Pipeline.h"
#include "PelliwayServer/RequestRules.h"
#include "Zem/Limits.h"
#include "Zem/Notation.h"

namespace pelliway {

ShuttingDown shuttingDownError() { return ShuttingDown(); }

bool WorkQueue::push(WorkItem item) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  items_.write(std::move(item));
  return true;
}

bool WorkQueue::idle() {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.size() == 0 && (!current_ || current_->ready());
}

std::optional<WorkItem> WorkQueue::next(std::chrono::microseconds spin) {
  std::optional<WorkItem> item = spin.count() > 0 ? items_.readSpinning(spin) : items_.read();
  std::lock_guard<std::mutex> lock(mutex_);
  current_ = item ? item->reply : nullptr;
  return item;
}

void WorkQueue::requestEnd() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!closed_) items_.write(std::nullopt);
}

namespace {

void failQueuedLocked(zem::Channel<std::optional<WorkItem>>& items) {
  while (std::optional<std::optional<WorkItem>> left = items.tryRead()) {
    if (*left) (*left)->reply->fail(std::make_exception_ptr(shuttingDownError()));
  }
}

}  // namespace

void WorkQueue::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return;
  closed_ = true;
  failQueuedLocked(items_);
  items_.write(std::nullopt);
}

void WorkQueue::failCurrent() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (current_) current_->fail(std::make_exception_ptr(shuttingDownError()));
}

bool WorkQueue::waitEnded(std::chrono::steady_clock::time_point deadline) const {
  auto left = deadline - std::chrono::steady_clock::now();
  return ended_->waitFor(std::max(left, decltype(left)::zero()));
}

void closeAndFailRest(WorkQueue& queue) {
  {
    std::lock_guard<std::mutex> lock(queue.mutex_);
    queue.closed_ = true;
    queue.current_ = nullptr;
    failQueuedLocked(queue.items_);
  }
  queue.ended_->put(zem::Unit{});
}

namespace {

// The page worker waits up to zem::nextPageSpin on the CPU for the next page before
// it sleeps: a sleeping worker costs the connection that hands it a page a wake-up
// of the worker on the page's path. A player who reads each page makes it sleep at
// once.

// The task left for after the answer of the item the page worker is on; null on
// every other thread.
thread_local std::function<void()>* afterAnswer = nullptr;

}  // namespace

void afterThisAnswer(std::function<void()> task) {
  if (!afterAnswer) return task();
  // One task waits at most: a script that fetches pages in a loop starts each page's
  // task as the next one comes, so no row waits (held in memory) for the loop's end.
  std::function<void()> earlier = std::exchange(*afterAnswer, std::move(task));
  if (earlier) earlier();
}

void runPageWorker(WorkQueue& queue, const RequestHandler& handler, const zem::RefType& serverRef) {
  std::function<void()> task;
  zem::AdaptiveSpin spin(zem::nextPageSpin, zem::nextPageSpinShortWaits);
  while (true) {
    std::optional<WorkItem> item;
    {
      zem::AdaptiveSpin::Timed wait(spin);
      item = queue.next(gameAnswersSoon() ? spin.next() : std::chrono::microseconds(0));
    }
    if (!item) break;
    item->nestingcounter->write(0);
    afterAnswer = &task;
    item->reply->fillFrom([&] {
      // What the logs may show of the form: no password, no login field.
      const zem::OptFormFields shownForm = formForLogs(item->uri, item->form);
      const std::string shownUri = zem::redactUri(item->uri);
      zem::log_file_download(serverRef, "proxy:" + shownUri, shownForm);
      zem::log_time_url(serverRef, "request", item->uri);
      return zem::log_time_interval(
          serverRef, "creating response for: " + shownUri + " | " + zem::show(shownForm),
          [&] { return handler(item->uri, std::move(item->form), item->ref); });
    });
    afterAnswer = nullptr;
    if (task) std::exchange(task, nullptr)();
  }
  closeAndFailRest(queue);
}

void runLightWorker(WorkQueue& queue, const RequestHandler& handler) {
  while (std::optional<WorkItem> item = queue.next()) {
    item->reply->fillFrom([&] { return handler(item->uri, std::move(item->form), item->ref); });
  }
  closeAndFailRest(queue);
}

void runLogWriterUntilEnd(zem::LogChannel& chan) { zem::runLogWriterUntilEnd(chan); }

void runLogDiscarderUntilEnd(zem::LogChannel& chan) {
  while (chan.read()) {
  }
}

}  // namespace pelliway
