#include "policy/policy.h"
#include "policy/raw.h"

#include <gtest/gtest.h>

using namespace zarv_policy;

namespace {

struct Row {
  Kind kind;
  std::string text;
  const char* context;
  Trust trust;
  Action action;
  std::string reason;
};

constexpr Kind EXEC = Kind::Exec, LINE = Kind::SendLine, RAW = Kind::SendRaw, CTRL = Kind::Ctrl,
               RESET = Kind::Reset, FLOOR = Kind::Floor, SECRET = Kind::Secret;
constexpr Trust ASK_T = Trust::Ask, TRUSTED = Trust::Trusted, READ_ONLY_T = Trust::ReadOnly;
constexpr Action ALLOW = Action::Allow, ASK = Action::Ask, DENY = Action::Deny;

const std::string kUnsupported = "redirection, expansion or unsupported shell syntax is never auto-allowed";
std::string not_listed(const char* ctx) { return std::string("not allow-listed in context ") + ctx; }
std::string denied(const std::string& origin, const std::string& cand) {
  return "denied by " + origin + " (`" + cand + "`)";
}
std::string ld(int n) { return "pack linux-destructive rule " + std::to_string(n); }
std::string ud(int n) { return "pack uboot-destructive rule " + std::to_string(n); }

zarv_proto::control::Context ctx(std::string_view name) {
  for (uint8_t i = 0; i < 9; ++i) {
    auto c = static_cast<zarv_proto::control::Context>(i);
    if (zarv_proto::control::name(c) == name) return c;
  }
  ADD_FAILURE() << "no context " << name;
  return zarv_proto::control::Context::Unknown;
}

Policy compiled(const PolicyConfig& s) {
  auto p = Policy::compile(s);
  EXPECT_TRUE(p) << p.error().display();
  return p ? std::move(*p) : Policy{};
}

void check_rows(const Policy& policy, const std::vector<Row>& rows, const char* principal = "claude#1") {
  for (const auto& r : rows) {
    Attempt a{principal, r.text, ctx(r.context), r.kind};
    Verdict v = policy.judge(a, r.trust);
    EXPECT_EQ(v.action, r.action) << name(r.kind) << " `" << r.text << "` in " << r.context << " as "
                                  << name(r.trust) << ": " << v.reason;
    EXPECT_EQ(v.reason, r.reason) << name(r.kind) << " `" << r.text << "` in " << r.context;
  }
}

}  // namespace

