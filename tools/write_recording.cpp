// Writes a port recording through the store at the times a script gives, for tests and
// benchmarks: `write_recording DIR [SEGMENT_LIMIT]`, script on standard input, one command a line:
//   data TIME_NS TEXT          bytes received at TIME_NS (TEXT with \n \r \t \e \b \a \\ \xHH escapes)
//   event TIME_NS KIND [DETAIL]  a journal record at the current head
//   fill BYTES TIME_NS STEP_NS TEXT  TEXT again and again until BYTES more are recorded, 32 at
//                              a time, each batch STEP_NS after the one before
// Appending to an existing recording continues it, as the daemon would.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "store/event.h"
#include "store/files.h"
#include "store/port_log.h"
#include "store/segment.h"

namespace {

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'e': out += '\x1b'; break;
      case 'b': out += '\b'; break;
      case 'a': out += '\a'; break;
      case 'x':
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
        break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: write_recording DIR [SEGMENT_LIMIT]\n");
    return 2;
  }
  uint64_t seg = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : zarv_store::SEGMENT_LIMIT;
  auto log = zarv_store::PortLog::open_with(argv[1], seg, zarv_store::TOTAL_LIMIT);
  if (!log) {
    std::fprintf(stderr, "write_recording: %s\n", log.error().display().c_str());
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    size_t a = line.find(' ');
    size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    std::string cmd = line.substr(0, a);
    int64_t t = a == std::string::npos ? 0 : std::stoll(line.substr(a + 1, b - a - 1));
    std::string rest = b == std::string::npos ? "" : line.substr(b + 1);
    if (cmd == "data") {
      if (auto r = log->append(unescape(rest), t); !r) {
        std::fprintf(stderr, "write_recording: %s\n", r.error().display().c_str());
        return 1;
      }
    } else if (cmd == "fill") {
      // fill BYTES TIME_NS STEP_NS TEXT: the first number sits where TIME_NS does for the others.
      uint64_t bytes = static_cast<uint64_t>(t);
      size_t c = rest.find(' '), d = c == std::string::npos ? c : rest.find(' ', c + 1);
      if (d == std::string::npos) {
        std::fprintf(stderr, "write_recording: fill BYTES TIME_NS STEP_NS TEXT\n");
        return 2;
      }
      int64_t when = std::stoll(rest.substr(0, c)), step = std::stoll(rest.substr(c + 1, d - c - 1));
      std::string one = unescape(rest.substr(d + 1)), batch;
      for (int i = 0; i < 32; ++i) batch += one;
      if (batch.empty()) return 2;
      for (uint64_t done = 0; done < bytes; done += batch.size(), when += step) {
        if (auto r = log->append(batch, when); !r) {
          std::fprintf(stderr, "write_recording: %s\n", r.error().display().c_str());
          return 1;
        }
      }
    } else if (cmd == "event") {
      // The writer stamps journal records with the clock; a fixed time needs the line itself.
      size_t sp = rest.find(' ');
      zarv_store::Event e{t, log->cursor(), rest.substr(0, sp), std::nullopt};
      if (sp != std::string::npos) e.detail = unescape(rest.substr(sp + 1));
      std::string text = zarv_store::encode_event_line(e);
      std::FILE* f = std::fopen((std::string(argv[1]) + "/" + std::string(zarv_store::EVENTS_FILE)).c_str(), "a");
      if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "write_recording: cannot write the journal\n");
        return 1;
      }
    } else {
      std::fprintf(stderr, "write_recording: unknown command `%s`\n", cmd.c_str());
      return 2;
    }
  }
  if (auto st = log->sync(); !st) {
    std::fprintf(stderr, "write_recording: %s\n", st.error().display().c_str());
    return 1;
  }
  return 0;
}
