#pragma once
// A secret a person typed for an agent's login prompt. It travels from the answer to the
// port's transaction and nowhere else; every buffer that held it is zeroed when it lets go,
// moves included (a moved-from short string keeps its bytes otherwise).
#include <string>
#include <string_view>

namespace zarv_daemon::approvals {

// Zeroes the whole buffer of `s`, then empties it.
void wipe(std::string& s);

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& o) noexcept : text_(std::move(o.text_)) { wipe(o.text_); }
  SecretText& operator=(SecretText&& o) noexcept {
    if (this != &o) {
      wipe(text_);
      text_ = std::move(o.text_);
      wipe(o.text_);
    }
    return *this;
  }
  ~SecretText() { wipe(text_); }

  std::string_view view() const { return text_; }
  size_t size() const { return text_.size(); }
  // Removes every carriage return and line feed (a typed Enter is not part of the secret).
  void strip_line_breaks();
  // Hands the text to its one consumer (the port's transaction); this object is left empty.
  std::string take() &&;

 private:
  std::string text_;
};

}  // namespace zarv_daemon::approvals
