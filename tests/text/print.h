#pragma once
// Readable failure output for text records.
#include <ostream>

#include "base/utf8.h"
#include "text/line.h"

namespace zarv_text {
inline void PrintTo(const Line& l, std::ostream* os) {
  *os << "Line{" << l.cursor << ", ";
  if (l.time) *os << *l.time;
  else *os << "none";
  *os << ", " << zarv_base::debug_quote(l.text) << ", " << (l.complete ? "complete" : "unfinished") << "}";
}
}  // namespace zarv_text
