#include "PelliwayServer/Workers.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "Logging.h"
#include "PelliwayServer/Pipeline.h"
#include "PelliwayServer/RequestRules.h"
#include "Zem/Base/Limits.h"
#include "Zem/Core/Notation.h"

namespace pelliway {

ShuttingDown shuttingDownError() { return ShuttingDown(); }

bool WorkQueue::push(WorkItem item) {
  zem::MutexLock lock(mutex_);
  if (closed_) return false;
  items_.write(std::move(item));
  return true;
}

bool WorkQueue::idle() {
  zem::MutexLock lock(mutex_);
  return items_.size() == 0 && (!current_ || current_->ready());
}

std::optional<WorkItem> WorkQueue::next(std::chrono::microseconds spin) {
  std::optional<WorkItem> item = spin.count() > 0 ? items_.readSpinning(spin) : items_.read();
  zem::MutexLock lock(mutex_);
  current_ = item ? item->reply : nullptr;
  return item;
}

void WorkQueue::requestEnd() {
  zem::MutexLock lock(mutex_);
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
  zem::MutexLock lock(mutex_);
  if (closed_) return;
  closed_ = true;
  failQueuedLocked(items_);
  items_.write(std::nullopt);
}

void WorkQueue::failCurrent() {
  zem::MutexLock lock(mutex_);
  if (current_) current_->fail(std::make_exception_ptr(shuttingDownError()));
}

bool WorkQueue::waitEnded(std::chrono::steady_clock::time_point deadline) const {
  auto left = deadline - std::chrono::steady_clock::now();
  return ended_->waitFor(std::max(left, decltype(left)::zero()));
}

void closeAndFailRest(WorkQueue& queue) {
  {
    zem::MutexLock lock(queue.mutex_);
    queue.closed_ = true;
    queue.current_ = nullptr;
    failQueuedLocked(queue.items_);
  }
  queue.ended_->put(zem::Unit{});
}

void afterThisAnswer(const zem::RefType& ref, std::function<void()> task) {
  const std::shared_ptr<zem::AfterAnswerQueue>& queue = ref.otherstuff.afteranswer;
  if (!queue) return task();
  queue->add(std::move(task));
}

void runPageWorker(WorkQueue& queue, const RequestHandler& handler, const zem::RefType& serverRef) {
  // Shared: a script state cached by the session keeps a copy of the context it
  // was made in.
  const auto afterAnswer = std::make_shared<zem::AfterAnswerQueue>();
  // The worker waits up to zem::nextPageSpin on the CPU for the next page before it
  // sleeps: a sleeping worker costs the connection that hands it a page a wake-up of
  // the worker on the page's path. Pages of a burst come close together but not all
  // within the spin: while half of the last waits were short, the spin still saves
  // more wake-ups than it burns. A player who reads each page makes it sleep at once.
  zem::AdaptiveSpin spin(zem::nextPageSpin, zem::nextPageSpinShortWaits);
  while (true) {
    std::optional<WorkItem> item;
    {
      zem::AdaptiveSpin::Timed wait(spin);
      item = queue.next(gameAnswersSoon() ? spin.next() : std::chrono::microseconds(0));
    }
    if (!item) break;
    item->nestingcounter->write(0);
    item->ref.otherstuff.afteranswer = afterAnswer;
    item->reply->fillFrom([&] {
      // What the logs may show of the form: no password, no login field.
      const zem::OptFormFields shownForm = formForLogs(item->uri, item->form);
      const std::string shownUri = zem::redactUri(item->uri);
      logging::log_file_download(serverRef, "proxy:" + shownUri, shownForm);
      logging::log_time_url(serverRef, "request", item->uri);
      return logging::log_time_interval(
          serverRef, "creating response for: " + shownUri + " | " + zem::show(shownForm),
          [&] { return handler(item->uri, std::move(item->form), item->ref); });
    });
    afterAnswer->runWaiting();
  }
  closeAndFailRest(queue);
}

void runLightWorker(WorkQueue& queue, const RequestHandler& handler) {
  while (std::optional<WorkItem> item = queue.next()) {
    item->reply->fillFrom([&] { return handler(item->uri, std::move(item->form), item->ref); });
  }
  closeAndFailRest(queue);
}

void runLogWriterUntilEnd(zem::LogChannel& chan) { logging::runLogWriterUntilEnd(chan); }

void runLogDiscarderUntilEnd(zem::LogChannel& chan) {
  while (chan.read()) {
  }
}

}  // namespace pelliway