// Every example of the built-in packs, judged with settings without keys.
TEST(PolicyJudge, BuiltInPacks) {
  Policy p = compiled(PolicyConfig{});
  std::vector<Row> rows = {
      // linux-readonly allows
      {EXEC, "ls -la /tmp", "linux", ASK_T, ALLOW, "allow-listed"},
      {EXEC, "head -n 5 /etc/os-release", "linux", ASK_T, ALLOW, "allow-listed"},
      {EXEC, "dmesg | tail -n 50", "linux", ASK_T, ALLOW, "allow-listed"},
      {EXEC, "ip -4 addr show", "linux", ASK_T, ALLOW, "allow-listed"},
      {EXEC, "ping -c 3 10.0.0.1", "linux", ASK_T, ALLOW, "allow-listed"},
      {EXEC, "uci show network", "linux", ASK_T, ALLOW, "allow-listed"},
      {EXEC, "date +%s", "linux", ASK_T, ALLOW, "allow-listed"},
      {LINE, "uptime", "linux", ASK_T, ALLOW, "allow-listed"},
      {EXEC, "file -b /bin/busybox", "linux", ASK_T, ALLOW, "allow-listed"},
      {EXEC, "ubus call system board", "linux", ASK_T, ALLOW, "allow-listed"},
      {EXEC, "top -b -n 1", "linux", ASK_T, ALLOW, "allow-listed"},
      {EXEC, "iw dev wlan0 station dump", "linux", ASK_T, ALLOW, "allow-listed"},
      // linux-readonly does not allow
      {EXEC, "dmesg -c", "linux", ASK_T, ASK, not_listed("linux")},
      {EXEC, "logread -f", "linux", ASK_T, ASK, not_listed("linux")},
      {EXEC, "top", "linux", ASK_T, ASK, not_listed("linux")},
      {EXEC, "ping 10.0.0.1", "linux", ASK_T, ASK, not_listed("linux")},
      {EXEC, "ping -c 1000 10.0.0.1", "linux", ASK_T, ASK, not_listed("linux")},
      {EXEC, "find / -delete", "linux", ASK_T, ASK, not_listed("linux")},
      {EXEC, "ss -K", "linux", ASK_T, ASK, not_listed("linux")},
      {EXEC, "iw dev wlan0 set txpower fixed 100", "linux", ASK_T, ASK, not_listed("linux")},
      {EXEC, "[ -e /etc/config ]", "linux", ASK_T, ASK, kUnsupported},
      {EXEC, "?", "uboot", ASK_T, ASK, kUnsupported},
      {EXEC, "lsx", "linux", ASK_T, ASK, not_listed("linux")},
      // not in other contexts, nor for raw input
      {EXEC, "ls -l /tmp", "uboot", ASK_T, ASK, not_listed("uboot")},
      {EXEC, "ls -l /tmp", "unknown", ASK_T, ASK, not_listed("unknown")},
      {RAW, "ls\\r", "linux", ASK_T, ASK, not_listed("linux")},
      {CTRL, "l", "linux", ASK_T, ASK, not_listed("linux")},
      // linux-destructive denies in any context, for any kind
      {EXEC, "sysupgrade -n /tmp/fw.bin", "linux", ASK_T, DENY, denied(ld(1), "sysupgrade -n /tmp/fw.bin")},
      {LINE, "sysupgrade -n /tmp/fw.bin", "uboot", ASK_T, DENY, denied(ld(1), "sysupgrade -n /tmp/fw.bin")},
      {EXEC, "rm -rf /", "linux", ASK_T, DENY, denied(ld(2), "rm -rf /")},
      {EXEC, "rm -rf /", "unknown", ASK_T, DENY, denied(ld(2), "rm -rf /")},
      {EXEC, "rm -fr /etc/*", "linux", ASK_T, DENY, denied(ld(3), "rm -fr /etc/*")},
      {EXEC, "dd if=/dev/zero of=/dev/mtd3", "linux", ASK_T, DENY, denied(ld(1), "dd if=/dev/zero of=/dev/mtd3")},
      {EXEC, "echo x > /dev/mtdblock2", "linux", ASK_T, DENY, denied(ld(5), "echo x > /dev/mtdblock2")},
      {RAW, "mtd erase firmware", "booting", ASK_T, DENY, denied(ld(1), "mtd erase firmware")},
      {EXEC, "syswrapper.sh restore-default", "linux", ASK_T, DENY, denied(ld(4), "syswrapper.sh restore-default")},
      // uboot-destructive denies in any context
      {EXEC, "saveenv", "uboot", ASK_T, DENY, denied(ud(1), "saveenv")},
      {EXEC, "saveenv", "linux", ASK_T, DENY, denied(ud(1), "saveenv")},
      {EXEC, "env default -a", "uboot", ASK_T, DENY, denied(ud(1), "env default -a")},
      {EXEC, "nand erase.chip", "uboot", ASK_T, DENY, denied(ud(2), "nand erase.chip")},
      {EXEC, "sf update 0x8000 0 0x1000", "unknown", ASK_T, DENY, denied(ud(3), "sf update 0x8000 0 0x1000")},
      {EXEC, "mmc write 0x80000000 0 100", "uboot", ASK_T, DENY, denied(ud(4), "mmc write 0x80000000 0 100")},
      // uboot-readonly allows in the context uboot
      {EXEC, "printenv bootargs", "uboot", ASK_T, ALLOW, "allow-listed"},
      {EXEC, "md.l 0x8000 10", "uboot", ASK_T, ALLOW, "allow-listed"},
      {EXEC, "mtdparts", "uboot", ASK_T, ALLOW, "allow-listed"},
      {EXEC, "help", "uboot", ASK_T, ALLOW, "allow-listed"},
      {EXEC, "printenv bootargs", "linux", ASK_T, ASK, not_listed("linux")},
      // ctrl-c: the key c in every context, and no other key
      {CTRL, "c", "linux", ASK_T, ALLOW, "allow-listed"},
      {CTRL, "c", "uboot", ASK_T, ALLOW, "allow-listed"},
      {CTRL, "c", "unknown", ASK_T, ALLOW, "allow-listed"},
      {CTRL, "c", "password", ASK_T, ALLOW, "allow-listed"},
      {CTRL, "d", "linux", ASK_T, ASK, not_listed("linux")},
      {CTRL, "C", "linux", ASK_T, ASK, not_listed("linux")},
      {EXEC, "c", "linux", ASK_T, ASK, not_listed("linux")},
  };
  check_rows(p, rows);
}

