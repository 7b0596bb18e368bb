#pragma once
// UTF-8 and Unicode helpers shared by the whole system. std::string holds bytes;
// "character" means a Unicode scalar value; "white space" is the White_Space property.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarv_base {

inline constexpr char32_t REPLACEMENT_CHARACTER = U'\uFFFD';

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs, <= U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// Byte offset of the first invalid sequence, or bytes.size() when all is valid.
size_t valid_utf8_prefix(std::string_view bytes);

// Lossy conversion: each maximal invalid subsequence becomes U+FFFD (the WHATWG/Unicode
// "substitution of maximal subparts" practice).
std::string lossy_utf8(std::string_view bytes);
void append_lossy_utf8(std::string& out, std::string_view bytes);

// Decodes one scalar at `pos` of well-formed-or-not text. On a valid sequence returns the
// scalar and advances `pos` past it; on an invalid one returns nullopt and advances `pos`
// past the maximal invalid subpart (at least one byte).
std::optional<char32_t> decode_one(std::string_view bytes, size_t& pos);

// Scalars of valid UTF-8 text (invalid sequences yield U+FFFD).
std::u32string to_scalars(std::string_view text);
void append_utf8(std::string& out, char32_t c);
std::string to_utf8(std::u32string_view scalars);
// Length in bytes of the UTF-8 sequence that starts with this lead byte (1 for invalid leads).
size_t utf8_seq_len(unsigned char lead);

// Number of scalars (an invalid sequence counts as one).
size_t count_chars(std::string_view text);

// The largest prefix length <= budget that does not split a character of valid UTF-8 text.
size_t floor_char_boundary(std::string_view text, size_t budget);
// The prefix of at most `budget` bytes that does not split a character.
std::string_view cut_at_bytes(std::string_view text, size_t budget);
// The prefix holding at most `n` characters.
std::string_view cut_at_chars(std::string_view text, size_t n);
bool is_char_boundary(std::string_view text, size_t pos);

// Unicode properties.
bool is_white_space(char32_t c);
bool is_grapheme_extend(char32_t c);
// Printable in the sense of diagnostic texts: not a control, format, surrogate, private-use,
// unassigned, line or paragraph separator, or space separator other than U+0020.
bool is_printable(char32_t c);
// Control characters: general category Cc (U+0000-U+001F, U+007F-U+009F).
inline bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Trimming of Unicode white space (valid UTF-8 text).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Characters that hide or reorder the text around them when it is shown: bidirectional
// controls, invisible format characters and fillers, and line and paragraph separators. A
// person deciding on a text must see each of them. The console page keeps the same table.
struct HiddenRange {
  char32_t first, last;
};
std::span<const HiddenRange> hidden_ranges();
bool is_hidden(char32_t c);
// Whether the text holds one of those characters (invalid sequences are not looked into).
bool has_hidden(std::string_view text);

// Printable ASCII, U+0020 to U+007E: the only characters an approval shows as themselves.
// The console page keeps the same bounds.
inline constexpr char32_t PLAIN_FIRST = 0x20;
inline constexpr char32_t PLAIN_LAST = 0x7E;
inline bool is_plain(char32_t c) { return c >= PLAIN_FIRST && c <= PLAIN_LAST; }
// Whether every byte of the text is printable ASCII.
bool all_plain(std::string_view text);

// Which characters a shown text replaces by a mark naming them, \u{hex}.
enum class Marks {
  // The hidden ones above: device, daemon and people's own texts keep their letters.
  hidden,
  // Every character that is not printable ASCII, control characters and invalid UTF-8 (as
  // \u{fffd}) included: agent texts on the surfaces where a person approves what runs. A
  // no-break space, a braille blank, a look-alike quote or a right-to-left letter would
  // otherwise let a command read as shell syntax it is not.
  beyond_ascii,
};

// Outside text made safe to show to a person, for the eye only (what runs keeps its bytes).
// With Marks::hidden, invalid UTF-8 and control characters (Cc) become U+FFFD, so a terminal
// cannot act on them, and hidden characters become their mark; with Marks::beyond_ascii every
// character outside printable ASCII becomes its mark, so what is shown reads as what is used.
std::string replace_controls(std::string_view text, Marks marks = Marks::hidden);

}  // namespace zarv_base

namespace zarv_base {
// A text as diagnostic forms show it: between double quotes; the double quote, backslash,
// line feed, carriage return, tab and U+0000 as \" \\ \n \r \t \0; every other character
// that is not printable or that extends the preceding grapheme as \u{hex}.
std::string debug_quote(std::string_view text);
void append_debug_quoted(std::string& out, std::string_view text);
}  // namespace zarv_base
