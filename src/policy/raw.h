#pragma once
// What raw input really puts on the line, for judging `send_raw` writes: the escapes are
// resolved and the line editing of backspace and delete is applied, so that a deny rule sees
// the command the input would type.
#include <string>
#include <string_view>
#include <vector>

namespace zarv_policy {

// The bytes after line editing: backspace (0x08) and delete (0x7f) remove the last byte unless
// the text is empty or ends in a line feed or carriage return; they never enter the text.
std::string edit_line(std::string_view bytes);

// The raw candidates: the unescaped input read as UTF-8 (lossy), then its edited form read the
// same way; each split into segments, each segment followed by its unquoted form and by what
// it runs behind wrappers (`unwrap`, at most MAX_DERIVED such texts per reading), each text
// kept once (at its first place). Empty when the input cannot be unescaped.
std::vector<std::string> raw_candidates(std::string_view escaped);

}  // namespace zarv_policy
