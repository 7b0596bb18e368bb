#pragma once
// Reading a command line roughly the way a POSIX shell would, without being a shell, so that
// it can be judged command by command. The readers are conservative: whatever they cannot read
// with certainty sets the unsupported flag or yields no literal form. They work on characters
// (Unicode scalar values); bytes that are not valid UTF-8 pass through unchanged.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarv_policy {

struct Segments {
  // The simple commands, in line order, trimmed of white space; empty ones are left out.
  // Quotes and backslashes stay as written.
  std::vector<std::string> list;
  // A `<` or `>` outside quotes, a backquote or "$(" outside single quotes, or an open quote
  // at the end of the line.
  bool unsupported = false;
};

// Splits at line feed, carriage return, `;`, `&`, `&&`, `|` and `||` outside quotes.
Segments segments(std::string_view line);

// The literal reading of one segment (quotes removed, escapes resolved, blanks collapsed), or
// nothing when the segment holds anything a shell would expand or that is not plain text.
std::optional<std::string> literal_words(std::string_view segment);

// A forgiving unquoted reading of one segment; never fails.
std::string unquote_shell(std::string_view segment);

// The words of one segment, read with the rules of `unquote_shell` but split at blanks outside
// quotes: quotes removed, escapes resolved, a quoted empty text kept as an empty word.
std::vector<std::string> shell_words(std::string_view segment);

}  // namespace zarv_policy
