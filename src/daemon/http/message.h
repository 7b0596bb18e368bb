#pragma once
// Plain HTTP requests and responses as the web console's handlers see them: no server library
// in sight, so that handlers are tested as functions. The server turns the wire's messages
// into these and back.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarv_daemon::http {

// Header fields in the order they came; names compare without regard to case.
struct Headers {
  std::vector<std::pair<std::string, std::string>> fields;

  void add(std::string name, std::string value) { fields.emplace_back(std::move(name), std::move(value)); }
  // Every value of the field, in order.
  std::vector<std::string_view> all(std::string_view name) const;
  // The value when the field occurs exactly once.
  std::optional<std::string_view> one(std::string_view name) const;
  // The first value.
  std::optional<std::string_view> first(std::string_view name) const;
  // Replaces every value of the field by one (appended at the end when it was absent).
  void set(std::string_view name, std::string value);
};

bool iequals(std::string_view a, std::string_view b);

struct Request {
  std::string method;
  std::string target;  // origin form: path and query
  Headers headers;
  std::string body;
};

struct Response {
  unsigned status = 200;
  Headers headers;  // Content-Length is the server's
  std::string body;
  // Borrowed constant data sent instead of `body` (pages and assets live in the program).
  std::optional<std::string_view> static_body;

  std::string_view payload() const { return static_body ? *static_body : std::string_view(body); }
};

inline constexpr std::string_view TEXT_PLAIN = "text/plain; charset=utf-8";

Response empty(unsigned status);
Response text(unsigned status, std::string body);

// Cache-Control "no-store" and Referrer-Policy "no-referrer", replacing earlier values.
Response private_response(Response r);

}  // namespace zarv_daemon::http
