#include "Lua/FreshStates.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "Lua/Bridge.h"
#include "Zem/Base/Limits.h"
#include "Zem/Base/NoDestructor.h"
#include "Zem/Base/ThreadSafety.h"
#include "Zem/Core/Concurrent.h"

namespace pelliway {
namespace {

scripting::OwnedState makeState() {
  scripting::OwnedState state = scripting::newstate();
  scripting::openlibs(state.get());
  return state;
}

PreparedState makePrepared(const std::string& level) {
  PreparedState prepared{makeState(), std::make_shared<ScriptContext>()};
  prepare_script_state(prepared.context, level, prepared.state.get());
  return prepared;
}

// The states of one kind (bare, or prepared for one level) ready to be taken.
struct Shelf {
  std::function<PreparedState()> make;
  std::vector<PreparedState> items;
  bool topUpAsked = false;
};

// A work order for the keeper: a state to close, or a shelf to top up.
struct Order {
  scripting::OwnedState closing;
  Shelf* topUp = nullptr;
};

// The shelves and their keeper: one thread, started on first need, that closes the
// states given back and tops the shelves up. Shelves are never removed.
class Stock {
 public:
  Stock() {
    bare_.make = [] { return PreparedState{makeState(), nullptr}; };
  }

  PreparedState take(Shelf& shelf) {
    PreparedState taken;
    bool topUp = false;
    {
      zem::MutexLock lock(mutex_);
      if (!shelf.items.empty()) {
        taken = std::move(shelf.items.back());
        shelf.items.pop_back();
      }
      if (shelf.items.size() < zem::freshStateTopUpBelow && !shelf.topUpAsked)
        topUp = shelf.topUpAsked = true;
    }
    if (topUp && !order(Order{nullptr, &shelf})) {
      zem::MutexLock lock(mutex_);
      shelf.topUpAsked = false;  // pages make their states themselves meanwhile
    }
    return taken.state ? std::move(taken) : shelf.make();
  }

  PreparedState takeBare() { return take(bare_); }

  // The first take of a level makes its state on the spot, so that an unknown
  // level raises to its caller and never gets a shelf.
  PreparedState takePrepared(const std::string& level) {
    Shelf* shelf = nullptr;
    {
      zem::MutexLock lock(mutex_);
      auto found = levels_.find(level);
      if (found != levels_.end()) shelf = found->second.get();
    }
    if (shelf) return take(*shelf);
    PreparedState made = makePrepared(level);
    zem::MutexLock lock(mutex_);
    auto& slot = levels_[level];
    if (!slot) {
      slot = std::make_unique<Shelf>();
      slot->make = [level] { return makePrepared(level); };
    }
    return made;
  }

  // Without a keeper to be had, the state is closed here, as order() drops it.
  void giveBack(scripting::OwnedState state) { (void)order(Order{std::move(state), nullptr}); }

 private:
  // Hands an order to the keeper, starting it when it is not running yet; false
  // when it cannot be started (a state to close is then closed here).
  bool order(Order work) {
    {
      zem::MutexLock lock(mutex_);
      if (!keeperStarted_) {
        try {
          zem::spawn([this] { keep(); }, "fresh lua states");
        } catch (...) {
          return false;
        }
        keeperStarted_ = true;
      }
    }
    orders_.write(std::move(work));
    return true;
  }

  // States to close are gathered a while; a top-up is seen to at once, since the
  // pages are taking from a stock that runs low.
  [[noreturn]] void keep() noexcept {
    while (true) {
      std::deque<Order> orders = orders_.readAll();
      const auto asksTopUp = [](const Order& work) { return work.topUp != nullptr; };
      if (std::none_of(orders.begin(), orders.end(), asksTopUp)) {
        std::this_thread::sleep_for(zem::freshStateCloseGather);
        while (std::optional<Order> more = orders_.tryRead()) orders.push_back(std::move(*more));
      }
      std::vector<Shelf*> topUps;
      for (Order& work : orders) {
        if (work.topUp) topUps.push_back(work.topUp);
        work.closing.reset();
      }
      for (Shelf* shelf : topUps) fill(*shelf);
    }
  }

  void fill(Shelf& shelf) noexcept {
    while (true) {
      {
        zem::MutexLock lock(mutex_);
        if (shelf.items.size() >= zem::freshStateStock) {
          shelf.topUpAsked = false;
          return;
        }
      }
      PreparedState made;
      try {
        made = shelf.make();
      } catch (...) {
      }
      zem::MutexLock lock(mutex_);
      if (!made.state) {
        shelf.topUpAsked = false;
        return;
      }
      shelf.items.push_back(std::move(made));
    }
  }

  // Also what the shelves hold and whether they asked for a top-up.
  zem::Mutex mutex_;
  Shelf bare_;
  std::map<std::string, std::unique_ptr<Shelf>> levels_ GUARDED_BY(mutex_);
  bool keeperStarted_ GUARDED_BY(mutex_) = false;
  zem::Channel<Order> orders_;
};

// Never destroyed: its keeper runs while the process exits.
Stock& stock() {
  static zem::NoDestructor<Stock> states;
  return *states;
}

}  // namespace

scripting::OwnedState take_fresh_state() { return stock().takeBare().state; }

PreparedState take_prepared_state(const std::string& level) { return stock().takePrepared(level); }

void close_used_state(scripting::OwnedState state) {
  if (state) stock().giveBack(std::move(state));
}

}  // namespace pelliway
