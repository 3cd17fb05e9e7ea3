// What a pool connection's queue holds, and how an item of the pool gets its
// outcome. Shared by the connection, its reader and the re-homing of its items.
#pragma once

#include <exception>
#include <optional>

#include "Zem/Client/Pool.h"
#include "Zem/Core/ByteStream.h"

namespace zem {

// What writing an item on a connection gave: a failure, or whether it was written
// (only the first `requestsPerConnection` are) and whether it was the last one.
struct SendResult {
  std::exception_ptr failure;
  bool written = false;
  bool last = false;
  ByteStream::Clock::time_point writtenAt{};  // where the answer's deadline counts from
};

// One entry of a connection's queue. An entry without an item marks the end of a
// retired connection: nothing is sent on it after that.
struct ConnEntry {
  SendResult sent;
  std::optional<PoolItem> item;
};

// Fills the item's reply (the failure when there is one), then runs its hook; a
// failing hook never reaches the pool.
void deliver(PoolItem& item, std::exception_ptr failure, std::optional<PoolReply> reply = {});

}  // namespace zem
