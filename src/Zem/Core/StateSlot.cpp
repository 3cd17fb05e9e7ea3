#include "Zem/Core/StateSlot.h"

#include <exception>

#include "Zem/Core/Errors.h"

namespace zem {
namespace {

// Marks a content made by makeLoadedState: created mutable, so it may be changed
// in place once no one else holds it.
struct OwnedState {
  void operator()(LoadedState* state) const { delete state; }
};

}  // namespace

std::shared_ptr<const LoadedState> makeLoadedState(LoadedState state) {
  return std::shared_ptr<LoadedState>(new LoadedState(std::move(state)), OwnedState{});
}

std::shared_ptr<const LoadedState> StateSlot::loaded() const {
  auto content = read();
  if (!content) throw InternalError("The session's state slot is empty");
  return content;
}

void StateSlot::change(const std::function<void()>& queueWrites,
                       const std::function<void(LoadedState&)>& changeMaps) {
  MutexLock lock(changing_);
  (void)loaded();
  // Outside the cell's lock: queuing may name the database, which may read the
  // character summary, and readers never wait for that.
  if (queueWrites) queueWrites();
  std::exception_ptr failure;
  content_.modify(
      [&](std::shared_ptr<const LoadedState> held) -> std::shared_ptr<const LoadedState> {
        try {
          if (!held) throw InternalError("The session's state slot is empty");
          // Under the cell's lock no one can take a new reference, so a count of one
          // means no reader holds this content.
          if (held.use_count() == 1 && std::get_deleter<OwnedState>(held)) {
            changeMaps(const_cast<LoadedState&>(*held));
            return held;
          }
          LoadedState next = *held;
          changeMaps(next);
          return makeLoadedState(std::move(next));
        } catch (...) {
          failure = std::current_exception();
          return held;
        }
      });
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zem