// The examples of judging with the default policy, an agent claude#1 of trust ask.
TEST(PolicyJudge, DefaultPolicy) {
  Policy p = compiled(PolicyConfig{});
  std::vector<Row> rows = {
      {EXEC, "ls -l /tmp", "linux", ASK_T, ALLOW, "allow-listed"},
      {EXEC, "ls -l /tmp", "uboot", ASK_T, ASK, not_listed("uboot")},
      {EXEC, "ls -l /tmp", "unknown", ASK_T, ASK, not_listed("unknown")},
      {EXEC, "ls | grep x && uptime", "linux", ASK_T, ALLOW, "allow-listed"},
      {EXEC, "ls 'my dir' | grep -v x", "linux", ASK_T, ALLOW, "allow-listed"},
      {EXEC, "cat /etc/os-release; rm -rf /", "linux", ASK_T, DENY, denied(ld(2), "rm -rf /")},
      {EXEC, "dmesg > /dev/mtd0", "linux", ASK_T, DENY, denied(ld(5), "dmesg > /dev/mtd0")},
      {EXEC, "echo $HOME", "linux", ASK_T, ASK, kUnsupported},
      {EXEC, "echo '$HOME'", "linux", ASK_T, ALLOW, "allow-listed"},
      {EXEC, "echo \"$HOME\"", "linux", ASK_T, ASK, kUnsupported},
      {EXEC, "cat x > y", "linux", ASK_T, ASK, kUnsupported},
      {EXEC, "ls $(id)", "linux", ASK_T, ASK, kUnsupported},
      {EXEC, "echo 'open", "linux", ASK_T, ASK, kUnsupported},
      {EXEC, "tail -f /var/log/messages", "linux", ASK_T, ASK, not_listed("linux")},
      {EXEC, "tail -n 20 /var/log/messages", "linux", ASK_T, ALLOW, "allow-listed"},
      {EXEC, "", "linux", ASK_T, ASK, not_listed("linux")},
      {EXEC, "  ;  ", "linux", ASK_T, ASK, not_listed("linux")},
      {LINE, "", "linux", ASK_T, ASK, not_listed("linux")},
      {CTRL, "c", "linux", ASK_T, ALLOW, "allow-listed"},
      {CTRL, "d", "linux", ASK_T, ASK, not_listed("linux")},
      {RESET, "", "linux", ASK_T, ASK, "control-line operations follow the `lines` setting"},
      // raw input: unescaped, split and edited before the deny rules see it
      {RAW, "rm -rf /\\r", "linux", ASK_T, DENY, denied(ld(2), "rm -rf /")},
      {RAW, "rm -rf /x\\x08\\r", "linux", ASK_T, DENY, denied(ld(2), "rm -rf /")},
      {RAW, "rm -rf /x\\x7f\\r", "linux", ASK_T, DENY, denied(ld(2), "rm -rf /")},
      // a backspace right after a line feed erases nothing, so the second line stays whole
      {RAW, "ls\\n\\x08rm -rf /", "linux", ASK_T, DENY, denied(ld(2), "rm -rf /")},
      {RAW, "ls\\r\\x7frm -rf /", "linux", ASK_T, DENY, denied(ld(2), "rm -rf /")},
      {RAW, "sysupgrade\\x20-n /tmp/fw\\r", "linux", ASK_T, DENY, denied(ld(1), "sysupgrade -n /tmp/fw")},
      {RAW, "ls; mtd erase x\\n", "linux", ASK_T, DENY, denied(ld(1), "mtd erase x")},
      {RAW, "uptime\\r", "linux", ASK_T, ASK, not_listed("linux")},
      // an escape that unescaping refuses: judged on the escaped text and its forms only
      {RAW, "rm -rf /\\r\\q", "linux", ASK_T, ASK, not_listed("linux")},
      {RAW, "rm -rf /\\x0", "linux", ASK_T, ASK, not_listed("linux")},
      {RAW, "rm -rf /\\xzz", "linux", ASK_T, ASK, not_listed("linux")},
      {RAW, "rm -rf /\\r\\", "linux", ASK_T, ASK, not_listed("linux")},
      {RAW, "rm -rf /", "linux", ASK_T, DENY, denied(ld(2), "rm -rf /")},
      {FLOOR, "", "linux", ASK_T, ASK, "handing over the console is always the human's call"},
      {SECRET, "", "login", ASK_T, ASK, "only the human types secrets"},
      {FLOOR, "", "linux", TRUSTED, ASK, "handing over the console is always the human's call"},
      {SECRET, "", "password", TRUSTED, ASK, "only the human types secrets"},
      // trust levels
      {CTRL, "c", "linux", READ_ONLY_T, DENY, "claude may only read (its trust level)"},
      {EXEC, "ls", "linux", READ_ONLY_T, DENY, "claude may only read (its trust level)"},
      {EXEC, "echo $HOME", "linux", TRUSTED, ALLOW, "claude is trusted here"},
      {RAW, "uptime\\r", "linux", TRUSTED, ALLOW, "claude is trusted here"},
      {RESET, "", "linux", TRUSTED, ALLOW, "claude is trusted here"},
      {EXEC, "rm -rf /", "linux", TRUSTED, DENY, denied(ld(2), "rm -rf /")},
      {EXEC, "ls", "linux", TRUSTED, ALLOW, "allow-listed"},
  };
  check_rows(p, rows);
}

