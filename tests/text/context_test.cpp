/*
 * Checks how console text is turned into an opinion about what runs at the other end. classify
 * judges one line from its text, whether it is complete, and the previous context.
 * may_hold_boot_message is a coarser test over many lines at once: it may say yes for nothing, but
 * must not say no where classify would find a boot message. context_of reads a range of a
 * recording and gives its last opinion. An empty result of classify means no opinion, which
 * differs from Unknown: a prompt was recognized, but not what it belongs to.
 */
#include "text/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "base/utf8.h"
#include "store/port_log.h"
#include "temp_dir.h"

using zarv_proto::control::Context;
using zarv_text::context::classify;

namespace {

// An empty opinion prints as "none", so a failure tells it apart from the value Unknown, which
// prints under its own name.
std::string show(std::optional<Context> c) { return c ? std::string(zarv_proto::control::name(*c)) : "none"; }

// One call of classify and its expected answer. `want` is empty where the line must leave the
// opinion as it was.
struct Case {
  const char* text;
  bool complete;
  Context previous;
  std::optional<Context> want;
};

constexpr auto U = Context::Unknown;

}  // namespace

// Unfinished lines are judged as prompts and complete lines as boot messages, so the same text can
// change its answer with `complete`: "U-Boot 2023.04 ..." gives Uboot on a complete line, while
// "U-Boot 2023.04" still being written gives nothing.
TEST(Classify, PromptsAndBootMessages) {
  // `previous` settles the prompts that several systems share. "router# " after Booting, Login or
  // Password is taken as Linux, after Uboot it stays Uboot, and after Zephyr it becomes Unknown
  // instead of keeping Zephyr. A prompt with a clear form, such as "nsh> ", overrides the previous
  // context.
  const Case cases[] = {
      // password
      {"Password: ", false, U, Context::Password},
      {"Enter PIN for token:   ", false, U, Context::Password},
      {"PASSWORD:", false, U, Context::Password},
      {"Passphrase for key '/root/.ssh/id': ", false, U, Context::Password},
      {"Password: ", true, U, std::nullopt},  // a complete line is no prompt
      // login
      {"buildroot login: ", false, U, Context::Login},
      {"User Name:", false, U, Context::Login},
      {"Username: ", false, U, Context::Login},
      {"mylogin: ", false, U, std::nullopt},
      // shell
      {"root@board:~# ", false, U, Context::Linux},
      {"(venv) user@host:/tmp/x$ ", false, U, Context::Linux},
      {"[root@localhost ~]# ", false, U, Context::Linux},
      {"# ", false, U, Context::Linux},
      {"$", false, U, Context::Linux},
      {"~/src $ ", false, U, Context::Linux},
      {"/ # ", false, U, Context::Linux},
      {"user@host $ ", false, U, Context::Linux},
      // U-Boot prompts
      {"=> ", false, U, Context::Uboot},
      {"U-Boot> ", false, U, Context::Uboot},
      {"Marvell>> ", false, U, Context::Uboot},
      {"ZynqMP> ", false, Context::Linux, Context::Uboot},
      // a name and a hash sign: decided by the previous context
      {"router# ", false, Context::Uboot, Context::Uboot},
      {"router# ", false, Context::Booting, Context::Linux},
      {"router# ", false, Context::Login, Context::Linux},
      {"router# ", false, Context::Password, Context::Linux},
      {"router#", false, Context::Linux, Context::Linux},
      {"router# ", false, U, U},
      {"router# ", false, Context::Zephyr, U},
      {"router #", false, Context::Nuttx, U},
      {"router# ", false, Context::Micropython, U},
      // a name and a greater-than sign
      {"board> ", false, Context::Uboot, Context::Uboot},
      {"board> ", false, Context::Linux, U},
      {"board>", false, U, U},
      // other shells, whatever came before
      {"uart:~$ ", false, Context::Uboot, Context::Zephyr},
      {"nsh> ", false, Context::Uboot, Context::Nuttx},
      {">>> ", false, Context::Linux, Context::Micropython},
      // leading white space (Unicode too) is ignored
      {"   \xC2\xA0=> ", false, U, Context::Uboot},
      {"\t>>>", false, U, Context::Micropython},
      // trailing white space (Unicode too) after the prompt's last sign; anything else ends it
      {"login:\xC2\xA0", false, U, Context::Login},
      {"root@board:~#\xE3\x80\x80 ", false, U, Context::Linux},
      {"Password:\t\xE2\x80\xAF", false, U, Context::Password},
      {"=> x", false, U, std::nullopt},
      {"board>\xC3\xA9", false, Context::Uboot, std::nullopt},
      {"\xC2\xA0 ", false, U, std::nullopt},
      // boot messages on complete lines
      {"U-Boot 2023.04 (Apr 01 2023 - 12:00:00 +0000)", true, U, Context::Uboot},
      {"U-Boot SPL 2021.01-rc1", true, Context::Linux, Context::Uboot},
      {"Hit any key to stop autoboot:  2 ", true, U, Context::Uboot},
      {"Net: eth0; autoboot in 3 seconds", true, U, Context::Uboot},
      {"[    0.000000] Booting Linux on physical CPU 0x0", true, U, Context::Booting},
      {"[    0.000000] Linux version 6.1.0 (gcc)", true, U, Context::Booting},
      {"Starting kernel ...", true, U, Context::Booting},
      {"Uncompressing Linux... done", true, U, Context::Booting},
      {"Linux version x", true, U, std::nullopt},
      {"[    0.000000] ", true, U, Context::Booting},
      {"  Starting kernel", true, U, Context::Booting},
      {"Running Linux 6.1", true, U, std::nullopt},
      {"[   12.000000] usb 1-1: new device", true, U, std::nullopt},
      {"random output", false, U, std::nullopt},
      {"", false, U, std::nullopt},
      {"U-Boot 2023.04", false, U, std::nullopt},  // unfinished: only prompts count
  };
  for (const auto& c : cases) {
    // Both sides go through show, so that a mismatch prints context names instead of raw optional
    // values.
    EXPECT_EQ(show(classify(c.text, c.complete, c.previous)), show(c.want))
        << zarv_base::debug_quote(c.text) << (c.complete ? " complete" : " unfinished") << " after "
        << zarv_proto::control::name(c.previous);
  }
}

