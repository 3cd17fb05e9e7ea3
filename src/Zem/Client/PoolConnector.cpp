#include "Zem/Client/PoolConnector.h"

#include <memory>
#include <utility>

#include "Zem/Core/Network.h"

namespace zem {
namespace {

// At most `idleReconnectSeconds` from `last` to `now` (exactly that still counts).
bool withinIdleLimit(const UtcTime& last, const UtcTime& now) {
  return picosBetween(last, now) <= static_cast<Picos>(idleReconnectSeconds) * picosPerSecond;
}

}  // namespace

PoolConnector::PoolConnector(std::string address, PoolClock clock, PoolConnect connect)
    : address_(std::move(address)), clock_(std::move(clock)), connect_(std::move(connect)) {}

void PoolConnector::start(const std::shared_ptr<PoolConnectionOwner>& owner) {
  owner_ = owner;
  // The owner keeps this connector, and the lock, while the thread runs.
  const bool connecting = trySpawn(
      [this, owner] {
        {
          MutexLock lock(mutex_);
          if (!retired_) {
            try {
              openNext();
            } catch (...) {
              letGoCurrent();  // the first item tries again
            }
          }
        }
        firstAttempt_->put(Unit{});
      },
      "pool first connection");
  if (!connecting) firstAttempt_->put(Unit{});
}

void PoolConnector::awaitFirstAttempt() { firstAttempt_->get(); }

// Web servers close a kept connection after a few idle seconds, and a request written
// on it then fails unanswered. A GET that meets this goes out again; anything else
// cannot, since it may have reached the server: before it is written, a close that
// has already come shows without waiting, and the request goes on a new connection.
bool PoolConnector::takes(const PoolItem& item) const {
  const UtcTime now = clock_();
  if (!state_.send || !withinIdleLimit(state_.lastactivity, now)) return false;
  return item.request.method.kind() == RequestMethod::Get || !state_.send->peerClosed();
}

void PoolConnector::retireCurrent() {
  if (state_.send) state_.send->retire();
  state_ = PoolState{};
}

// A spare opened ahead of need is taken instead of connecting while it is usable;
// one still connecting is waited for, being the connect this would make.
void PoolConnector::openNext() {
  state_ = PoolState{};
  if (spare_) {
    Pending<Spare> asked = std::move(spare_);
    spare_ = nullptr;
    const Spare& spare = asked->get();
    if (spareUsable(spare, clock_())) {
      state_ = PoolState{spare.connection, spare.opened, 0};
      return;
    }
    if (spare.connection) spare.connection->retire();
  }
  UtcTime now = clock_();
  state_ = PoolState{connectWithReader(false), now, 0};
}

void PoolConnector::send(PoolItem item) {
  state_.send->send(std::move(item));
  state_.pending += 1;
}

void PoolConnector::answered() {
  state_.lastactivity = clock_();
  state_.pending -= 1;
}

// A spare is trusted as long as a kept connection is: a server may close it while it
// waits, which shows before it is taken when the close has come, and otherwise as
// a stale connection to the first GET on it, which then goes out again.
bool PoolConnector::spareUsable(const Spare& spare, const UtcTime& now) {
  const Picos age = picosBetween(spare.opened, now);
  return spare.connection && age >= 0 && withinIdleLimit(spare.opened, now) &&
         !spare.connection->peerClosed();
}

ConnectionPtr PoolConnector::connectWithReader(bool ahead) const {
  auto connection = std::make_shared<PoolConnection>(
      connect_ ? connect_(address_) : openTCPConnection(address_), ahead);
  // Called by a thread that holds the owner, so it is there.
  std::shared_ptr<PoolConnectionOwner> owner = owner_.lock();
  spawn([owner, connection] { connection->readAnswers(*owner); }, "pool reader");
  return connection;
}

void PoolConnector::askForSpare() {
  if (spare_ || retired_) return;
  Pending<Spare> asked = makePending<Spare>();
  spare_ = asked;
  std::shared_ptr<PoolConnectionOwner> owner = owner_.lock();
  const bool started = trySpawn(
      [this, owner, asked] {
        Spare spare{nullptr, clock_()};
        try {
          spare.connection = connectWithReader(true);
        } catch (...) {
        }
        ConnectionPtr made = spare.connection;
        asked->put(std::move(spare));
        MutexLock lock(mutex_);
        if (retired_ && made) made->retire();
      },
      "pool spare connection");
  if (!started) spare_ = nullptr;
}

ConnectionPtr PoolConnector::retire() {
  retired_ = true;
  if (state_.send) state_.send->retire();
  // A spare still connecting is let go by its own thread once it sees this.
  if (spare_ && spare_->ready() && spare_->get().connection) spare_->get().connection->retire();
  spare_ = nullptr;
  ConnectionPtr last = std::move(state_.send);
  state_ = PoolState{};
  return last;
}

}  // namespace zem
