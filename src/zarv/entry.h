#pragma once
// The process entry: parse, resolve the state paths, dispatch, and report a failure once.
#include <string>
#include <string_view>

#include "base/error.h"

namespace zarv {

// What the entry prints for a failed command: one compact JSON line on standard output in
// JSON mode, else "zarv: " and the error chain on standard error.
struct FailureReport {
  std::string out;
  std::string err;
};
FailureReport report_failure(const zarv_base::Error& error, bool json);

// `{"error":"<text>"}` and a newline; the text escaped by the JSON rules (invalid UTF-8
// replaced, so the line is always valid JSON).
std::string json_error_line(std::string_view text);

// The whole program; returns the process exit status.
int main(int argc, char** argv);

}  // namespace zarv
