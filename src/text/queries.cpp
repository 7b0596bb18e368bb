/*
 * Copies a byte stream through, leaving out complete escape sequences that ask the terminal to
 * reply. Plain bytes go out in runs; from an ESC on, push gathers bytes in pending_ until the
 * sequence ends or grows too long, and end_sequence then releases or discards them. State carries
 * over between calls, so one filter must get the chunks of one stream in order.
 */
#include "text/queries.h"

#include <cstring>

namespace zarv_text::queries {

namespace {
constexpr char ESC = 0x1b, BEL = 0x07;
}

// Clears pending_, so views into it, such as params and body in push, are dead after this call and
// the verdict must be worked out first.
void QueryFilter::end_sequence(std::string& out, bool drop) {
  if (!drop) out += pending_;
  pending_.clear();
  state_ = State::Ground;
  after_escape_ = false;
}

std::string QueryFilter::push(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + pending_.size());
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    if (state_ == State::Ground) {
      const void* e = std::memchr(bytes.data() + i, ESC, n - i);
      size_t stop = e ? static_cast<size_t>(static_cast<const char*>(e) - bytes.data()) : n;
      out.append(bytes.data() + i, stop - i);
      i = stop;
      if (i == n) break;
      pending_.assign(1, ESC);
      state_ = State::Escape;
      ++i;
      continue;
    }
    char b = bytes[i++];
    pending_.push_back(b);
    switch (state_) {
      case State::Ground:
        break;
      case State::Escape:
        after_escape_ = false;
        if (b == 'P') state_ = State::Dcs;
        else if (b == '[') state_ = State::Csi;
        else if (b == ']') state_ = State::Osc;
        else end_sequence(out, false);
        break;
      case State::Csi: {
        unsigned char u = static_cast<unsigned char>(b);
        if (u >= 0x40 && u <= 0x7e) {
          // Strips ESC, [ and the final byte: ESC[>q leaves ">", which makes that q a query.
          std::string_view params = std::string_view(pending_).substr(2, pending_.size() - 3);
          bool drop = false;
          if (b == 'c' || b == 'n' || b == 't') drop = true;
          else if (b == 'p') drop = params.find('$') != std::string_view::npos;
          else if (b == 'q') drop = !params.empty() && params.front() == '>';
          end_sequence(out, drop);
        } else if (pending_.size() > QUERY_PENDING_MAX) {
          // Too long to hold: released undropped, and what follows counts as plain text.
          end_sequence(out, false);
        }
        break;
      }
      case State::Osc:
      case State::Dcs: {
        bool ends = (state_ == State::Osc && b == BEL) || (b == '\\' && after_escape_);
        if (ends) {
          std::string_view body = std::string_view(pending_).substr(2);
          bool drop = state_ == State::Dcs ? (body.starts_with("$q") || body.starts_with("+q"))
                                           : body.find(";?") != std::string_view::npos;
          end_sequence(out, drop);
        } else {
          after_escape_ = b == ESC;
          if (pending_.size() > QUERY_PENDING_MAX) end_sequence(out, false);
        }
        break;
      }
    }
  }
  return out;
}

}  // namespace zarv_text::queries
