// The work items that connection threads hand to the two workers, the queue that
// carries them, and the bodies of the worker and log threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "PelliwayServer.h"
#include "Zem/Core/Concurrent.h"
#include "Zem/Core/UtilTypes.h"

namespace pelliway {

using NestingCounter = std::shared_ptr<zem::MutableCell<int64_t>>;

struct WorkItem {
  zem::Uri uri;  // after the slash rule
  zem::OptFormFields form;
  zem::RefType ref;
  zem::Pending<zem::Response> reply;  // filled exactly once, with the response or the error
  NestingCounter nestingcounter;      // the same cell as in `ref`
};

// What a request that a stop leaves unanswered is failed with; the connection
// answers it 503 "Pelliway is shutting down".
class ShuttingDown : public zem::InternalError {
 public:
  ShuttingDown() : zem::InternalError("Pelliway is shutting down") {}
};

// `pageRequestChannel` or `lightRequestChannel`: read by one worker only. Once
// closed, pushes are refused and what was still queued is failed, so every item
// that got in has its reply filled.
class WorkQueue {
 public:
  // False when the queue is closed; the caller then answers the item itself.
  bool push(WorkItem item);
  // Whether the worker is on no item and none is queued, so that an item pushed now
  // is taken at once. A hint only: other connections push at any time.
  bool idle();
  // Blocks, first up to `spin` on the CPU; nothing once the queue is told to end
  // (requestEnd, close).
  std::optional<WorkItem> next(std::chrono::microseconds spin = std::chrono::microseconds(0));
  // The worker ends after the items queued before this call.
  void requestEnd();

  // The stop: refuses further items, fails the queued ones with ShuttingDown and
  // lets the worker end after the item it is on. Idempotent.
  void close();
  // Fails the item the worker is on with ShuttingDown (its own later outcome is
  // then dropped), for a stop whose budget ran out.
  void failCurrent();
  // Waits until the worker has ended, at most until `deadline`.
  bool waitEnded(std::chrono::steady_clock::time_point deadline) const;

 private:
  friend void closeAndFailRest(WorkQueue& queue);
  // Orders a push against the close: no item gets in after the queued ones failed.
  zem::Mutex mutex_;
  bool closed_ GUARDED_BY(mutex_) = false;
  // The reply of the item the worker took last.
  zem::Pending<zem::Response> current_ GUARDED_BY(mutex_);
  zem::Channel<std::optional<WorkItem>> items_;
  zem::Pending<zem::Unit> ended_ = zem::makePending<zem::Unit>();
};

// The page worker: per item, reset the nesting counter, queue the request's log
// lines on the server-wide context and run the handler timed; the outcome goes
// into the item's reply. Returns once the queue is told to end.
void runPageWorker(WorkQueue& queue, const RequestHandler& handler, const zem::RefType& serverRef);
// The light worker: the handler alone, no counter reset, no log lines.
void runLightWorker(WorkQueue& queue, const RequestHandler& handler);

// Runs `task` once the browser has the answer to the request of `ref`, so work that
// need not come before the answer does not delay it: the page worker's requests
// carry its queue for that (zem::AfterAnswerQueue, one task waiting at most); for
// any other request the task runs at once. The task must not throw.
void afterThisAnswer(const zem::RefType& ref, std::function<void()> task);

// The log writer and the discarding reader; each returns when it takes an empty action.
void runLogWriterUntilEnd(zem::LogChannel& chan);
void runLogDiscarderUntilEnd(zem::LogChannel& chan);

// The error that items still queued when a queue closes are failed with.
ShuttingDown shuttingDownError();

}  // namespace pelliway
