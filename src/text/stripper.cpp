/*
 * Turns raw console bytes into text with a five-state escape parser. shape_line_raw applies cursor
 * moves and erasures to a line rebuilt in a buffer, and shape_line then makes that valid UTF-8;
 * filter drops escapes and most control bytes from a stream, and skip advances the parser without
 * output. They share state_, so a sequence may begin in one call and end in the next, and input
 * must arrive in order. The transitions are written in both shape_line_raw and filter_step and
 * must stay the same if calls are to be mixed on one object.
 */
#include "text/stripper.h"

#include <algorithm>
#include <cstring>

#include "base/digits.h"
#include "base/utf8.h"

namespace zarv_text {

namespace {

constexpr unsigned char ESC = 0x1b, BEL = 0x07, BS = 0x08, TAB = 0x09, LF = 0x0a, CR = 0x0d, DEL = 0x7f;
constexpr size_t CSI_PARAMS_MAX = 32;

inline bool printable(unsigned char b) { return (b >= 0x20 && b != DEL) || b == TAB; }
inline bool csi_final(unsigned char b) { return b >= 0x40 && b <= 0x7e; }

// The end of a run of printable bytes starting at `i`.
size_t printable_run_end(std::string_view bytes, size_t i) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  // ONES and HIGHS hold 0x01 and 0x80 in each byte, so one 64-bit operation tests eight bytes.
  constexpr uint64_t ONES = 0x0101010101010101ull, HIGHS = 0x8080808080808080ull;
  // Eight bytes at a time while none is below 0x20 or DEL (bytes from 0x80 are printable).
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Nonzero exactly when some byte is below 0x20: subtracting 0x20 sets its top bit, and ~w
    // discards bytes from 0x80. A borrow can mark a wrong neighbour, but only when a real one
    // exists, so the test against zero holds.
    uint64_t below_space = (w - ONES * 0x20) & ~w & HIGHS;
    // The XOR turns DEL into a zero byte, which the next line detects in the same way.
    uint64_t x = w ^ (ONES * 0x7f);
    uint64_t del = (x - ONES) & ~x & HIGHS;
    // A TAB also stops the block loop although it is printable; the byte loop below then steps
    // over it and finishes the run.
    if ((below_space | del) != 0) break;
    i += 8;
  }
  while (i < n && printable(p[i])) ++i;
  return i;
}

// The number of a CSI sequence: digits only, fitting 64 bits; empty counts as 0.
bool csi_number(std::string_view params, uint64_t& v) {
  auto n = params.empty() ? uint64_t{0} : zarv_base::parse_digits<uint64_t>(params);
  v = n.value_or(0);
  return n.has_value();
}

}  // namespace

