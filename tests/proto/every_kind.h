#pragma once
// One default-valued message of every kind of Request or Reply, in the kinds' order.
#include <cstddef>
#include <utility>
#include <variant>
#include <vector>

namespace proto_test {

template <class T, size_t I>
T kind_at() {
  return T(std::variant_alternative_t<I, typename T::Variant>{});
}
template <class T, size_t... I>
std::vector<T> every_kind(std::index_sequence<I...>) {
  return {kind_at<T, I>()...};
}
template <class T>
std::vector<T> every_kind() {
  return every_kind<T>(std::make_index_sequence<std::variant_size_v<typename T::Variant>>());
}

}  // namespace proto_test