TEST(PolicyJudge, PacksChosenAndDefaults) {
  PolicyConfig only_readonly;
  only_readonly.packs = std::vector<std::string>{"linux-readonly"};
  check_rows(compiled(only_readonly), {
                                          {EXEC, "dmesg > /dev/mtd0", "linux", ASK_T, ASK, kUnsupported},
                                          {EXEC, "rm -rf /", "linux", ASK_T, ASK, not_listed("linux")},
                                      });

  PolicyConfig none;
  none.packs = std::vector<std::string>{};
  check_rows(compiled(none), {{EXEC, "ls", "linux", ASK_T, ASK, not_listed("linux")},
                              {EXEC, "echo $HOME", "linux", ASK_T, ASK, kUnsupported}});

  PolicyConfig deny_default;
  deny_default.default_ = Action::Deny;
  check_rows(compiled(deny_default), {
                                         {EXEC, "echo $HOME", "linux", TRUSTED, DENY, kUnsupported},
                                         {EXEC, "reboot", "linux", TRUSTED, DENY, not_listed("linux")},
                                         {EXEC, "reboot", "linux", ASK_T, DENY, not_listed("linux")},
                                         {EXEC, "ls", "linux", ASK_T, ALLOW, "allow-listed"},
                                     });

  PolicyConfig allow_default;
  allow_default.default_ = Action::Allow;
  check_rows(compiled(allow_default), {{EXEC, "reboot", "linux", ASK_T, ALLOW, not_listed("linux")},
                                       {EXEC, "rm -rf /", "linux", ASK_T, DENY, denied(ld(2), "rm -rf /")}});

  PolicyConfig lines_allow;
  lines_allow.lines = Action::Allow;
  check_rows(compiled(lines_allow),
             {{RESET, "", "linux", ASK_T, ALLOW, "control-line operations follow the `lines` setting"}});

  PolicyConfig lines_deny;
  lines_deny.lines = Action::Deny;
  check_rows(compiled(lines_deny),
             {{RESET, "", "linux", TRUSTED, DENY, "control-line operations follow the `lines` setting"}});
}

