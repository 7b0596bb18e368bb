// The log keeps one message on one line, whatever text from outside it carries.
#include "base/log.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace {

TEST(LogEscape, ControlsAreShownNotObeyed) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text, ünïcode ✓", "plain text, ünïcode ✓"},
      {"label\n2026-01-01 error forged", "label\\n2026-01-01 error forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
      {std::string("nul\0x", 5), "nul\\u{0}x"},
      {"bel\x07 del\x7f", "bel\\u{7} del\\u{7f}"},
      {"c1 \xc2\x9b" "31m", "c1 \\u{9b}31m"},
      {"stray \x9b byte \xff", "stray \\x9b byte \\xff"},
      {"back\\slash stays", "back\\slash stays"},
  };
  for (const auto& c : cases) {
    std::string out;
    // The function appends, so each case starts with an empty string.
    zarv_base::append_log_escaped(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(LogEscape, ALoggedLabelWithALineFeedStaysOnOneLine) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("zarv-log-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = (dir / "daemon.log").string();
  std::string error;
  // Has to come before the message, which goes through spdlog's default logger and is looked for
  // in this file.
  ASSERT_TRUE(zarv_base::init_logging(file, &error)) << error;
  spdlog::info("connected label={}", "me\n2026-12-16T00:00:00.000+0000 error \x1b[2Jforged");
  // The logger stays open, so buffered text must be pushed out before the file is read.
  spdlog::default_logger()->flush();
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  std::filesystem::remove_all(dir);
  std::string text = all.str();
  ASSERT_FALSE(text.empty());
  // The one line feed ends the record; the label's own must have become a backslash and an n.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_NE(text.find("label=me\\n2026-12-16T00:00:00.000+0000 error \\u{1b}[2Jforged"), std::string::npos) << text;
}

}  // namespace
