// Where the items left on a pool connection go when it ends: which fail, with which
// failure, and which go out again. A pure decision, taken under the pool's lock by
// the reader of the connection that ended.
#pragma once

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "Zem/Client/PoolEntry.h"

namespace zem {

// How the pool stood toward the connection when it ended.
enum class PoolStanding {
  Current,   // it was the pool's current connection
  Replaced,  // another connection is current (an idle one was replaced, say)
  Alone,     // it was replaced and the pool holds no connection now
};

// How a connection ended, as its reader saw it at the answer that ended it.
struct ConnectionEnd {
  // What ended it; null after its last request, an answer saying "Connection:
  // close" or an answer read to the end of the stream.
  std::exception_ptr failure;
  // A GET that met a kept connection the server had dropped: it goes out again,
  // before anything else.
  std::optional<PoolItem> retry;
  PoolStanding standing = PoolStanding::Current;
};

// What becomes of the items left behind the answer that ended a connection.
struct Rehoming {
  // Where `resend` goes: nowhere (there is nothing to send and no connection to
  // replace), on the current connection, or on a new one opened for it.
  enum class Home { Nowhere, Current, NewConnection };
  Home home = Home::Nowhere;
  std::vector<PoolItem> resend;                                 // in the order they go out
  std::vector<std::pair<PoolItem, std::exception_ptr>> failed;  // in the order written
};

// Decides for `left`, the entries drained from the ended connection's queue in the
// order of writing (marks of a retired connection among them).
Rehoming rehome(std::vector<ConnEntry> left, ConnectionEnd end);

// Delivers the failures of `rehoming` in their order, once each. Never raises.
void deliverFailures(Rehoming& rehoming) noexcept;

}  // namespace zem