// Positions count bytes, not characters, and pos never exceeds out.size(); the subtractions below
// rely on that. The buffer must not overlap the input, since it is cleared first.
void Stripper::shape_line_raw(std::string_view bytes, std::string& out) {
  out.clear();
  size_t pos = 0;
  char params[CSI_PARAMS_MAX];
  size_t nparams = 0;
  // A line may begin inside a sequence opened on an earlier line: its parameters are lost,
  // so it cannot act.
  bool collecting = false;
  const size_t n = bytes.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    switch (state_) {
      case State::Normal:
        if (printable(b)) {
          // A run of text at once: it overwrites what lies after the position, then extends
          // the line.
          size_t j = printable_run_end(bytes, i + 1);
          size_t len = j - i;
          // With "abc", a CR and then "X", one byte is overwritten and none appended, giving
          // "Xbc".
          size_t over = std::min(len, out.size() - pos);
          std::memcpy(out.data() + pos, bytes.data() + i, over);
          out.append(bytes.data() + i + over, len - over);
          pos += len;
          // The loop's own ++i then lands on the first byte after the run.
          i = j - 1;
        } else if (b == BS) {
          // At the end of the line a backspace deletes the last byte; further left it just moves
          // the position, so text already there stays until overwritten.
          if (pos == out.size() && !out.empty()) {
            out.pop_back();
            pos = out.size();
          } else if (pos > 0) {
            --pos;
          }
        } else if (b == CR) {
          pos = 0;
        } else if (b == ESC) {
          state_ = State::Escape;
        }
        break;
      case State::Escape:
        if (b == '[') {
          nparams = 0;
          collecting = true;
          state_ = State::Csi;
        } else if (b == ']') {
          state_ = State::Osc;
        } else {
          state_ = State::Normal;
        }
        break;
      case State::Csi:
        if (csi_final(b)) {
          uint64_t v;
          // Without intact parameters, or with ones that are not a plain number such as "1;2", the
          // sequence is consumed but changes nothing.
          if (collecting && csi_number(std::string_view(params, nparams), v)) {
            // A missing or zero count means one step. K and G read v itself, where zero has its
            // own meaning.
            uint64_t count = std::max<uint64_t>(v, 1);
            switch (b) {
              case 'C':
                // Clamping the count before the addition keeps a huge number from wrapping around.
                // With 5 bytes, position 3 and count 10, this is min(5, 3 + 5) = 5.
                pos = static_cast<size_t>(std::min<uint64_t>(out.size(), pos + std::min<uint64_t>(count, out.size())));
                break;
              case 'D':
                pos = count >= pos ? 0 : pos - static_cast<size_t>(count);
                break;
              case 'G':
                // Columns are counted from 1, so 3 gives position 2; an empty or zero parameter
                // gives the line start.
                pos = v == 0 ? 0 : static_cast<size_t>(std::min<uint64_t>(out.size(), v - 1));
                break;
              case 'K':
                if (v == 0) {
                  out.resize(pos);
                } else if (v == 2) {
                  out.clear();
                  pos = 0;
                }
                break;
              case 'P':
                if (pos < out.size()) {
                  size_t k = static_cast<size_t>(std::min<uint64_t>(count, out.size() - pos));
                  out.erase(pos, k);
                }
                break;
              default:
                break;
            }
          }
          nparams = 0;
          collecting = false;
          state_ = State::Normal;
        } else if (collecting) {
          // An overlong sequence loses its effect, yet the state stays Csi so that the rest of it
          // is not shown as text.
          if (nparams == CSI_PARAMS_MAX) collecting = false;
          else params[nparams++] = static_cast<char>(b);
        }
        break;
      case State::Osc:
        if (b == BEL) state_ = State::Normal;
        else if (b == ESC) state_ = State::OscEscape;
        break;
      case State::OscEscape:
        state_ = b == '\\' ? State::Normal : State::Osc;
        break;
    }
  }
}

std::string Stripper::shape_line(std::string_view bytes) {
  std::string raw;
  shape_line_raw(bytes, raw);
  return zarv_base::lossy_utf8(raw);
}

namespace {

// One step of the stream parser; returns true when the byte is kept.
inline bool filter_step(Stripper::State& s, unsigned char b) {
  using State = Stripper::State;
  switch (s) {
    case State::Normal:
      if (b == ESC) {
        s = State::Escape;
        return false;
      }
      // Bytes from 0x80 pass unchanged, so UTF-8 text survives even when a character is split
      // between calls.
      return b >= 0x20 ? b != DEL : (b == BS || b == TAB || b == LF || b == CR);
    case State::Escape:
      s = b == '[' ? State::Csi : b == ']' ? State::Osc : State::Normal;
      return false;
    case State::Csi:
      if (csi_final(b)) s = State::Normal;
      return false;
    case State::Osc:
      if (b == BEL) s = State::Normal;
      else if (b == ESC) s = State::OscEscape;
      return false;
    case State::OscEscape:
      s = b == '\\' ? State::Normal : State::Osc;
      return false;
  }
  return false;
}

}  // namespace

std::string Stripper::filter(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) {
    if (filter_step(state_, b)) out.push_back(static_cast<char>(b));
  }
  return out;
}

void Stripper::skip(std::string_view bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    if (state_ == State::Normal) {
      // Only an ESC leaves the normal state.
      const void* e = std::memchr(bytes.data() + i, ESC, n - i);
      if (!e) return;
      // Everything before the ESC would leave the state as it is, so the parser can jump straight
      // to it.
      i = static_cast<size_t>(static_cast<const char*>(e) - bytes.data());
    }
    filter_step(state_, static_cast<unsigned char>(bytes[i]));
    ++i;
  }
}

}  // namespace zarv_text
