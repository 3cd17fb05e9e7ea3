// The connections of one pool over time: the first, opened on a thread of its own
// as the pool starts; the current one, which items go out on; the spare, opened on
// a thread of its own when the current one has few requests left, and taken as the
// next while it is usable; and the retiring of what the pool lets go.
//
// The pool's lock is the connector's: every method but start and awaitFirstAttempt
// is called with it held (the annotations say so), and the connector's own threads
// take it for what they change.
#pragma once

#include <memory>
#include <string>

#include "Zem/Base/ThreadSafety.h"
#include "Zem/Base/Time.h"
#include "Zem/Client/Pool.h"
#include "Zem/Client/PoolConnection.h"
#include "Zem/Core/Concurrent.h"
#include "Zem/Core/UtilTypes.h"

namespace zem {

// The current connection and what the pool counts about it.
struct PoolState {
  ConnectionPtr send;  // the current connection; null while the pool holds none
  UtcTime lastactivity;
  // Items sent on the current connection and not yet answered: kept as the pool's
  // load for whoever reads its state in a debugger. Nothing decides on it, since an
  // ended connection's leftovers are what its own queue holds.
  int pending = 0;
};

class PoolConnector {
 public:
  PoolConnector(std::string address, PoolClock clock, PoolConnect connect);
  PoolConnector(const PoolConnector&) = delete;
  PoolConnector& operator=(const PoolConnector&) = delete;

  // The pool's lock.
  Mutex& poolLock() RETURN_CAPABILITY(mutex_) { return mutex_; }

  // Opens the first connection on a thread of its own, so the first item need not
  // wait for the connect; without that thread the first item connects. `owner`
  // serves the readers of every connection this opens. Without the pool's lock.
  void start(const std::shared_ptr<PoolConnectionOwner>& owner) EXCLUDES(mutex_);
  // Returns once the first attempt to open a connection has finished. Without the
  // pool's lock.
  void awaitFirstAttempt() EXCLUDES(mutex_);

  // The current connection; null while the pool holds none.
  PoolConnection* current() const REQUIRES(mutex_) { return state_.send.get(); }
  bool isCurrent(const ConnectionPtr& connection) const REQUIRES(mutex_) {
    return state_.send == connection;
  }

  // True when `item` may go out on the current connection now (the clock is read):
  // there is one, its last answer is within the idle limit, and the server has not
  // closed it before an item that could not go out again.
  bool takes(const PoolItem& item) const REQUIRES(mutex_);

  // Retires the current connection (it answers what was written on it, then ends)
  // and holds none.
  void retireCurrent() REQUIRES(mutex_);
  // Holds no connection; the one that was current is left as it is.
  void letGoCurrent() REQUIRES(mutex_) { state_ = PoolState{}; }
  // Makes the next connection current: the spare while it is usable, else a new
  // one. The clock is read before connecting, and the connection's reader runs
  // before anything is sent on it. Raises when the connect fails, holding none.
  void openNext() REQUIRES(mutex_);

  // Sends on the current connection, which must be there, and counts the item.
  void send(PoolItem item) REQUIRES(mutex_);
  // The current connection's answer was delivered and it goes on.
  void answered() REQUIRES(mutex_);
  // Opens the next connection on a thread of its own, once. Without a thread, or
  // when the connect fails, the next connection is opened when needed, as without
  // a spare.
  void askForSpare() REQUIRES(mutex_);

  // No client is left: the current connection and a spare that is ready are
  // retired, and whatever the pool opens from now on is retired once it has its
  // items. Returns the connection that was current, for the caller to let go of
  // outside the pool's lock.
  [[nodiscard]] ConnectionPtr retire() REQUIRES(mutex_);
  bool retired() const REQUIRES(mutex_) { return retired_; }

 private:
  // A connection opened ahead of need: null when its connect failed.
  struct Spare {
    ConnectionPtr connection;
    UtcTime opened;  // read before connecting
  };

  static bool spareUsable(const Spare& spare, const UtcTime& now);
  ConnectionPtr connectWithReader(bool ahead) const;

  const std::string address_;
  const PoolClock clock_;
  const PoolConnect connect_;
  Mutex mutex_;
  std::weak_ptr<PoolConnectionOwner> owner_;  // set by start, before any thread
  PoolState state_ GUARDED_BY(mutex_);
  // Set once no client is left.
  bool retired_ GUARDED_BY(mutex_) = false;
  // The next connection, asked for ahead of need (null when none is); its thread
  // fills it without the pool's lock.
  Pending<Spare> spare_ GUARDED_BY(mutex_);
  // Filled when the first attempt to open a connection has finished.
  Pending<Unit> firstAttempt_ = makePending<Unit>();
};

}  // namespace zem
