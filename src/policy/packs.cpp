/*
 * Holds the built-in rules as regular expressions and hands them out by pack name, together with
 * the texts that present them to a person. pack() builds the rules and states whether they allow
 * or deny, describe() looks up the wording, and pack_info() joins both into the protocol's form.
 * Rules are plain uncompiled data here, and a pack's name must be spelled the same in BUILTIN,
 * pack() and DESCRIPTIONS.
 */
#include "policy/packs.h"

#include <string>

namespace zarv_policy::packs {
namespace {

// Adds an exclusion to a read-only rule, because RE2 has no lookahead to express "but not with
// this option" in one pattern. `tail -n 5 log` hits rule 4, while `tail -f log` matches the
// payload but is dropped because `unless` finds ` -f `.
Rule r_unless(std::string_view context, std::string_view payload, std::string_view unless) {
  Rule rule = r(context, payload);
  rule.unless = std::string(unless);
  return rule;
}

// A rule for every kind of write in every console context.
Rule any(std::string_view payload) {
  // Kind, context and principal stay unset, and an unset field places no condition, so the rule
  // also applies to raw input and to a console whose context is unknown.
  Rule rule;
  rule.payload = std::string(payload);
  return rule;
}

// Read-only commands of a Linux shell. Rule 8 and 9's payloads end in one blank on purpose.
std::vector<Rule> linux_readonly() {
  // Position gives a rule its number in messages, so inserting one in the middle renumbers the
  // rest. A name followed by ( |$) accepts any arguments but not a longer word: `cat x` hits,
  // `catalog` does not. Where arguments matter the payload runs to $: `hostname` hits rule 6,
  // `hostname x` does not. Rule 3 lists the permitted option letters and its operands cannot start
  // with a dash, so `sort -o out in` fails. Rule 22 demands a count of one to three digits: `ping
  // -c 3 host` hits, `ping host` does not.
  return {
      /* 1 */ r("linux", R"re(^(cat|ls|ll|pwd|head|grep|egrep|fgrep|zgrep|zcat|stat|wc|du|df|free|uptime|uname|id|whoami|ps|lsmod|lsusb|lspci|lsblk|which|type|md5sum|sha1sum|sha256sum|hexdump|od|strings|true|echo|nproc|arch|readlink|realpath|basename|dirname|cut|tr|jq|test|\[)( |$))re"),
      /* 2 */ r("linux", R"re(^file( -[bikLNz]+)*( [A-Za-z0-9_./][A-Za-z0-9_./:@-]*)+$)re"),
      /* 3 */ r("linux", R"re(^sort( -[bdfginMhrRsVu]+)*( [A-Za-z0-9_./][A-Za-z0-9_./:@-]*)*$)re"),
      /* 4 */ r_unless("linux", R"re(^tail( |$))re", R"re((^| )(-f|-F|--follow)( |$))re"),
      /* 5 */ r_unless("linux", R"re(^find( |$))re", R"re((^| )-(delete|exec|execdir|ok|okdir|fprint\w*|fls)( |$))re"),
      /* 6 */ r("linux", R"re(^(hostname|env|mount|date|dmesg|logread)$)re"),
      /* 7 */ r("linux", R"re(^(date) \+\S+$)re"),
      /* 8 */ r_unless("linux", R"re(^dmesg )re", R"re((^| )(-\w*[cCnDE]|--(clear|read-clear|console-off|console-on|console-level)(=| |$)))re"),
      /* 9 */ r_unless("linux", R"re(^logread )re", R"re((^| )-\w*[fFpu])re"),
      /* 10 */ r("linux", R"re(^top (-b ?-n ?1|-bn ?1|-n ?1 -b)( |$))re"),
      /* 11 */ r("linux", R"re(^ifconfig( [\w.:@-]+)?$)re"),
      /* 12 */ r("linux", R"re(^ip( -(4|6|br|brief|o|oneline|s|stats|statistics|d|details))* (a|addr|address|l|link|r|route|rule|neigh|neighbor)( (show|list|get)( [A-Za-z0-9_./:@-]+)*)?$)re"),
      /* 13 */ r("linux", R"re(^(route|arp)$)re"),
      /* 14 */ r("linux", R"re(^netstat( |$))re"),
      /* 15 */ r_unless("linux", R"re(^ss( |$))re", R"re((^| )(-\S*K|--kill)(\S*| |$))re"),
      /* 16 */ r("linux", R"re(^(iwconfig|iwinfo|iwpriv)( [\w.-]+)?$)re"),
      /* 17 */ r("linux", R"re(^iwinfo [\w.-]+ (info|scan|assoclist|txpowerlist|freqlist|countrylist|htmodelist)$)re"),
      /* 18 */ r("linux", R"re(^iw (dev|list|phy|reg get)$)re"),
      /* 19 */ r("linux", R"re(^iw phy [\w.-]+ (info|channels)$)re"),
      /* 20 */ r_unless("linux", R"re(^iw (dev )?[\w.-]+ (info|link|station dump|station get [0-9a-f:]+|survey dump|scan dump)$)re", R"re(set)re"),
      /* 21 */ r_unless("linux", R"re(^iwlist [\w.-]+ \w+$)re", R"re((^| )set)re"),
      /* 22 */ r("linux", R"re(^(ping|ping6) (-\S+ )*-c ?\d{1,3}( |$))re"),
      /* 23 */ r("linux", R"re(^(traceroute|traceroute6|nslookup|dig|host)( |$))re"),
      /* 24 */ r("linux", R"re(^brctl (show|showmacs|showstp)( |$))re"),
      /* 25 */ r("linux", R"re(^bridge (link|fdb|vlan|mdb)( (show|list)( [A-Za-z0-9_.:/-]+)*)?$)re"),
      /* 26 */ r("linux", R"re(^ethtool( -(i|k|a|g|c|l|S)| --(driver|show-features|show-pause|show-ring|show-coalesce|show-channels|statistics))? [A-Za-z0-9_.:-]+$)re"),
      /* 27 */ r("linux", R"re(^swconfig (list|dev \S+ (show|get \S+|port \d+ show|port \d+ get \S+|vlan \d+ show))$)re"),
      /* 28 */ r("linux", R"re(^uci (show|get|export|changes)( |$))re"),
      /* 29 */ r("linux", R"re(^ubus (-v )?list( |$))re"),
      /* 30 */ r("linux", R"re(^ubus call [\w.-]+ (status|info|dump|list|board|get\w*)( |$))re"),
      /* 31 */ r("linux", R"re(^(wifi status|info)$)re"),
      /* 32 */ r("linux", R"re(^sysctl( -a| [A-Za-z0-9_][A-Za-z0-9_./-]*)$)re"),
      /* 33 */ r("linux", R"re(^(opkg list(-installed)?|opkg info \S+)$)re"),
  };
}

std::vector<Rule> uboot_readonly() {
  // The closing $ limits arguments here as well: `md.b 80000000 10` hits rule 3, but a third
  // argument would not. Rule 2 accepts `mtdparts` only on its own, so any form with arguments is
  // left to the other lists or the default.
  return {
      /* 1 */ r("uboot", R"re(^(printenv|print|version|bdinfo|coninfo|help|\?|flinfo|smeminfo|echo|mii info|mii device|nand info|mmc info|mmc list|ubi info|sf probe|ping \S+)( |$))re"),
      /* 2 */ r("uboot", R"re(^mtdparts$)re"),
      /* 3 */ r("uboot", R"re(^md(\.[bwlq])? \S+( \S+)?$)re"),
  };
}

// The destructive packs are tested against every candidate text of a write, including what a
// segment runs behind sudo, env, busybox, a subshell or `sh -c`, and the files that tee, cp
// and dd write (unwrap.h), so a plainly written wrapper does not hide a command from them.
// A deny list can never catch a command built at run time ($(…), backquotes, variables,
// aliases, functions, scripts on the device) nor an agent set on evading it. Lines with
// expansions are never allowed by rules either; what guards against them is trust ask and a
// `default` of ask or deny, not this list.
std::vector<Rule> linux_destructive() {
  return {
      /* 1 */ any(R"re(^(sysupgrade|mtd|firstboot|jffs2reset|fw_setenv|flash_erase|flash_eraseall|flashcp|nandwrite|nanddump -w|ubiformat|ubirmvol|ubiupdatevol|ubimkvol|mkfs(\.\w+)?|mke2fs|mkswap|dd|factoryreset|set-default|wipefs|sgdisk|fdisk|parted)( |$))re"),
      /* 2 */ any(R"re(^rm( -\w+)* +/ *$)re"),
      /* 3 */ any(R"re(^rm (-\w*r\w*f\w*|-\w*f\w*r\w*|-r -f|-f -r) +(/\*?|/(etc|overlay|rom|boot|lib|usr|bin|sbin)/?\*?)( |$))re"),
      /* 4 */ any(R"re(^syswrapper\.sh (restore-default|upgrade\S*)( |$))re"),
      /* 5 */ any(R"re(>\s*/dev/(mtd|mtdblock|mmcblk|sd[a-z]|nvme))re"),
  };
}

std::vector<Rule> uboot_destructive() {
  // The \S* in rule 2 takes in suffixed subcommands, so `nand erase.part x` is hit like `nand
  // erase`. The other rules want a blank or the end right after the subcommand.
  return {
      /* 1 */ any(R"re(^(saveenv|env save|env default|erase|protect off|flwrite|reset_env|setexpr .* > )( |$))re"),
      /* 2 */ any(R"re(^nand (erase|write|scrub|torture|markbad)\S*( |$))re"),
      /* 3 */ any(R"re(^sf (erase|write|update)( |$))re"),
      /* 4 */ any(R"re(^mmc (write|erase|swrite|partconf|bootbus|rst-function)( |$))re"),
      /* 5 */ any(R"re(^ubi (write|remove|create)( |$))re"),
  };
}

std::vector<Rule> ctrl_c() {
  Rule rule;
  rule.kind = "ctrl";
  // For a ctrl write the text is just the key's letter, so both anchors keep this to that one key.
  // With no context set, it holds at every kind of console.
  rule.payload = "^c$";
  return {rule};
}

// The action is repeated from pack(), and pack_info() reports the one from pack(), so the two must
// be kept equal.
constexpr std::array<Description, 5> DESCRIPTIONS = {{
    {"linux-readonly", Action::Allow, "Linux: looking is fine",
     "cat, ls, dmesg, ps, ip, uci show and other commands that only read run without asking — in a Linux shell, and only when every part of the line is on the list."},
    {"linux-destructive", Action::Deny, "Linux: never brick it",
     "sysupgrade, mtd, dd, mkfs, flash_erase, firstboot, rm -rf / and the like are refused, in any console context."},
    {"uboot-readonly", Action::Allow, "U-Boot: look, don't touch",
     "printenv, version, bdinfo, md and other read-only U-Boot commands run without asking."},
    {"uboot-destructive", Action::Deny, "U-Boot: no flash writes",
     "saveenv, erase, nand/sf/mmc write and erase, env default are refused, in any console context."},
    {"ctrl-c", Action::Allow, "Ctrl-C is fine",
     "Agents may interrupt a running command with Ctrl-C."},
}};

}  // namespace

// Although the kind is "exec", Compiled::applies_as lets such a rule match send_line too. Raw
// input is not covered when the rule is used to allow.
Rule r(std::string_view context, std::string_view payload) {
  Rule rule;
  rule.kind = "exec";
  rule.context = std::string(context);
  rule.payload = std::string(payload);
  return rule;
}

std::optional<Pack> pack(std::string_view name) {
  if (name == "linux-readonly") return Pack{linux_readonly(), Action::Allow};
  if (name == "linux-destructive") return Pack{linux_destructive(), Action::Deny};
  if (name == "uboot-readonly") return Pack{uboot_readonly(), Action::Allow};
  if (name == "uboot-destructive") return Pack{uboot_destructive(), Action::Deny};
  if (name == "ctrl-c") return Pack{ctrl_c(), Action::Allow};
  return std::nullopt;
}

std::optional<Description> describe(std::string_view name) {
  for (const auto& d : DESCRIPTIONS)
    if (d.name == name) return d;
  return std::nullopt;
}

std::optional<zarv_proto::setup::PackInfo> pack_info(std::string_view name) {
  auto d = describe(name);
  auto p = pack(name);
  // A name known to only one of the two lookups yields nothing, so a new pack stays invisible here
  // until it has both rules and a description.
  if (!d || !p) return std::nullopt;
  zarv_proto::setup::PackInfo info;
  info.name = std::string(d->name);
  // Qualified because the parameter `name` hides the function of that name.
  info.action = std::string(zarv_policy::name(p->verdict));
  info.title = std::string(d->title);
  info.summary = std::string(d->summary);
  info.is_default = true;
  for (const auto& r : p->rules) info.rules.push_back(rule_fields(r));
  return info;
}

zarv_proto::setup::RuleFields rule_fields(const Rule& rule) {
  zarv_proto::setup::RuleFields f;
  f.principal = rule.principal;
  f.kind = rule.kind;
  f.context = rule.context;
  f.payload = rule.payload;
  f.unless = rule.unless;
  return f;
}

}  // namespace zarv_policy::packs
