// Value: one plain copyable value behind a reader-writer lock.
//
// Types that would share storage with the caller (pointers, maps, slices) are refused at compile
// time: a copy handed out by Get must not alias the held value.
//
// Thread safety: any number of concurrent readers and one writer.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvex::xsync {

namespace detail {
template <class T> struct isMap : std::false_type {};
template <class... A> struct isMap<std::map<A...>> : std::true_type {};
template <class... A> struct isMap<std::unordered_map<A...>> : std::true_type {};
template <class T> struct isPointer : std::is_pointer<T> {};
template <class T> struct isPointer<std::shared_ptr<T>> : std::true_type {};
template <class T, class D> struct isPointer<std::unique_ptr<T, D>> : std::true_type {};
template <class T> struct isPointer<std::weak_ptr<T>> : std::true_type {};
template <class T> struct isSlice : std::false_type {};
template <class... A> struct isSlice<std::vector<A...>> : std::true_type {};
template <class T, size_t N> struct isSlice<std::span<T, N>> : std::true_type {};
}  // namespace detail

template <class T>
class Value {
  static_assert(!detail::isMap<T>::value, "xsync.Value does not support map types; use xsync.Map");
  static_assert(!detail::isPointer<T>::value, "xsync.Value does not support pointer types");
  static_assert(!detail::isSlice<T>::value, "xsync.Value does not support slice types; use xsync.Slice");
  static_assert(std::is_copy_constructible_v<T>, "xsync.Value holds copyable values");

 public:
  explicit Value(T initial = T{}) : v_(std::move(initial)) {}

  T Get() const {
    std::shared_lock lk(mu_);
    return v_;
  }

  void Set(T v) {
    std::unique_lock lk(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::shared_mutex mu_;
  T v_;
};

template <class T>
Value<T> NewValue(T initial) {
  return Value<T>(std::move(initial));
}

}  // namespace orvex::xsync
