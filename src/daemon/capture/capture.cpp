/*
 * Follows one command's output from its echo to the next prompt. feed() shapes device chunks into
 * completed lines and runs evaluate(), which settles the echo, then the marker line, then the
 * prompt, each step building on the one before. Nothing is settled until written_at is set, and
 * next_check() says when time alone can change the answer. result() cuts out the lines between
 * echo and marker and fits them to a byte budget.
 */
#include "daemon/capture/capture.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include "base/utf8.h"
#include "text/context.h"
#include "text/render.h"

namespace zarv_daemon::capture {

namespace {

using zarv_proto::control::Context;

// Contexts that count as a prompt when the port has no prompt pattern.
bool prompt_like(std::optional<Context> c) {
  // A line without a classification is no prompt; of the classified contexts only Booting is ruled
  // out.
  if (!c) return false;
  return *c != Context::Booting;
}

std::string_view last_chars(std::string_view text, size_t n) {
  size_t count = zarv_base::count_chars(text);
  if (count <= n) return text;
  // Whole characters are skipped, so in valid UTF-8 the cut never splits one: 30 characters with n
  // = 24 skip 6.
  size_t skip = count - n;
  size_t pos = 0;
  while (skip > 0 && pos < text.size()) {
    // At least one byte per step keeps the walk moving if a stray byte has length 0.
    pos += std::max<size_t>(1, zarv_base::utf8_seq_len(static_cast<unsigned char>(text[pos])));
    --skip;
  }
  // A truncated last sequence can carry pos past the end, where substr would throw.
  if (pos > text.size()) pos = text.size();
  return text.substr(pos);
}

}  // namespace

bool is_prompt(std::string_view text, const zarv_base::Regex& prompt) {
  if (prompt) return zarv_base::regex_search(*prompt, text);
  return prompt_like(zarv_text::context::classify(text, false, Context::Unknown));
}

Capture Capture::make(uint64_t start, std::string_view written, std::optional<std::string_view> token,
                      zarv_base::Regex prompt) {
  Capture c{.shaper = zarv_text::LineShaper(start)};
  c.command = std::string(zarv_base::trim(written));
  if (token) {
    // The token is quoted so that its characters match literally; the one group captures the
    // status digits for evaluate().
    std::string pattern = "^__ZARV_" + RE2::QuoteMeta(re2::StringPiece(token->data(), token->size())) +
                          "_(\\d+)\\s*$";
    if (auto re = zarv_base::compile_regex(pattern)) c.marker = *re;
  }
  c.prompt = std::move(prompt);
  return c;
}

bool Capture::at_prompt() const {
  auto partial = shaper.partial_text();
  return partial && is_prompt(*partial, prompt);
}

void Capture::feed(std::string_view chunk, Instant now) {
  // Saturates rather than wraps, so a total over the limit stays over it.
  received = received > UINT64_MAX - chunk.size() ? UINT64_MAX : received + chunk.size();
  if (received > FEED_LIMIT || lines.size() > LINE_LIMIT - 1) {
    limited = true;
    return;
  }
  shaper.push(chunk, {}, lines);
  if (lines.size() > LINE_LIMIT) {
    lines.resize(LINE_LIMIT);
    limited = true;
  }
  // evaluate() keeps a done_at that is already set, so it is cleared first and a prompt found now
  // starts a fresh SETTLE wait.
  done_at.reset();
  evaluate(now);
}

void Capture::evaluate(Instant now) {
  if (!written_at) return;
  if (!body_start) {
    std::string_view needle = last_chars(command, NEEDLE_CHARS);
    if (needle.empty()) {
      // A blank command has no echo to look for, so the first completed line is taken as the echo.
      if (!lines.empty()) body_start = 1;
    } else {
      for (size_t i = 0; i < lines.size() && i < ECHO_LINES; ++i) {
        if (lines[i].text.find(needle) != std::string::npos) {
          body_start = i + 1;
          break;
        }
      }
    }
    if (!body_start) {
      if (now - *written_at >= ECHO_WAIT) {
        // With no echo in time, every line counts as output until a late echo of a marked command
        // moves the start.
        body_start = 0;
        echo_missed = true;
      } else {
        return;
      }
    }
  } else if (echo_missed && marker) {
    // A marked command's echo ends in the marker's own command, which no output repeats: an
    // echo that comes after the wait (a loaded machine, a slow console) is still the echo.
    std::string_view needle = last_chars(command, NEEDLE_CHARS);
    size_t end = std::min({lines.size(), ECHO_LINES, marker_line.value_or(lines.size())});
    for (size_t i = 0; i < end; ++i) {
      if (lines[i].text.find(needle) != std::string::npos) {
        body_start = i + 1;
        echo_missed = false;
        break;
      }
    }
  }
  if (marker && !marker_line) {
    for (size_t i = *body_start; i < lines.size(); ++i) {
      std::string digits;
      if (RE2::PartialMatch(lines[i].text, *marker, &digits)) {
        marker_line = i;
        int32_t v = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        // Digits too large for int32_t, such as 3000000000, leave the status empty, yet the marker
        // line still ends the output.
        if (ec == std::errc() && p == digits.data() + digits.size())
          exit_status = v;
        else
          exit_status.reset();
        break;
      }
    }
    // Until MARKER_WAIT has passed since the write, a prompt without the marker line is not
    // believed.
    if (!marker_line && now - *written_at < MARKER_WAIT) return;
  }
  if (!at_prompt()) return;
  if (!done_at) done_at = now + SETTLE;
}

std::optional<Instant> Capture::next_check() const {
  if (done_at) return done_at;
  if (!written_at) return std::nullopt;
  if (!body_start) return *written_at + ECHO_WAIT;
  if (marker && !marker_line && at_prompt()) return *written_at + MARKER_WAIT;
  return std::nullopt;
}

Result Capture::result(uint64_t budget) const {
  // Both ends are clamped so that from <= to <= lines.size() and the iterator range below is
  // valid.
  size_t from = std::min(body_start.value_or(0), lines.size());
  size_t to = std::max(from, std::min(marker_line.value_or(lines.size()), lines.size()));
  std::vector<zarv_text::Line> out(lines.begin() + static_cast<std::ptrdiff_t>(from),
                                   lines.begin() + static_cast<std::ptrdiff_t>(to));
  // Before completion the unfinished line is output and is added as incomplete; once done_at is
  // set it is the prompt and goes to r.prompt instead.
  if (!done_at) {
    auto partial = shaper.partial_text();
    if (partial && !partial->empty()) {
      std::vector<zarv_text::Line> tail;
      shaper.finish({}, tail);
      for (auto& l : tail) {
        l.time.reset();
        l.complete = false;
        out.push_back(std::move(l));
      }
    }
  }
  auto [kept, omission] = zarv_text::keep_ends(std::move(out), budget);
  size_t at = kept.size();
  // Finds the first kept line at or past the gap's end; if there is none, the index stays one past
  // the last kept line.
  if (omission) {
    for (size_t i = 0; i < kept.size(); ++i) {
      if (kept[i].cursor >= omission->to) {
        at = i;
        break;
      }
    }
  }
  Result r;
  r.output = zarv_text::render(kept, false, at, omission);
  if (done_at) r.prompt = shaper.partial_text();
  r.exit_status = exit_status;
  if (omission)
    r.omitted = zarv_proto::Omitted{static_cast<uint32_t>(std::min<uint64_t>(omission->lines, UINT32_MAX)),
                                    omission->from, omission->to};
  return r;
}

}  // namespace zarv_daemon::capture
