#pragma once
// Places for connections that are past their request's header: reading its body, waiting for
// their turn, being answered, or running a console session. Connections still waiting for a
// header hold none (they are closed first when connections run short).
//
// Everyone but owners shares `shared` places; owners may take any place the connection cap
// leaves, so a crowd without an owner's sign-in (however many connections, and whatever it
// holds them with) always leaves the places beyond `shared` to owners. One sign-in has at most
// `per_sign_in` requests under way at once, so one token (an agent's /mcp calls, a script's
// requests) cannot take the shared places from every other sign-in. Console sessions count
// under their own per-sign-in limit instead.
//
// Used on the io thread only.
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace zarv_daemon::http {

class Room : public std::enable_shared_from_this<Room> {
 public:
  enum class Refusal { Busy, TooManyForSignIn };

  // A held place; its end gives the place back.
  class Seat {
   public:
    Seat(std::shared_ptr<Room> room, bool owner, std::optional<std::string> sign_in)
        : room_(std::move(room)), owner_(owner), sign_in_(std::move(sign_in)) {}
    Seat(Seat&& other) noexcept = default;
    Seat& operator=(Seat&&) = delete;
    ~Seat();

   private:
    std::shared_ptr<Room> room_;
    bool owner_;
    std::optional<std::string> sign_in_;
  };

  Room(size_t shared, size_t per_sign_in) : shared_(shared), per_sign_in_(per_sign_in) {}

  // A place for a request of an owner or not, counted under `sign_in` when it has one.
  std::expected<Seat, Refusal> enter(bool owner, std::optional<std::string> sign_in);

  size_t others() const { return others_; }
  size_t per_sign_in() const { return per_sign_in_; }

 private:
  size_t shared_;
  size_t per_sign_in_;
  size_t others_ = 0;                          // places held by anyone but owners
  std::map<std::string, size_t> by_sign_in_;   // requests under way per sign-in
};

}  // namespace zarv_daemon::http
