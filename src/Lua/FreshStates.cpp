#include "Lua/FreshStates.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <vector>

#include "Zem/Concurrent.h"

namespace pelliway {
namespace {

// A page without loaded state runs two fresh instances; a stock this size covers a
// few pages between two top-ups.
constexpr size_t kStock = 8;
// A top-up starts once the stock is this low, not after every take.
constexpr size_t kTopUpBelow = kStock / 2;
// States given back within this span of the first are closed together: a page's
// two closes cost its thread one wake-up of the keeper at most.
constexpr auto kGathering = std::chrono::milliseconds(2);

scripting::OwnedState makeState() {
  scripting::OwnedState state = scripting::newstate();
  scripting::openlibs(state.get());
  return state;
}

// The stock and its keeper: one thread, started on first need, that closes the
// states given back and tops the stock up. A work order is a state to close, or
// none for "top up".
class Stock {
 public:
  scripting::OwnedState take() {
    scripting::OwnedState state;
    bool topUp = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!states_.empty()) {
        state = std::move(states_.back());
        states_.pop_back();
      }
      if (states_.size() < kTopUpBelow && !topUpAsked_) topUp = topUpAsked_ = true;
    }
    if (topUp && !order(nullptr)) {
      std::lock_guard<std::mutex> lock(mutex_);
      topUpAsked_ = false;  // pages make their states themselves meanwhile
    }
    return state ? std::move(state) : makeState();
  }

  // Without a keeper to be had, the state is closed here, as order() drops it.
  void giveBack(scripting::OwnedState state) { (void)order(std::move(state)); }

 private:
  // Hands an order to the keeper, starting it when it is not running yet; false
  // when it cannot be started (a state to close is then closed here).
  bool order(scripting::OwnedState closing) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!keeperStarted_) {
        try {
          zem::spawn([this] { keep(); }, "fresh lua states");
        } catch (...) {
          return false;
        }
        keeperStarted_ = true;
      }
    }
    orders_.write(std::move(closing));
    return true;
  }

  [[noreturn]] void keep() noexcept {
    while (true) {
      std::deque<scripting::OwnedState> orders = orders_.readAllGathered(kGathering);
      bool topUp = false;
      for (scripting::OwnedState& closing : orders) {
        if (!closing) topUp = true;
        closing.reset();
      }
      if (topUp) fill();
    }
  }

  void fill() noexcept {
    while (true) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (states_.size() >= kStock) {
          topUpAsked_ = false;
          return;
        }
      }
      scripting::OwnedState state;
      try {
        state = makeState();
      } catch (...) {
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (!state) {
        topUpAsked_ = false;
        return;
      }
      states_.push_back(std::move(state));
    }
  }

  std::mutex mutex_;
  std::vector<scripting::OwnedState> states_;
  bool topUpAsked_ = false;
  bool keeperStarted_ = false;
  zem::Channel<scripting::OwnedState> orders_;
};

// Never destroyed: its keeper runs while the process exits.
Stock& stock() {
  static Stock* states = new Stock;
  return *states;
}

}  // namespace

scripting::OwnedState take_fresh_state() { return stock().take(); }

void close_used_state(scripting::OwnedState state) {
  if (state) stock().giveBack(std::move(state));
}

}  // namespace pelliway
