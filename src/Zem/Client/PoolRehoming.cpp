#include "Zem/Client/PoolRehoming.h"

#include <exception>
#include <utility>
#include <vector>

#include "Zem/Core/ByteStream.h"
#include "Zem/Core/Errors.h"

namespace zem {
namespace {

// A request that may go out a second time after its connection failed.
bool repeatable(const ConnEntry& entry) {
  if (!entry.sent.failure && !entry.sent.written) return true;  // never written
  return entry.item->request.method.kind() == RequestMethod::Get;
}

// What a written request that cannot be sent again receives when its connection
// ends before answering it.
std::exception_ptr unansweredFailureFor(const std::exception_ptr& cause) {
  if (cause) return cause;
  return std::make_exception_ptr(IoError::general(
      "The game server closed the connection before answering; the request was not sent again"));
}

Rehoming::Home homeFor(PoolStanding standing, bool anythingToSend) {
  switch (standing) {
    case PoolStanding::Current:
      return Rehoming::Home::NewConnection;
    case PoolStanding::Replaced:
      // A replaced connection hands its items to the one that replaced it.
      return Rehoming::Home::Current;
    case PoolStanding::Alone:
      break;
  }
  return anythingToSend ? Rehoming::Home::NewConnection : Rehoming::Home::Nowhere;
}

}  // namespace

Rehoming rehome(std::vector<ConnEntry> left, ConnectionEnd end) {
  Rehoming rehoming;
  if (end.retry) rehoming.resend.push_back(std::move(*end.retry));
  // Answers come in the order written, so once one timed out none written after it
  // can come in time: those fail with it now rather than wait out their own limit
  // on a new connection. What was never written still goes out.
  const bool timedOut = isTimeLimitFailure(end.failure);
  for (auto& entry : left) {
    if (!entry.item) continue;
    if (timedOut && entry.sent.written) {
      rehoming.failed.emplace_back(std::move(*entry.item), end.failure);
    } else if (repeatable(entry)) {
      rehoming.resend.push_back(std::move(*entry.item));
    } else {
      // Written and not answered: it may have run on the server, and a game action
      // must not happen twice.
      rehoming.failed.emplace_back(std::move(*entry.item), entry.sent.failure
                                                               ? entry.sent.failure
                                                               : unansweredFailureFor(end.failure));
    }
  }
  rehoming.home = homeFor(end.standing, !rehoming.resend.empty());
  return rehoming;
}

void deliverFailures(Rehoming& rehoming) noexcept {
  for (auto& [item, failure] : rehoming.failed) deliver(item, failure);
  rehoming.failed.clear();
}

}  // namespace zem
