// A process-wide object that is built on first use and never destroyed: for what
// threads nobody joins (idle cached threads, connection threads, the state keeper,
// page-load loggers) may still use while the process runs its exit destructors.
// The object lives inside the holder, not on the heap, so a leak check sees nothing
// and no pointer is kept beside it. Declare it as a function's `static`; the holder
// itself is trivially destroyed, so nothing is registered to run at exit.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

namespace zem {

template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace zem
