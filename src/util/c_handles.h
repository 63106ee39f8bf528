// RAII ownership of C library handles: std::unique_ptr with a stateless deleter.
#pragma once

#include <memory>

namespace tarnwell {

template <auto F>
struct CFree {
  template <class T>
  void operator()(T* p) const noexcept {
    F(p);
  }
};

template <class T, auto F>
using CHandle = std::unique_ptr<T, CFree<F>>;

}  // namespace tarnwell