TEST(PolicyJudge, PersonsRules) {
  Rule reset_deny;
  reset_deny.kind = "reset";
  PolicyConfig s;
  s.lines = Action::Allow;
  s.deny = {reset_deny};
  check_rows(compiled(s), {{RESET, "", "linux", ASK_T, DENY, denied("deny rule 1", "")},
                           {RESET, "hard", "linux", TRUSTED, DENY, denied("deny rule 1", "hard")}});

  // A deny rule without conditions does not touch the floor or secrets.
  PolicyConfig deny_all;
  deny_all.deny = {Rule{}};
  check_rows(compiled(deny_all),
             {{FLOOR, "", "linux", ASK_T, ASK, "handing over the console is always the human's call"},
              {SECRET, "", "linux", ASK_T, ASK, "only the human types secrets"},
              {EXEC, "ls", "linux", ASK_T, DENY, denied("deny rule 1", "ls")},
              {EXEC, "", "linux", ASK_T, ASK, not_listed("linux")}});  // no candidate to hit

  // Exec rules cover typed lines and, for deny, raw input that types the command.
  Rule reboot;
  reboot.kind = "exec";
  reboot.payload = "reboot";
  PolicyConfig r;
  r.deny = {reboot};
  check_rows(compiled(r), {{LINE, "reboot", "linux", ASK_T, DENY, denied("deny rule 1", "reboot")},
                           {RAW, "reboot\\r", "linux", ASK_T, DENY, denied("deny rule 1", "reboot")},
                           // Bidi controls that make it look commented out on a screen hide nothing here.
                           {EXEC, "\u2067x\u2066;reboot;\u2069\u2066 echo ok #\u2069\u2069", "linux", TRUSTED, DENY,
                            denied("deny rule 1", "reboot")},
                           {CTRL, "reboot", "linux", ASK_T, ASK, not_listed("linux")}});

  // Ask rules are tried after deny rules, on the deny candidates, but not on raw input.
  Rule ask_reboot = reboot;
  PolicyConfig both;
  both.ask = {ask_reboot};
  both.deny = {reboot};
  check_rows(compiled(both), {{EXEC, "reboot", "linux", ASK_T, DENY, denied("deny rule 1", "reboot")}});
  PolicyConfig asks;
  asks.ask = {ask_reboot};
  check_rows(compiled(asks), {{EXEC, "ls; reboot", "linux", ASK_T, ASK, "ask rule 1 asks for `reboot`"},
                              {EXEC, "'reboot'", "linux", ASK_T, ASK, "ask rule 1 asks for `'reboot'`"},
                              {EXEC, "reboot", "linux", TRUSTED, ALLOW, "claude is trusted here"},
                              {RAW, "reboot\\r", "linux", ASK_T, ASK, not_listed("linux")}});

  // Principal globs: claude does not cover claude#1; claude* does.
  Rule by_glob;
  by_glob.principal = "claude";
  by_glob.payload = "^uptime$";
  PolicyConfig g;
  g.packs = std::vector<std::string>{};
  g.deny = {by_glob};
  Policy pg = compiled(g);
  check_rows(pg, {{EXEC, "uptime", "linux", ASK_T, ASK, not_listed("linux")}}, "claude#1");
  check_rows(pg, {{EXEC, "uptime", "linux", ASK_T, DENY, denied("deny rule 1", "uptime")}}, "claude");
  g.deny[0].principal = "claude*";
  check_rows(compiled(g), {{EXEC, "uptime", "linux", ASK_T, DENY, denied("deny rule 1", "uptime")}}, "claude#1");

  // Each allow candidate may be covered by a different rule; all must be covered.
  Rule a1, a2;
  a1.payload = "^a$";
  a2.payload = "^b$";
  PolicyConfig two;
  two.packs = std::vector<std::string>{};
  two.allow = {a1, a2};
  check_rows(compiled(two), {{EXEC, "a; b", "linux", ASK_T, ALLOW, "allow-listed"},
                             {EXEC, "a; c", "linux", ASK_T, ASK, not_listed("linux")},
                             {RAW, "a", "linux", ASK_T, ALLOW, "allow-listed"}});

  // An allow rule must hit both the text as written and its literal reading.
  Rule quoted;
  quoted.payload = "^echo 'x'$";
  PolicyConfig q;
  q.packs = std::vector<std::string>{};
  q.allow = {quoted};
  check_rows(compiled(q), {{EXEC, "echo 'x'", "linux", ASK_T, ASK, not_listed("linux")}});
}

