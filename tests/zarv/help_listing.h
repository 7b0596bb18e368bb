/*
 * Collects the first word of the lines indented by two spaces under the heading, stopping at the
 * first line without that indent; no heading gives an empty list.
 */
#pragma once
// The words a help text lists under "Subcommands:", in order.
#include <string>
#include <vector>

inline std::vector<std::string> listed_subcommands(const std::string& help) {
  std::vector<std::string> words;
  size_t at = help.find("Subcommands:\n");
  if (at == std::string::npos) return words;
  at += 13;
  while (at < help.size() && help.compare(at, 2, "  ") == 0) {
    size_t end = help.find('\n', at);
    std::string line = help.substr(at + 2, end - at - 2);
    words.push_back(line.substr(0, line.find(' ')));
    at = end + 1;
  }
  return words;
}
