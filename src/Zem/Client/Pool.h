// The connection pool of one browser session: one keep-alive connection to the
// game server (or the upstream proxy) at a time, with the requests pipelined on
// it. Each request is written by the thread that puts it on the pool, under the
// pool's lock; the connection's reader thread reads the answers in the order
// written and hands each to its own item.
//
// A connection carries at most `requestsPerConnection` requests. After its last
// one, an answer saying "Connection: close", an answer read to the end of the
// stream, or a failure, the requests queued behind that may be repeated (never
// written, or GET) go out on a new connection; a written POST fails rather than
// risk running twice, since the server may have acted on it. An item dispatched
// more than `idleReconnectSeconds` after the connection's last answer goes out on
// a new connection; the old one answers its own items and is then closed.
//
// Every item put on the pool gets exactly one outcome in its `reply`; socket
// waits have the time limits of Zem/Core/Network.h, and each answer must be whole
// within `wholeAnswer` of its request's write, so a stalled or trickling server
// gives the waiting client a failure, never a hang. A read that runs out of time
// retires the connection at once: the items written on it after that one fail
// with the same failure, those never written go out on a new connection.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "Zem/Base/Limits.h"
#include "Zem/Base/ThreadSafety.h"
#include "Zem/Base/Time.h"
#include "Zem/Core/ByteStream.h"
#include "Zem/Core/Concurrent.h"
#include "Zem/Core/Uri.h"
#include "Zem/Core/UtilTypes.h"
#include "Zem/HttpLowlevel/Message.h"

namespace zem {

// Both are set in Zem/Limits.h.
inline constexpr int requestsPerConnection = poolRequestsPerConnection;
inline constexpr int idleReconnectSeconds = poolIdleReconnectSeconds;

// An answer as the pool delivers it.
struct PoolReply {
  Uri uri;              // the item's `uri`, unchanged
  std::string body;     // bytes, as the codec read them
  HeaderPairs headers;  // in the order received, canonical names
  ResponseCode code{};  // 302 is {3, 0, 2}
};

// What a client puts on the pool's channel (the pooled fetch builds these).
struct PoolItem {
  PoolItem() = default;
  PoolItem(Uri target, Request sent, Pending<PoolReply> answer, RefType context,
           std::function<void()> whenAnswered = {})
      : uri(std::move(target)),
        request(std::move(sent)),
        reply(std::move(answer)),
        ref(std::move(context)),
        onReply(std::move(whenAnswered)) {}

  Uri uri;                   // the absolute request URI, as mkRequest returned it
  Request request;           // written as its head's wire form, then its body
  Pending<PoolReply> reply;  // filled exactly once: the reply or the failure
  RefType ref;               // the request's context, for the HTTP trace lines
  // Run once right after `reply` is filled, on a thread of the pool (possibly with
  // the pool's lock held): it must not block. The pooled fetch finishes its answer
  // here rather than on a thread of its own. May be empty.
  std::function<void()> onReply;
  // Written right behind this item, in the same step under the pool's lock, so no
  // other request comes between them (the status query that follows a page). It
  // gets its own outcome, and fails with this one when this one cannot be sent.
  std::shared_ptr<PoolItem> behind;
  // Set when the item goes out again because a reused connection turned out to be
  // closed by the server; it goes out again at most once for that reason.
  bool resentAfterStaleConnection = false;
};

// The reading of the pool's clock; replaceable so tests can move time.
using PoolClock = std::function<UtcTime()>;

// Opens a connection to the pool's address; replaceable so tests can slow it down.
using PoolConnect = std::function<std::shared_ptr<ByteStream>(const std::string& address)>;

struct PoolOptions {
  PoolClock clock;      // empty: the system clock (nowUtc)
  PoolConnect connect;  // empty: openTCPConnection
};

class Pool;

// The clients' side of a pool, shared by every request of a session and by every
// context that names it, however old. Thread-safe.
class ConnectionPool {
 public:
  ConnectionPool(std::string address, PoolOptions options);
  // The pool's connection is retired: what was written on it is still answered, then
  // it is closed.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Sends the item in the caller's thread, on the pool's connection (connecting
  // first when it has none or has been idle too long), and returns; its reply
  // comes later. Items reach the server in the order of these calls. Never raises:
  // a failure goes to the item's reply.
  void write(PoolItem item);

  // Lets the pool go with its threads and its game-server connection, once what was
  // written on it is answered; the next write starts a new one. For a session that
  // has been silent a long time.
  void release();

 private:
  std::shared_ptr<Pool> current();

  const std::string address_;
  const PoolOptions options_;
  Mutex mutex_;
  std::shared_ptr<Pool> pool_ GUARDED_BY(mutex_);  // null once released, until the next write
};

// Starts a pool for the host and port of `address` (an absolute URL such as
// "http://game.invalid/" or "proxy://127.0.0.1:3128/"; only host and port count)
// and returns it at once: the first connection is opened on a thread of its own,
// and the first item waits for that attempt. The pool runs while any copy of the
// returned pointer is held, and ends once none is and its items are answered.
PoolChannel mkConnectionPool(const std::string& address, PoolOptions options = {});

}  // namespace zem
