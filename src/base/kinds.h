#pragma once
// Building a message type that wraps a std::variant of many kinds (Request, Reply, an actor's
// messages) from one kind without compiling the variant's construction at each call site: a
// std::variant builds alternative I through I nested constructors, which for the 55 request
// kinds is some 1,500 functions in every file that builds them all. The wrapper's kind
// constructor hands the kind to one out-of-line function that calls move_into_variant.
#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

namespace zarv_base {

template <class A, class V>
struct KindIndex;
template <class A, class... Ts>
struct KindIndex<A, std::variant<Ts...>> {
  static constexpr size_t value = [] {
    size_t i = 0;
    bool found = ((std::is_same_v<A, Ts> ? true : (++i, false)) || ...);
    return found ? i : sizeof...(Ts);
  }();
};

// The position of A among the alternatives of V, or their count when A is none of them.
template <class A, class V>
inline constexpr size_t kind_index = KindIndex<A, V>::value;

template <class A, class V>
concept KindOf = kind_index<A, V> < std::variant_size_v<V>;

// A variant V holding alternative `idx`, moved from the object at `p` (of that alternative's type).
template <class V, size_t I>
V move_into_variant(void* p) {
  using A = std::variant_alternative_t<I, V>;
  return V(std::in_place_index<I>, std::move(*static_cast<A*>(p)));
}
template <class V, size_t... I>
V move_into_variant_at(size_t idx, void* p, std::index_sequence<I...>) {
  using Fn = V (*)(void*);
  static constexpr Fn table[] = {&move_into_variant<V, I>...};
  return table[idx](p);
}
template <class V>
V move_into_variant(size_t idx, void* p) {
  return move_into_variant_at<V>(idx, p, std::make_index_sequence<std::variant_size_v<V>>());
}

}  // namespace zarv_base
