// The last value one thread worked out from a key, for a value asked for many times
// over with the same key (the same status text, the same cookie, the same world):
// the thread keeps one key and its value, and works it out again only for another
// key. A value that fails to be made is not kept, so it fails again next time.
// Not shared between threads: hold it `thread_local`.
#pragma once

#include <utility>

namespace zem {

template <class Key, class Value>
class LastValue {
 public:
  // The value for `key`: the kept one when `key` equals the last, else `make()`'s,
  // which is then kept. What `make` throws goes to the caller, the last value kept.
  template <class Make>
  const Value& get(const Key& key, Make&& make) {
    if (known_ && key_ == key) return value_;
    Value made = std::forward<Make>(make)();
    known_ = false;  // until both are in: a failed copy keeps nothing
    key_ = key;
    value_ = std::move(made);
    known_ = true;
    return value_;
  }

 private:
  bool known_ = false;
  Key key_{};
  Value value_{};
};

}  // namespace zem
