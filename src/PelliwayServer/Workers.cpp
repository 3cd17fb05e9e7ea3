#include "PelliwayServer/Workers.h"

#include "Logging.h"
#include "PelliwayServer/RequestRules.h"
#include "Zem/Notation.h"

namespace pelliway {

zem::InternalError shuttingDownError() { return zem::InternalError("Pelliway is shutting down"); }

bool WorkQueue::push(WorkItem item) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  items_.write(std::move(item));
  return true;
}

std::optional<WorkItem> WorkQueue::next() { return items_.read(); }

void WorkQueue::requestEnd() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!closed_) items_.write(std::nullopt);
}

void closeAndFailRest(WorkQueue& queue) {
  std::lock_guard<std::mutex> lock(queue.mutex_);
  queue.closed_ = true;
  while (std::optional<std::optional<WorkItem>> left = queue.items_.tryRead()) {
    if (*left) (*left)->reply->fail(std::make_exception_ptr(shuttingDownError()));
  }
}

void runPageWorker(WorkQueue& queue, const RequestHandler& handler, const zem::RefType& serverRef) {
  while (std::optional<WorkItem> item = queue.next()) {
    item->nestingcounter->write(0);
    item->reply->fillFrom([&] {
      // What the logs may show of the form: no password, no login field.
      const zem::OptFormFields shownForm = formForLogs(item->uri, item->form);
      zem::log_file_download(serverRef, "proxy:" + show(item->uri), shownForm);
      zem::log_time_url(serverRef, "request", item->uri);
      return zem::log_time_interval(
          serverRef, "creating response for: " + show(item->uri) + " | " + zem::show(shownForm),
          [&] { return handler(item->uri, item->form, item->ref); });
    });
  }
  closeAndFailRest(queue);
}

void runLightWorker(WorkQueue& queue, const RequestHandler& handler) {
  while (std::optional<WorkItem> item = queue.next()) {
    item->reply->fillFrom([&] { return handler(item->uri, item->form, item->ref); });
  }
  closeAndFailRest(queue);
}

void runLogWriterUntilEnd(zem::LogChannel& chan) { zem::runLogWriterUntilEnd(chan); }

void runLogDiscarderUntilEnd(zem::LogChannel& chan) {
  while (chan.read()) {
  }
}

}  // namespace pelliway