// The quick test over a chunk's lines never hides a line that classify would take as a boot
// message, wherever it sits among the others.
TEST(Classify, BootMessagesAmongOtherLinesAreNeverSkipped) {
  // The last entry has its words in the middle of the line and a digit after "version"; "Linux
  // version x" in the table above gives no opinion.
  const char* boot[] = {
      "U-Boot 2023.04 (Apr 01 2023 - 12:00:00 +0000)", "U-Boot SPL 2021.01-rc1", "Hit any key to stop autoboot:  2 ",
      "Net: eth0; autoboot in 3 seconds", "[    0.000000] Booting Linux on physical CPU 0x0",
      "[    0.000000] ", "Starting kernel ...", "Uncompressing Linux... done", "x Linux version 6 y",
  };
  for (const char* line : boot) {
    // Makes sure that the line really is a boot message for classify. Without this the check below
    // could pass on a line that does not matter.
    ASSERT_TRUE(classify(line, true, U).has_value()) << line;
    // The line is tried alone and between two others. In the second text a leading "[" follows a
    // newline instead of opening the text, so both ways of starting a line are covered.
    for (const std::string& lines : {std::string(line) + "\n", "random output\n" + std::string(line) + "\nmore\n"})
      EXPECT_TRUE(zarv_text::context::may_hold_boot_message(lines)) << zarv_base::debug_quote(lines);
  }
  // A "[" counts only as the first byte of a line: neither "[a]" in the middle nor "[ 1.0]" after
  // two spaces may give a yes.
  EXPECT_FALSE(zarv_text::context::may_hold_boot_message("random output\nroot@x:~# ls [a]\n  [ 1.0] x\n"));
  EXPECT_FALSE(zarv_text::context::may_hold_boot_message(""));
}

