// remotes.toml (strict reading, whole rewrites in name order), the probe that finds the
// program on the other machine, and the command line run there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "access/remotes.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "rt/process.h"
#include "support/temp_dir.h"

namespace {

using zarv_daemon::remote::load_remotes;
using zarv_daemon::remote::Remote;
using zarv_daemon::remote::Remotes;
using zarv_daemon::remote::save_remotes;
using zarv_test::read_file;
using zarv_test::TempDir;
using zarv_test::write_file;

// Tests get their own state root below a temporary directory. The helper creates nothing, so a
// test that writes a file by hand has to create the parent directory first.
zarv_proto::Paths paths_in(const std::filesystem::path& dir) { return zarv_proto::Paths::under(dir / "state"); }

TEST(RemotesFile, ReadsTheFileBesideTheConfiguration) {
  TempDir tmp;
  auto paths = paths_in(tmp.path());
  // The configuration path is moved out of the state root, so the expectation holds only if
  // remotes_file follows the directory of config.
  paths.config = tmp.path() / "cfg" / "config.toml";
  EXPECT_EQ(zarv_daemon::remote::remotes_file(paths), tmp.path() / "cfg" / "remotes.toml");

  struct Case {
    const char* text;
    std::optional<Remotes> table;  // none: an error starting "remotes.toml: "
  };
  // Unknown keys (note, extra) are accepted at both levels, while a remote without ssh, an ssh of
  // the wrong type, a remotes that is no table and broken TOML each reject the whole file. The
  // b-before-a case shows that sections may stand in another order than names.
  std::vector<Case> cases = {
      {"", Remotes{}},
      {"# only a comment\n", Remotes{}},
      {"note = 1\n[remotes.lab]\nssh = \"pi@lab\"\nextra = true\n",
       Remotes{{"lab", Remote{"pi@lab", std::nullopt}}}},
      {"[remotes.b]\nssh = \"b\"\nzarv = \"/usr/local/bin/zarv\"\n[remotes.a]\nssh = \"a\"\n",
       Remotes{{"a", Remote{"a", std::nullopt}}, {"b", Remote{"b", "/usr/local/bin/zarv"}}}},
      {"[remotes.lab]\nzarv = \"/x\"\n", std::nullopt},   // no ssh
      {"[remotes.lab]\nssh = 3\n", std::nullopt},         // wrong type
      {"remotes = 1\n", std::nullopt},
      {"[remotes\n", std::nullopt},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(paths.config.parent_path());
    write_file(zarv_daemon::remote::remotes_file(paths), c.text);
    auto got = load_remotes(paths);
    if (c.table) {
      // error() may be called only on a failed result. That holds here because gtest evaluates the
      // streamed message only when the assertion fails. ASSERT also leaves the test before *got is
      // read from an error.
      ASSERT_TRUE(got.has_value()) << c.text << got.error().display();
      EXPECT_EQ(*got, *c.table) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_TRUE(got.error().display().starts_with("remotes.toml: ")) << got.error().display();
    }
  }
  // A missing file is an empty table; a file that is no UTF-8 is the reader's error, unprefixed.
  std::filesystem::remove(zarv_daemon::remote::remotes_file(paths));
  EXPECT_EQ(load_remotes(paths).value(), Remotes{});
  // The byte 0xff cannot occur in UTF-8, so this input fails before there is any text to parse as
  // TOML.
  write_file(zarv_daemon::remote::remotes_file(paths), "\xff\n");
  auto bad = load_remotes(paths);
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().display().starts_with("remotes.toml: ")) << bad.error().display();
}

TEST(RemotesFile, SavedWholeInNameOrderAndReadBack) {
  TempDir tmp;
  auto paths = paths_in(tmp.path());
  std::filesystem::create_directories(paths.config.parent_path());
  write_file(zarv_daemon::remote::remotes_file(paths), "# a comment that does not survive\n[remotes.old]\nssh = \"o\"\n");
  // The entries are listed out of name order to show the sorting. The name a.b needs quotes in its
  // header, because a bare [remotes.a.b] would mean a table b inside a.
  Remotes table{{"zeta", Remote{"z@host", std::nullopt}},
                {"a.b", Remote{"user@[fe80::1%en0]", "/opt/my zarv/zarv"}},
                {"lab", Remote{"pi@lab.local", "/usr/local/bin/zarv"}}};
  ASSERT_TRUE(save_remotes(paths, table).has_value());
  // The exact text fixes the layout: a remote without a program path gets no zarv key, a blank
  // line separates sections, and none follows the last. The old section is gone, so saving does
  // not merge with the file.
  EXPECT_EQ(read_file(zarv_daemon::remote::remotes_file(paths)),
            "[remotes.\"a.b\"]\nssh = \"user@[fe80::1%en0]\"\nzarv = \"/opt/my zarv/zarv\"\n\n"
            "[remotes.lab]\nssh = \"pi@lab.local\"\nzarv = \"/usr/local/bin/zarv\"\n\n"
            "[remotes.zeta]\nssh = \"z@host\"\n");
  EXPECT_EQ(load_remotes(paths).value(), table);
  // Saving an empty table must also drop the three earlier entries, since a leftover section would
  // show up in the next load.
  ASSERT_TRUE(save_remotes(paths, {}).has_value());
  EXPECT_EQ(load_remotes(paths).value(), Remotes{});

  // A missing directory is created.
  auto elsewhere = paths_in(tmp.path() / "new" / "deeper");
  ASSERT_TRUE(save_remotes(elsewhere, table).has_value());
  EXPECT_EQ(load_remotes(elsewhere).value(), table);
}

