#include "policy/unwrap.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace zarv_policy;

namespace {

using Texts = std::vector<std::string>;

// `sh -c 'SCRIPT'`, quoted so that the shell reads SCRIPT back unchanged.
std::string sh_c(const std::string& script) {
  std::string q = "sh -c '";
  for (char c : script) {
    if (c == '\'') q += "'\\''";
    else q.push_back(c);
  }
  return q + "'";
}

}  // namespace

TEST(Unwrap, DerivedTextsOfOneSegment) {
  struct Case {
    std::string segment;
    Texts derived;
  } cases[] = {
      // nothing to see through: the unquoted form already says it all
      {"mtd erase firmware", {}},
      {"ls -l /tmp", {}},
      {"echo sudo mtd", {}},
      {"", {}},
      // wrappers, their options and option values
      {"sudo mtd erase fw", {"mtd erase fw"}},
      {"sudo -u root -g wheel mtd erase fw", {"mtd erase fw"}},
      {"sudo -Eu root mtd", {"mtd"}},       // the value-taking option ends a cluster
      {"sudo -uroot mtd", {"mtd"}},         // its value glued on
      {"sudo -u dd whoami", {"whoami"}},
      {"sudo --preserve-env mtd", {"mtd"}},
      {"sudo -- -x", {"-x"}},               // "--" ends the options
      {"doas -C /etc/doas.conf mtd", {"mtd"}},
      {"env -u HOME -C / A=1 B=2 mtd", {"mtd"}},
      {"env", {}},
      {"nice -n 5 mtd", {"mtd"}},
      {"nice -5 mtd", {"mtd"}},
      {"ionice -c 2 -n 7 -p 1 mtd", {"mtd"}},
      {"nohup setsid mtd", {"mtd"}},
      {"timeout -s KILL -k 1 30s mtd", {"mtd"}},
      {"timeout 5", {}},
      {"stdbuf -i 0 -oL -e 0 mtd", {"mtd"}},
      {"exec -a name -c mtd", {"mtd"}},
      {"command -p mtd", {"mtd"}},
      {"command -v mtd", {}},               // only prints where mtd is
      {"command -pV mtd", {}},
      {"busybox sudo env nice mtd", {"mtd"}},
      // command words with a path
      {"/sbin/mtd erase", {"mtd erase"}},
      {"/usr/bin/sudo ./mtd", {"mtd"}},
      {"./", {}},
      // group and subshell marks, keywords, assignments
      {"(rm -rf /)", {"rm -rf /"}},
      {"( ( rm -rf / ) )", {"rm -rf /"}},
      {"rm -rf /)", {"rm -rf /"}},
      {"{ rm -rf /", {"rm -rf /"}},
      {"}", {}},
      {"!mtd", {"mtd"}},
      {"! { (mtd", {"mtd"}},
      {"if then else elif do while until time mtd", {"mtd"}},
      {"FOO=1 _b2='x y' mtd", {"mtd"}},
      {"2X=1 mtd", {}},                     // not a name: the command itself
      {"=1 mtd", {}},
      {"'rm' -rf \"/\"", {}},
      {"sudo 'rm'  -rf  \"/\"", {"rm -rf /"}},
      // files written without a redirection
      {"tee /dev/mtd0", {"> /dev/mtd0"}},
      {"sudo tee -a a b", {"tee -a a b", "> a", "> b"}},
      {"cp -f fw.bin /dev/mtd0", {"> /dev/mtd0"}},
      {"mv a b", {"> b"}},
      {"install -m 600 a /dev/sda", {"> /dev/sda"}},
      {"cp a -f", {}},
      {"dd if=/dev/zero of=/dev/mtd3 bs=1k", {"> /dev/mtd3"}},
      {"dd of=", {}},
      // shell scripts: every segment of the script, then theirs
      {"sh -c 'mtd erase fw'", {"mtd erase fw"}},
      {"bash -ec 'true; mtd write fw firmware'", {"true", "mtd write fw firmware"}},
      {"dash -x -c 'ls' arg0", {"ls"}},
      {"bash -o pipefail -c 'ls | sudo tee /dev/mtd0'", {"ls", "tee /dev/mtd0", "> /dev/mtd0"}},
      {"zsh --norc -c ls", {"ls"}},
      {"ash -- -c mtd", {}},                 // no option holds c
      {"ksh script.sh", {}},
      {"sh -c", {}},
      {"sudo sh -c \"sudo mtd\"", {"sh -c sudo mtd", "mtd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(unwrap(c.segment), c.derived) << c.segment;
}

TEST(Unwrap, ScriptsAreReadThreeShellsDeep) {
  std::string line = "mtd erase fw";
  for (int depth = 1; depth <= 4; ++depth) {
    line = sh_c(line);
    Texts got = unwrap(line);
    bool seen = std::ranges::find(got, "mtd erase fw") != got.end();
    EXPECT_EQ(seen, depth <= MAX_SHELL_DEPTH) << line;
  }
}

TEST(Unwrap, AtMostTheLimit) {
  std::string script;
  for (int i = 0; i < 100; ++i) script += "tee /dev/mtd" + std::to_string(i) + "; ";
  Texts got = unwrap(sh_c(script));
  ASSERT_EQ(got.size(), MAX_DERIVED);
  EXPECT_EQ(got.front(), "tee /dev/mtd0");
  EXPECT_EQ(got.back(), "> /dev/mtd31");
  EXPECT_EQ(unwrap("sudo tee a b c", 2), (Texts{"tee a b c", "> a"}));
  EXPECT_TRUE(unwrap("sudo mtd", 0).empty());
}
