#include "Zem/Client/Pool.h"

#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "Zem/Client/PoolConnection.h"
#include "Zem/Client/PoolConnector.h"
#include "Zem/Client/PoolEntry.h"
#include "Zem/Client/PoolRehoming.h"

namespace zem {

// Ties the connector and the readers of its connections together under one lock:
// items go out on their clients' threads, answers come in on the readers'. The
// parts: one connection and its reader (PoolConnection.h), the connections over
// time (PoolConnector.h), and where an ended connection's items go (PoolRehoming.h).
class Pool final : public PoolConnectionOwner, public std::enable_shared_from_this<Pool> {
 public:
  Pool(std::string address, PoolClock clock, PoolConnect connect)
      : connector_(std::move(address), std::move(clock), std::move(connect)) {}

  void start() { connector_.start(shared_from_this()); }

  // Sends one item and the one it carries behind it, in its client's thread.
  void dispatch(PoolItem item) {
    connector_.awaitFirstAttempt();
    std::shared_ptr<PoolItem> behind = std::move(item.behind);
    item.behind = nullptr;
    std::exception_ptr failure;
    {
      MutexLock lock(connector_.poolLock());
      failure = sendOnCurrent(item, behind);
    }
    // Delivered outside the lock: the item may hold the last copy of the pool.
    if (failure) {
      deliver(item, failure);
      if (behind) deliver(*behind, failure);
    }
  }

  // No client is left: the connection answers what was written on it and ends.
  void retire() {
    ConnectionPtr last;  // let go of after the lock
    MutexLock lock(connector_.poolLock());
    last = connector_.retire();
  }

  void kept(const ConnectionPtr& connection) override {
    MutexLock lock(connector_.poolLock());
    if (connector_.isCurrent(connection)) connector_.answered();
  }

  Rehoming ended(const ConnectionPtr& connection, ConnectionEnd end) override {
    MutexLock lock(connector_.poolLock());
    end.standing = connector_.isCurrent(connection) ? PoolStanding::Current
                   : connector_.current()           ? PoolStanding::Replaced
                                                    : PoolStanding::Alone;
    Rehoming left = rehome(connection->drain(), std::move(end));
    if (left.home == Rehoming::Home::Nowhere) return left;
    if (left.home == Rehoming::Home::NewConnection) {
      try {
        connector_.openNext();
      } catch (...) {
        for (auto& item : left.resend)
          left.failed.emplace_back(std::move(item), std::current_exception());
        left.resend.clear();
        return left;
      }
    }
    for (auto& item : left.resend) connector_.send(std::move(item));
    left.resend.clear();
    // With no client left, nothing more comes: this connection ends after those.
    if (connector_.retired()) connector_.retireCurrent();
    return left;
  }

  void abandon(const ConnectionPtr& connection, std::exception_ptr failure) override {
    std::vector<ConnEntry> left;
    MutexLock lock(connector_.poolLock());
    left = connection->drain();
    for (auto& entry : left) {
      if (entry.item) deliver(*entry.item, failure);
    }
    if (connector_.isCurrent(connection)) connector_.letGoCurrent();
  }

 private:
  // The failure for the item (and the one behind) when it could not be sent.
  std::exception_ptr sendOnCurrent(PoolItem& item, std::shared_ptr<PoolItem>& behind)
      REQUIRES(connector_.poolLock()) {
    if (!connector_.takes(item)) {
      connector_.retireCurrent();
      try {
        connector_.openNext();
      } catch (...) {
        return std::current_exception();
      }
    }
    connector_.send(std::move(item));
    if (behind) connector_.send(std::move(*behind));
    if (connector_.current()->sent() >= requestsPerConnection - poolSpareAhead) {
      connector_.askForSpare();
    }
    // A client that still held this pool when it was let go: its connection ends
    // once it has answered.
    if (connector_.retired()) connector_.retireCurrent();
    return nullptr;
  }

  PoolConnector connector_;  // its lock is the pool's
};

namespace {

std::shared_ptr<Pool> startPool(const std::string& address, const PoolOptions& options) {
  auto pool = std::make_shared<Pool>(address, options.clock ? options.clock : PoolClock(nowUtc),
                                     options.connect);
  pool->start();
  return pool;
}

}  // namespace

ConnectionPool::ConnectionPool(std::string address, PoolOptions options)
    : address_(std::move(address)), options_(std::move(options)) {
  pool_ = startPool(address_, options_);
}

ConnectionPool::~ConnectionPool() {
  if (pool_) pool_->retire();
}

std::shared_ptr<Pool> ConnectionPool::current() {
  MutexLock lock(mutex_);
  if (!pool_) pool_ = startPool(address_, options_);
  return pool_;
}

void ConnectionPool::write(PoolItem item) { current()->dispatch(std::move(item)); }

void ConnectionPool::release() {
  std::shared_ptr<Pool> released;
  {
    MutexLock lock(mutex_);
    released = std::move(pool_);
    pool_ = nullptr;
  }
  if (released) released->retire();
}

PoolChannel mkConnectionPool(const std::string& address, PoolOptions options) {
  return std::make_shared<ConnectionPool>(address, std::move(options));
}

}  // namespace zem
