// One connection of the pool: its stream, the queue of its items in the order they
// were written, and the reader that answers them one after another.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "Zem/Client/PoolEntry.h"
#include "Zem/Client/PoolRehoming.h"
#include "Zem/Core/ByteStream.h"
#include "Zem/Core/Concurrent.h"

namespace zem {

class PoolConnection;
using ConnectionPtr = std::shared_ptr<PoolConnection>;

// What a connection's reader asks of the pool it serves, on the reader's thread.
class PoolConnectionOwner {
 public:
  virtual ~PoolConnectionOwner() = default;
  // An answer that keeps the connection has been delivered.
  virtual void kept(const ConnectionPtr& connection) = 0;
  // The connection ends at the answer its reader holds, not yet delivered: the pool
  // finds a home for what was queued behind it and returns the failures to deliver
  // after that answer (and the items, to be let go outside the pool's lock).
  virtual Rehoming ended(const ConnectionPtr& connection, ConnectionEnd end) = 0;
  // The reader failed unexpectedly: whatever is left on the connection fails.
  virtual void abandon(const ConnectionPtr& connection, std::exception_ptr failure) = 0;
};

class PoolConnection : public std::enable_shared_from_this<PoolConnection> {
 public:
  // `ahead`: opened ahead of need, so it may have waited long enough for the server
  // to close it.
  PoolConnection(std::shared_ptr<ByteStream> stream, bool ahead)
      : openedAhead(ahead), stream_(std::move(stream)) {}

  // Writes the item unless the connection has carried its share, and queues it for
  // the reader in every case. Called only under the pool lock, so the queue is in
  // the order of writing.
  void send(PoolItem item);

  // No item is sent after this; the reader ends once it reaches the mark.
  void retire() { queue_.write(ConnEntry{}); }

  // Items put on this connection so far, written or not.
  int sent() const { return counter_.load(); }

  // Everything queued and not yet read (the pool lock keeps senders out).
  std::vector<ConnEntry> drain();

  // A server may close a kept connection while it waits; true once that has shown.
  bool peerClosed() { return stream_->peerClosed(); }

  // The reader's loop, on a thread of its own: answers the items in order until the
  // connection ends, then closes the stream. Each reply is filled before the pool's
  // lock is taken, so a client is released as soon as its answer is read.
  void readAnswers(PoolConnectionOwner& pool);

  const bool openedAhead;

 private:
  struct Outcome;
  Outcome answer(const ConnEntry& entry);
  bool staleConnectionRetry(const ConnEntry& entry, const Outcome& outcome) const;

  std::shared_ptr<ByteStream> stream_;
  Channel<ConnEntry> queue_;
  std::atomic<int> counter_{0};
  int answered_ = 0;  // answers read on this connection so far; only its reader touches it
};

}  // namespace zem