// Commands the destructive packs stop, behind wrappers, subshells, group and keyword marks,
// inside `sh -c` scripts, or writing a device without a redirection. Denied for every trust
// that rules can refuse, typed as a command line or as raw input; the reason names the text
// the rule saw.
TEST(PolicyJudge, DestructiveCommandsBehindWrappersAreDenied) {
  Policy p = compiled(PolicyConfig{});
  PolicyConfig allow_default;
  allow_default.default_ = Action::Allow;
  Policy permissive = compiled(allow_default);
  const std::string mtd = "mtd erase firmware";
  struct Case {
    std::string line;
    int rule;
    std::string seen;
  } cases[] = {
      {"sudo mtd erase firmware", 1, mtd},
      {"sudo -u root dd if=/dev/zero of=/dev/mtdblock3", 1, "dd if=/dev/zero of=/dev/mtdblock3"},
      {"sudo -E -uroot -- mtd erase firmware", 1, mtd},
      {"/usr/bin/sudo /sbin/mtd erase firmware", 1, mtd},
      {"doas -u root mtd erase firmware", 1, mtd},
      {"busybox dd if=/dev/zero of=/dev/mtd3", 1, "dd if=/dev/zero of=/dev/mtd3"},
      {"/sbin/mtd erase firmware", 1, mtd},
      {"/usr/sbin/flash_erase /dev/mtd3 0 0", 1, "flash_erase /dev/mtd3 0 0"},
      {"env mtd erase firmware", 1, mtd},
      {"env -i -u HOME PATH=/sbin mtd erase firmware", 1, mtd},
      {"nice -n 5 mtd erase firmware", 1, mtd},
      {"ionice -c 3 nice mtd erase firmware", 1, mtd},
      {"nohup mtd erase firmware", 1, mtd},
      {"setsid mtd erase firmware", 1, mtd},
      {"timeout 60 mtd erase firmware", 1, mtd},
      {"timeout -s KILL -k 5 60 mtd erase firmware", 1, mtd},
      {"stdbuf -o L mtd erase firmware", 1, mtd},
      {"exec mtd erase firmware", 1, mtd},
      {"exec -a x mtd erase firmware", 1, mtd},
      {"command mtd erase firmware", 1, mtd},
      {"FOO=1 mtd erase firmware", 1, mtd},
      {"time mtd erase firmware", 1, mtd},
      {"! mtd erase firmware", 1, mtd},
      {"sh -c 'mtd erase firmware'", 1, mtd},
      {"bash -ec 'true; mtd write fw firmware'", 1, "mtd write fw firmware"},
      {"sudo sh -c \"cd /; bash -c 'mtd erase firmware'\"", 1, mtd},
      {"sh -c 'tee /dev/mtd0 < fw.bin'", 5, "> /dev/mtd0"},
      {"(rm -rf /)", 2, "rm -rf /"},
      {"(cd /; rm -rf /)", 2, "rm -rf /"},
      {"{ rm -rf /; }", 2, "rm -rf /"},
      {"if true; then mtd erase x; fi", 1, "mtd erase x"},
      {"while true; do mtd erase x; done", 1, "mtd erase x"},
      {"cat fw.bin | tee /dev/mtd0", 5, "> /dev/mtd0"},
      {"cat fw.bin | sudo tee -a /tmp/log /dev/mmcblk0", 5, "> /dev/mmcblk0"},
      {"cp fw.bin /dev/mtd0", 5, "> /dev/mtd0"},
      {"mv -f fw.bin /dev/sda", 5, "> /dev/sda"},
      {"install -m 600 fw.bin /dev/nvme0n1", 5, "> /dev/nvme0n1"},
      {"sudo sgdisk --zap-all /dev/sda", 1, "sgdisk --zap-all /dev/sda"},
  };
  for (const auto& c : cases) {
    std::string reason = denied(ld(c.rule), c.seen);
    check_rows(p, {{EXEC, c.line, "linux", ASK_T, DENY, reason},
                   {EXEC, c.line, "linux", TRUSTED, DENY, reason},
                   {LINE, c.line, "unknown", TRUSTED, DENY, reason},
                   {RAW, c.line + "\\r", "linux", TRUSTED, DENY, reason}});
    check_rows(permissive, {{EXEC, c.line, "linux", ASK_T, DENY, reason}});
  }
}

