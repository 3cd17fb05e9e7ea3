// A browser session's state slot: the loaded state (or nothing) and the lock under
// which it changes together with the queuing of its table writes, so memory and the
// state tables take concurrent changes in the same order.
#pragma once

#include <functional>
#include <memory>

#include "Zem/Core/Concurrent.h"
#include "Zem/Core/UtilTypes.h"

namespace zem {

// A content that StateSlot::change may later change in place.
std::shared_ptr<const LoadedState> makeLoadedState(LoadedState state);

// Thread-safe. Readers never wait for a change's database work; changers take the
// slot's lock in turn. Held briefly; never hold two slots at once, nor change a slot
// from inside a database action.
class StateSlot {
 public:
  StateSlot() = default;
  StateSlot(const StateSlot&) = delete;
  StateSlot& operator=(const StateSlot&) = delete;

  // The content; null when the slot is empty.
  std::shared_ptr<const LoadedState> read() const { return content_.read(); }
  // The content; InternalError when the slot is empty.
  std::shared_ptr<const LoadedState> loaded() const;
  // Replaces the content (a load does it from inside holding()).
  void write(std::shared_ptr<const LoadedState> content) { content_.write(std::move(content)); }

  // Under the slot's lock, in one step: checks that the slot holds a state, runs
  // `queueWrites` (the change's table writes, when it has any), then applies
  // `changeMaps` to the content, which must change all or nothing. The maps change in
  // place when the slot holds the only reference to a content made by
  // makeLoadedState, else on a copy, so a reader holding the old content never sees
  // it change. Raises InternalError when the slot is empty, and what the two
  // functions raise, with the content as it was.
  void change(const std::function<void()>& queueWrites,
              const std::function<void(LoadedState&)>& changeMaps) EXCLUDES(changing_);
  void change(const std::function<void(LoadedState&)>& changeMaps) { change({}, changeMaps); }

  // Runs `f()` under the slot's lock and returns what it returns: for work that must
  // see no change go by, such as reading the tables into the slot or writing the
  // content into them. `f` may read and write the slot, never change it.
  template <class F>
  auto holding(F&& f) EXCLUDES(changing_) {
    MutexLock lock(changing_);
    return f();
  }

 private:
  Mutex changing_;
  MutableCell<std::shared_ptr<const LoadedState>> content_;
};

}  // namespace zem
