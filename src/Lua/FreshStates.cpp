#include "Lua/FreshStates.h"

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

scripting::OwnedState makeState() {
  scripting::OwnedState state = scripting::newstate();
  scripting::openlibs(state.get());
  return state;
}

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
      if (states_.size() < kTopUpBelow && !toppingUp_) topUp = toppingUp_ = true;
    }
    if (topUp) startTopUp();
    return state ? std::move(state) : makeState();
  }

 private:
  void startTopUp() {
    try {
      zem::spawn([this] { topUp(); }, "fresh lua states");
    } catch (...) {
      // No thread to be had: pages make their states themselves meanwhile.
      std::lock_guard<std::mutex> lock(mutex_);
      toppingUp_ = false;
    }
  }

  // The only top-up running: takers only lower the count meanwhile.
  void topUp() noexcept {
    while (true) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (states_.size() >= kStock) {
          toppingUp_ = false;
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
        toppingUp_ = false;
        return;
      }
      states_.push_back(std::move(state));
    }
  }

  std::mutex mutex_;
  std::vector<scripting::OwnedState> states_;
  bool toppingUp_ = false;
};

// Never destroyed: a top-up may still run while the process exits.
Stock& stock() {
  static Stock* states = new Stock;
  return *states;
}

}  // namespace

scripting::OwnedState take_fresh_state() { return stock().take(); }

}  // namespace pelliway