// What the segmentation itself catches: separators, quoting and escapes.
TEST(PolicyJudge, DestructiveCommandsAfterSeparatorsOrQuotedAreDenied) {
  Policy p = compiled(PolicyConfig{});
  check_rows(p, {
                    {EXEC, "cd / && rm -rf /", "linux", ASK_T, DENY, denied(ld(2), "rm -rf /")},
                    {EXEC, "true || mtd erase x", "linux", ASK_T, DENY, denied(ld(1), "mtd erase x")},
                    {EXEC, "ls & mtd erase x", "linux", ASK_T, DENY, denied(ld(1), "mtd erase x")},
                    {EXEC, "ls\nmtd erase x", "linux", ASK_T, DENY, denied(ld(1), "mtd erase x")},
                    {EXEC, "'rm' -rf /", "linux", ASK_T, DENY, denied(ld(2), "rm -rf /")},
                    {EXEC, "r\\m -rf /", "linux", ASK_T, DENY, denied(ld(2), "rm -rf /")},
                    {EXEC, "\"rm\" -rf \"/\"", "linux", ASK_T, DENY, denied(ld(2), "rm -rf /")},
                    {EXEC, "rm -rf / $X", "linux", ASK_T, DENY, denied(ld(3), "rm -rf / $X")},
                    {EXEC, "mtd  erase x", "linux", ASK_T, DENY, denied(ld(1), "mtd  erase x")},
                    {EXEC, "echo x >/dev/mmcblk0", "linux", ASK_T, DENY, denied(ld(5), "echo x >/dev/mmcblk0")},
                });
}

// Lines that look like the forms above but run nothing destructive keep the verdicts they had
// before wrappers were seen through.
TEST(PolicyJudge, LookalikesKeepTheirVerdicts) {
  Policy p = compiled(PolicyConfig{});
  struct Case {
    const char* line;
    Action ask_action;  // for trust ask; trusted agents get allow either way
    std::string ask_reason;
  } cases[] = {
      {"command -v mtd", ASK, not_listed("linux")},
      {"command -V mtd", ASK, not_listed("linux")},
      {"sudo cat /proc/mtd", ASK, not_listed("linux")},
      {"sudo grep mtd /proc/mtd", ASK, not_listed("linux")},
      {"timeout 5 cat /proc/mtd", ASK, not_listed("linux")},
      {"echo sudo mtd", ALLOW, "allow-listed"},
      {"echo '(rm -rf /)'", ALLOW, "allow-listed"},
      {"ls /dev/mtd0", ALLOW, "allow-listed"},
      {"cp /dev/mtd0 /tmp/mtd0.bin", ASK, not_listed("linux")},
      {"tee /tmp/log", ASK, not_listed("linux")},
      {"env", ALLOW, "allow-listed"},
      {"env FOO=mtd ls", ASK, not_listed("linux")},
      {"sh -c 'echo mtd'", ASK, not_listed("linux")},
      {"bash -o pipefail -c 'cat /proc/mtd | grep mtd'", ASK, not_listed("linux")},
      {"sh mtd.sh", ASK, not_listed("linux")},
      {"sudo -u dd whoami", ASK, not_listed("linux")},
      {"sudo -g dd -- whoami", ASK, not_listed("linux")},
      {"nice -n 5 ls", ASK, not_listed("linux")},
      {"cat /dev/mtd0 | tee /tmp/mtd0.bin", ASK, not_listed("linux")},
      {"(cd /tmp; ls)", ASK, kUnsupported},
  };
  for (const auto& c : cases) {
    std::string trusted_reason = c.ask_action == ALLOW ? "allow-listed" : "claude is trusted here";
    check_rows(p, {{EXEC, c.line, "linux", ASK_T, c.ask_action, c.ask_reason},
                   {EXEC, c.line, "linux", TRUSTED, ALLOW, trusted_reason},
                   {RAW, std::string(c.line) + "\\r", "linux", TRUSTED, ALLOW, "claude is trusted here"}});
  }
}

