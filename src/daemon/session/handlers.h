#pragma once
// Handler sets: one callable per request kind, put together with `overloaded{…}` and applied
// with std::visit, so a kind without a handler does not compile.

namespace zarv_daemon::session {

template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
overloaded(Fs...) -> overloaded<Fs...>;

}  // namespace zarv_daemon::session