// The quick test over a chunk's lines says yes exactly when a line starts with "[" or a
// boot word appears anywhere, wherever it sits against the blocks the test reads at once:
// generated texts of the words' own letters, cut at every length near the block size.
TEST(Classify, QuickTestFindsBootWordsAtEveryOffset) {
  // The same rule written as plain substring searches, which have no blocks and so no block edges.
  // It serves as the reference for the quick test.
  auto plain = [](std::string_view t) {
    for (std::string_view w : {"U-Boot", "autoboot", "Linux", "Starting kernel"})
      if (t.find(w) != std::string_view::npos) return true;
    return t.starts_with('[') || t.find("\n[") != std::string_view::npos;
  };
  // The fixed seed makes each run generate the same texts, so a failure can be repeated.
  std::mt19937 rng(21);
  // Drawing from the letters of the words themselves, plus newline and "[", makes partial words
  // and near misses frequent.
  const std::string letters = "U-BotauLinxSrg kel\n[";
  const char* words[] = {"U-Boot", "autoboot", "Linux", "Starting kernel", "\n["};
  size_t yes = 0, no = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Lengths run from 0 to 69 before a word is inserted, so empty texts and texts shorter than a
    // block occur too.
    size_t n = rng() % 70;
    for (size_t i = 0; i < n; ++i) text.push_back(letters[rng() % letters.size()]);
    // Even rounds put a whole word at a random place, both ends included, which makes 1,500 of the
    // 3,000 texts a sure yes. Odd rounds are left to chance and supply the no answers.
    if (round % 2 == 0) {
      std::string w = words[rng() % 5];
      text.insert(rng() % (text.size() + 1), w);
    }
    EXPECT_EQ(zarv_text::context::may_hold_boot_message(text), plain(text)) << zarv_base::debug_quote(text);
    (plain(text) ? yes : no)++;
  }
  // Each word at each offset of a longer text, including its very end.
  for (std::string_view w : {"U-Boot", "autoboot", "Linux", "Starting kernel", "\n["})
    for (size_t len : {16u, 17u, 31u, 32u, 33u, 64u})
      for (size_t at = 0; at + w.size() <= len; ++at) {
        // The dots belong to no word, so the word placed here is the only reason for a yes. The
        // lengths sit at and around multiples of 16.
        std::string text(len, '.');
        text.replace(at, w.size(), w);
        EXPECT_TRUE(zarv_text::context::may_hold_boot_message(text)) << zarv_base::debug_quote(text);
        // For "Linux" the text now holds "Linu.", which must be rejected: a test that compares
        // only the first bytes of a word would fail here.
        text[at + w.size() - 1] = '.';  // one byte short of the word
        if (w != "\n[") {
          EXPECT_FALSE(zarv_text::context::may_hold_boot_message(text)) << zarv_base::debug_quote(text);
        }
      }
  // Guards the random part itself: if the generator produced nearly all yes or all no, the
  // comparison above would prove little.
  EXPECT_GT(yes, 1000u);
  EXPECT_GT(no, 500u);
}

// Four threads call classify 200 times each at the same moment. Wrong answers are counted in an
// atomic and checked once after the join, so the threads share nothing else that they write.
TEST(Classify, SharedTableAcrossThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j)
        if (classify("root@x:~# ", false, U) != Context::Linux) wrong++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// One recording grows step by step, and each time the whole range from 0 to the current end is
// asked for its context. The newest opinion must win over the older ones that stay in the range.
TEST(ContextOf, LastOpinionOfARange) {
  zarv_store_test::TempDir t;
  auto log = zarv_store::PortLog::open_with(t.path(), 1u << 20, 1u << 20);
  ASSERT_TRUE(log);
  zarv_store::LogReader r(t.path());
  ASSERT_TRUE(log->append("U-Boot 2023.04\nHit any key to stop autoboot: 0\n", 1));
  EXPECT_EQ(*zarv_text::context_of(r, 0, log->cursor()), Context::Uboot);
  // "more text" carries no opinion, so the answer stays with the kernel lines before it.
  ASSERT_TRUE(log->append("Starting kernel ...\n[    0.000000] Booting Linux\nmore text\n", 2));
  EXPECT_EQ(*zarv_text::context_of(r, 0, log->cursor()), Context::Booting);
  ASSERT_TRUE(log->append("buildroot login: ", 3));
  EXPECT_EQ(*zarv_text::context_of(r, 0, log->cursor()), Context::Login);
  // "root" completes the login line, which then no longer counts as a prompt; the unfinished
  // password prompt after it decides.
  ASSERT_TRUE(log->append("root\nPassword: ", 4));
  EXPECT_EQ(*zarv_text::context_of(r, 0, log->cursor()), Context::Password);
  // The colour sequences around the name must not keep the prompt from being recognized.
  ASSERT_TRUE(log->append("\n\x1b[1;32mroot@buildroot\x1b[0m:~# ", 5));
  EXPECT_EQ(*zarv_text::context_of(r, 0, log->cursor()), Context::Linux);
  // An empty range holds no opinion at all, which context_of reports as Unknown.
  EXPECT_EQ(*zarv_text::context_of(r, 0, 0), Context::Unknown);
}