// A long line of ordinary commands leaves the room for derived texts to the wrapped ones.
TEST(PolicyJudge, PlainSegmentsDoNotUseUpTheDerivedTexts) {
  Policy p = compiled(PolicyConfig{});
  std::string line;
  for (int i = 0; i < 100; ++i) line += "ls /tmp/" + std::to_string(i) + "; ";
  line += "sudo mtd erase x";
  check_rows(p, {{EXEC, line, "linux", TRUSTED, DENY, denied(ld(1), "mtd erase x")}});
}

// A person's own rules see the derived texts too: a redirect rule sees what tee writes, an ask
// rule the command behind sudo.
TEST(PolicyJudge, PersonsRulesSeeDerivedTexts) {
  Rule to_boot, reboot;
  to_boot.payload = ">\\s*/boot/";
  reboot.kind = "exec";
  reboot.payload = "^reboot( |$)";
  PolicyConfig s;
  s.deny = {to_boot};
  s.ask = {reboot};
  check_rows(compiled(s), {{EXEC, "cat k | tee /boot/kernel", "linux", ASK_T, DENY,
                            denied("deny rule 1", "> /boot/kernel")},
                           {EXEC, "sudo reboot", "linux", ASK_T, ASK, "ask rule 1 asks for `reboot`"}});
}

TEST(PolicyJudge, AgentName) {
  EXPECT_EQ(agent_name("claude#1"), "claude");
  EXPECT_EQ(agent_name("claude"), "claude");
  EXPECT_EQ(agent_name("a#b#c"), "a");
  EXPECT_EQ(agent_name("#x"), "");
  EXPECT_EQ(agent_name(""), "");
  Policy p = compiled(PolicyConfig{});
  EXPECT_EQ(p.judge({"codex@ssh#4", "c", ctx("linux"), Kind::Ctrl}, Trust::ReadOnly).reason,
            "codex@ssh may only read (its trust level)");
}

TEST(PolicyJudge, RawInputReading) {
  // Backspace and delete edit the line but never erase past a line feed or carriage return.
  struct Edit {
    std::string in, out;
  } edits[] = {
      {"abc\x08", "ab"},         {"abc\x7f\x7f", "a"},       {"\x08\x08x", "x"},
      {"ab\n\x08" "c", "ab\nc"},    {"ab\r\x7f\x7f", "ab\r"},   {"a\x08\x08\x08", ""},
      {"\xc4\x81\x08", "\xc4"},  // erasing works on bytes
  };
  for (const auto& e : edits) EXPECT_EQ(edit_line(e.in), e.out);

  // The plain reading, then the edited one; each segment followed by its unquoted form.
  EXPECT_EQ(raw_candidates("ls 'a'\\r"), (std::vector<std::string>{"ls 'a'", "ls a"}));
  EXPECT_EQ(raw_candidates("ab\\x08c"), (std::vector<std::string>{"ab\bc", "ac"}));
  EXPECT_EQ(raw_candidates("\\xc4\\x81\\x08"), (std::vector<std::string>{"\u0101\b", "\uFFFD"}));
  EXPECT_TRUE(raw_candidates("bad\\q").empty());
}