TEST(RemotesFile, CommandLineThere) {
  Remote found{"h", "/usr/local/bin/zarv"};
  // The arguments arrive already quoted and are appended as they are. Only the program path is
  // quoted by command, and only where it needs it, as the path with a space below does.
  EXPECT_EQ(found.command("'ls' '--all'"), "/usr/local/bin/zarv 'ls' '--all'");
  Remote spaced{"h", "/opt/my zarv/zarv"};
  EXPECT_EQ(spaced.command("'ls'"), "'/opt/my zarv/zarv' 'ls'");
  Remote unknown{"h", std::nullopt};
  // Without a known path the shell has to search. The assignment stands in double quotes so that
  // $HOME and $PATH are expanded on the other machine, and the added directories come before its
  // own PATH.
  EXPECT_EQ(unknown.command("'ls'"), "PATH=\"$HOME/.local/bin:/opt/homebrew/bin:/usr/local/bin:$PATH\" zarv 'ls'");
}

TEST(RemotesFile, ProbeOutput) {
  using zarv_daemon::remote::probe_path;
  struct Case {
    std::string out;
    std::optional<std::string> path;
  };
  // Only the last line counts, trimmed, and it must be an absolute path. The Welcome! case drops
  // the banner, the spaces and the carriage return. In "/a\nzarv\n" the last line is relative, and
  // "/a\n\n" ends in an empty line; neither falls back to /a. An invalid byte becomes U+FFFD
  // instead of failing the probe.
  std::vector<Case> cases = {
      {"", std::nullopt},
      {"/usr/local/bin/zarv\n", "/usr/local/bin/zarv"},
      {"Welcome!\n  /home/pi/.local/bin/zarv  \r\n", "/home/pi/.local/bin/zarv"},
      {"/a\nzarv\n", std::nullopt},
      {"/a\n\n", std::nullopt},
      {"relative/zarv\n", std::nullopt},
      {"/odd\xff\n", "/odd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_path(c.out), c.path) << c.out;
}

// The probe line run by a real POSIX shell: the search path first, then the usual places in
// order, and nothing when there is none.
TEST(RemotesFile, ProbeLineInAShell) {
  TempDir tmp;
  auto home = tmp.path() / "home";
  auto bin = tmp.path() / "bin";
  std::filesystem::create_directories(home / ".local" / "bin");
  std::filesystem::create_directories(bin);
  // Each call uses a fresh io_context. The coroutine holds o and out by reference, which works
  // because io.run() returns only after the coroutine has ended, while both locals still exist.
  auto run = [&](const std::string& path_var) {
    boost::asio::io_context io;
    zarv_rt::SpawnOptions o;
    o.argv = {"/bin/sh", "-c", zarv_daemon::remote::probe_command()};
    // With the environment cleared, the HOME and PATH of whoever runs the tests cannot lead the
    // probe to an installed program.
    o.clear_env = true;
    o.env = {{"HOME", home.string()}, {"PATH", path_var}};
    std::string out;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto r = co_await zarv_rt::run_process(o);
          if (r) out = r->out;
        },
        boost::asio::detached);
    io.run();
    return out;
  };
  EXPECT_EQ(run("/usr/bin:/bin"), "");
  write_file(home / ".local" / "bin" / "zarv", "#!/bin/sh\n");
  // The file exists now but has no execute permission, so the probe must test for an executable
  // and not for mere existence.
  EXPECT_EQ(run("/usr/bin:/bin"), "") << "not executable";
  ::chmod((home / ".local" / "bin" / "zarv").c_str(), 0755);
  EXPECT_EQ(run("/usr/bin:/bin"), (home / ".local" / "bin" / "zarv").string() + "\n");
  write_file(bin / "zarv", "#!/bin/sh\n");
  ::chmod((bin / "zarv").c_str(), 0755);
  // Both copies are executable at this point, so the answer shows that PATH wins over the
  // directory below HOME.
  EXPECT_EQ(run(bin.string() + ":/usr/bin:/bin"), (bin / "zarv").string() + "\n");
}

}  // namespace
