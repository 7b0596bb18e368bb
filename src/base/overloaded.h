#pragma once
// A visitor made of one callable per alternative, for std::visit: an alternative without a
// callable does not compile, where a chain of get_if would fall through silently.

namespace zarv_base {

template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
overloaded(Fs...) -> overloaded<Fs...>;

}  // namespace zarv_base
