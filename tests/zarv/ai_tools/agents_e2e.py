#!/usr/bin/env python3
"""End-to-end tests of `zarv agents` and `zarv agents connect|disconnect AGENT`: the real program
in a temporary home holding realistic configuration files of the nine agents (comments, other
servers, a private file with an API key, a file that is a link into a dotfiles folder, numbers
such as 14.5 and 1.0, an older Claude Code entry) and a `claude` program that records its
arguments. Nothing here touches the real home.

AgentProgramsE2E asks the agents' own programs (Claude Code, Gemini CLI, Codex, installed from
this folder's lockfile by scripts/install-deps) what they make of the files connect wrote.

  ZARV_BIN=/path/to/zarv /usr/bin/python3 agents_e2e.py AgentsE2E.test_name
"""
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import tomllib
import unittest

from e2e_support import CONFIG as BOARD_CONFIG, Board, Daemon, FrameClient, fake_usb, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))

ZARV = os.environ.get("ZARV_BIN", "zarv")
GOLDEN = os.path.join(HERE, "golden")
AGENTS = ["claude-code", "codex", "claude-desktop", "cursor", "vscode", "windsurf", "gemini", "opencode", "zed"]


def golden(name, got=None):
    """The golden file's text; ZARV_UPDATE_GOLDEN=1 writes `got` there first (then read the diff)."""
    path = os.path.join(GOLDEN, name)
    if got is not None and os.environ.get("ZARV_UPDATE_GOLDEN"):
        with open(path, "w", encoding="utf-8") as f:
            f.write(got)
    with open(path, encoding="utf-8") as f:
        return f.read()


def strip_jsonc(text):
    """Comments and closing commas out, as the agents themselves read these files."""
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == '"':
            j = i + 1
            while j < len(text) and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("//", i):
            i = text.find("\n", i) if "\n" in text[i:] else len(text)
        elif text.startswith("/*", i):
            i = text.find("*/", i + 2) + 2
        else:
            out.append(c)
            i += 1
    return re.sub(r",(\s*[}\]])", r"\1", "".join(out))


# The files as the agents left them. Paths are relative to the home folder.
CLAUDE_SETTINGS = """{
  "model": "opus",
  "enabledPlugins": {
    "superpowers@claude-plugins": true
  }
}
"""
CLAUDE_JSON = """{
  "numStartups": 14,
  "tipsHistory": {"new-user-warmup": 1.0},
  "mcpServers": {
    "github": {"type": "stdio", "command": "npx", "args": ["-y", "@modelcontextprotocol/server-github"]},
    "zarv": {"type": "stdio", "command": "zarv", "args": ["mcp", "--as", "claude"]}
  }
}
"""
CODEX_TOML = """# Codex \u2014 personal settings
model = "gpt-5-codex"
approval_policy = "on-request"   # ask before running commands

[mcp_servers.github]
command = "npx"
args = ["-y", "@modelcontextprotocol/server-github"]
env = { GITHUB_TOKEN = "ghp_example" }

[profiles.fast]
model = "gpt-5-mini"
"""
DESKTOP_JSON = """{
  "mcpServers": {
    "brave-search": {
      "command": "npx",
      "args": ["-y", "@modelcontextprotocol/server-brave-search"],
      "env": {"BRAVE_API_KEY": "BSA-example-key"}
    }
  },
  "scale": 14.5
}
"""
CURSOR_JSON = """{"mcpServers": {"postgres": {"command": "docker", "args": ["run", "-i", "--rm", "mcp/postgres"]}}}
"""
VSCODE_JSONC = """{
  // Servers for Copilot's agent mode
  "servers": {
    "fetch": {"type": "stdio", "command": "uvx", "args": ["mcp-server-fetch"]},
  },
  "inputs": []
}
"""
WINDSURF_JSON = """{
  "mcpServers": {
    "zarv": {"command": "/opt/old/zarv", "args": ["mcp", "--as", "windsurf"]},
    "memory": {"command": "npx", "args": ["-y", "@modelcontextprotocol/server-memory"], "timeout": 1.0}
  }
}
"""
GEMINI_JSON = """{
  "theme": "GitHub",
  "selectedAuthType": "oauth-personal",
  "mcpServers": {},
  "maxSessionTurns": 100,
  "temperature": 0.70,
  "seed": 123456789012345678901234567890
}
"""
OPENCODE_JSON = """{
  "$schema": "https://opencode.ai/config.json",
  "model": "anthropic/claude-sonnet-4",
  "mcp": {
    "sentry": {"type": "remote", "url": "https://mcp.sentry.dev/mcp", "enabled": true}
  }
}
"""
ZED_JSON = """{
  "ui_font_size": 16,
  "buffer_font_size": 14.5,
  "theme": {"mode": "system", "light": "One Light", "dark": "One Dark",},
}
"""
FILES = {
    ".claude/settings.json": CLAUDE_SETTINGS,
    ".claude.json": CLAUDE_JSON,
    ".codex/config.toml": CODEX_TOML,
    ".config/Claude/claude_desktop_config.json": DESKTOP_JSON,
    "dotfiles/cursor/mcp.json": CURSOR_JSON,
    ".config/Code/User/mcp.json": VSCODE_JSONC,
    ".codeium/windsurf/mcp_config.json": WINDSURF_JSON,
    ".gemini/settings.json": GEMINI_JSON,
    ".config/opencode/opencode.json": OPENCODE_JSON,
    ".config/zed/settings.json": ZED_JSON,
}
CONFIG = {
    "codex": ".codex/config.toml",
    "claude-desktop": ".config/Claude/claude_desktop_config.json",
    "cursor": ".cursor/mcp.json",
    "vscode": ".config/Code/User/mcp.json",
    "windsurf": ".codeium/windsurf/mcp_config.json",
    "gemini": ".gemini/settings.json",
    "opencode": ".config/opencode/opencode.json",
    "zed": ".config/zed/settings.json",
}
FAKE_CLAUDE = """#!/bin/sh
echo "$*" >> "$FAKE_CLAUDE_LOG"
echo "PATH=$PATH" >> "$FAKE_CLAUDE_LOG"
echo "the real one prints things here"
exit ${FAKE_CLAUDE_STATUS:-0}
"""


class AgentsE2E(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="za", dir="/tmp")
        self.home = os.path.join(self.tmp, "home")
        self.bin = os.path.join(self.tmp, "bin")
        self.log = os.path.join(self.tmp, "claude.log")
        os.makedirs(self.home)
        os.makedirs(self.bin)
        self.me = os.path.realpath(ZARV)
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("CLAUDE_CONFIG_DIR", "CODEX_HOME", "XDG_CONFIG_HOME", "ZARV_AGENT", "ZARV_HOME")}
        self.env.update(HOME=self.home, PATH=self.bin, ZARV_HOME=os.path.join(self.tmp, "state"),
                        FAKE_CLAUDE_LOG=self.log, LC_ALL="C.UTF-8")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    # --- fixtures -----------------------------------------------------------------------

    def put(self, rel, text, mode=0o644):
        path = os.path.join(self.home, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def program(self, name, text="#!/bin/sh\nexit 0\n"):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def realistic_home(self):
        for rel, text in FILES.items():
            self.put(rel, text)
        os.chmod(self.path("claude-desktop"), 0o600)  # it holds an API key
        os.makedirs(os.path.join(self.home, ".cursor"))
        os.symlink("../dotfiles/cursor/mcp.json", self.path("cursor"))
        self.program("claude", FAKE_CLAUDE)
        self.program("codex")
        self.program("gemini")
        # The older Claude Code entry runs `zarv` by its bare name, which is this program.
        os.symlink(self.me, os.path.join(self.bin, "zarv"))

    def path(self, agent):
        return os.path.join(self.home, CONFIG[agent])

    def zarv(self, *args, env=None):
        p = subprocess.run([ZARV, *args], env=env or self.env, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=60)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def masked(self, text):
        return text.replace(self.me, "<zarv>").replace(self.tmp, "<tmp>")

    def read(self, path):
        with open(path, encoding="utf-8") as f:
            return f.read()

    def stamp(self, path):
        st = os.stat(path)
        return st.st_ino, st.st_mtime_ns

    def check_readable(self):
        """Codex's file reads as TOML and every JSON file as JSON (JSONC once stripped)."""
        with open(self.path("codex"), "rb") as f:
            tomllib.load(f)
        for agent in CONFIG:
            if agent != "codex" and os.path.exists(self.path(agent)):
                json.loads(strip_jsonc(self.read(self.path(agent))))
        plugin = os.path.join(self.home, ".claude/skills/zarv")
        for rel in (".mcp.json", ".claude-plugin/plugin.json"):
            if os.path.exists(os.path.join(plugin, rel)):
                json.loads(self.read(os.path.join(plugin, rel)))

    def skill_files(self):
        return [os.path.join(self.home, ".claude/skills/zarv/skills/zarv-console/SKILL.md"),
                os.path.join(self.home, ".codex/skills/zarv-console/SKILL.md")]

    # --- listing -------------------------------------------------------------------------

    def test_listing_with_nothing_installed(self):
        status, out, err = self.zarv("agents")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, "".join("  %-15s not installed\n" % n for n in (
            "Claude Code", "Codex", "Claude Desktop", "Cursor", "VS Code", "Windsurf", "Gemini CLI", "opencode", "Zed")))
        status, out, err = self.zarv("agents", "--json")
        doc = json.loads(out)
        self.assertEqual(len(doc), 9)
        for s in doc:
            self.assertEqual(list(s), ["id", "name", "principal", "installed", "state", "config", "skill"])
            self.assertEqual((s["installed"], s["state"], s["skill"]), (False, "off", False))
        self.assertEqual(doc[0]["config"], os.path.join(self.home, ".claude/skills/zarv"))
        self.assertEqual(doc[0]["principal"], "claude")

    def test_listing_states_and_notes(self):
        self.program("cursor")
        self.put(".codex/config.toml", '[mcp_servers.zarv]\ncommand = "%s"\n' % self.me)  # no skill yet
        self.put(".config/zed/settings.json", '{"context_servers": {"zarv": {"command": "/old/zarv"}}}')
        self.put(".gemini/settings.json", "{not json")
        # Claude Code's plugin, turned off in its settings.
        self.put(".claude/skills/zarv/.mcp.json", json.dumps({"mcpServers": {"zarv": {"command": self.me}}}))
        self.put(".claude/skills/zarv/skills/zarv-console/SKILL.md", "x")
        self.put(".claude/settings.json", json.dumps({"enabledPlugins": {"zarv@skills-dir": False}}))
        status, out, err = self.zarv("agents")
        self.assertEqual(self.masked(out), golden("list_states.txt", self.masked(out)))
        doc = {s["id"]: s for s in json.loads(self.zarv("agents", "--json")[1])}
        self.assertEqual((doc["codex"]["state"], doc["codex"]["note"], doc["codex"]["skill"]),
                         ("outdated", "missing the zarv-console skill", False))
        self.assertEqual((doc["gemini"]["installed"], doc["gemini"]["state"]), (True, "off"))
        self.assertEqual((doc["claude-code"]["state"], doc["claude-code"]["note"]),
                         ("connected", "turned off in Claude Code (/plugin to turn it on)"))

    # --- connecting ---------------------------------------------------------------------

    def config_files(self):
        """Every configuration file connect may write, with the Claude Code user file."""
        return [self.path(a) for a in CONFIG] + [os.path.join(self.home, ".claude.json")]

    def stamps(self):
        return {p: self.stamp(p) for p in self.config_files() if os.path.exists(p)}

    def backups(self):
        found = []
        for root, _, names in os.walk(self.home):
            found += [os.path.join(root, n) for n in names if n.endswith(".zarv-backup") or n.endswith(".zarv-new")]
        return sorted(found)

    def report(self, agent, status, out):
        """What a connect said and left behind, as one golden text."""
        text = "exit %d\n%s" % (status, out)
        if agent == "claude-code":
            plugin = os.path.join(self.home, ".claude/skills/zarv")
            for rel in (".claude-plugin/plugin.json", ".mcp.json"):
                text += "--- %s\n%s" % (rel, self.read(os.path.join(plugin, rel)))
            with open(self.log) as f:
                text += "--- claude was run with\n" + f.read()
        else:
            text += "--- %s\n%s" % (CONFIG[agent], self.read(self.path(agent)))
        return self.masked(text)

    def test_connect_each_agent_and_again(self):
        self.realistic_home()
        skill = self.zarv_skill_text()
        for agent in AGENTS:
            with self.subTest(agent=agent):
                status, out, err = self.zarv("agents", "connect", agent)
                self.assertEqual(err, "")
                want_status = 1 if agent == "vscode" else 0  # its comments need a change by hand
                self.assertEqual(status, want_status, out)
                self.assertEqual(self.report(agent, status, out), golden("connect_%s.txt" % agent,
                                                                        self.report(agent, status, out)))
                self.check_readable()
        # Modes and the link survive; the backups are as private as the files.
        desktop = self.path("claude-desktop")
        self.assertEqual(stat.S_IMODE(os.stat(desktop).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(desktop + ".zarv-backup").st_mode), 0o600)
        self.assertEqual(self.read(desktop + ".zarv-backup"), DESKTOP_JSON)
        self.assertTrue(os.path.islink(self.path("cursor")))
        self.assertIn('"zarv"', self.read(os.path.join(self.home, "dotfiles/cursor/mcp.json")))
        self.assertEqual(self.read(os.path.join(self.home, "dotfiles/cursor/mcp.json.zarv-backup")), CURSOR_JSON)
        self.assertEqual(self.read(self.path("vscode")), VSCODE_JSONC)
        for f in self.skill_files():
            self.assertEqual(self.read(f), skill)

        # Again: no configuration file is rewritten and no backup is made, the messages are the
        # same; the plugin folder is rebuilt and the skill files written again.
        stamps, backups = self.stamps(), self.backups()
        plugin_inode = os.stat(os.path.join(self.home, ".claude/skills/zarv")).st_ino
        for f in self.skill_files():
            with open(f, "w") as fh:
                fh.write("stale")
        for agent in AGENTS:
            with self.subTest(again=agent):
                first = golden("connect_%s.txt" % agent).split("--- ")[0]
                status, out, err = self.zarv("agents", "connect", agent)
                self.assertEqual(self.masked("exit %d\n%s" % (status, out)), first)
        self.assertEqual(self.stamps(), stamps)
        self.assertEqual(self.backups(), backups)
        self.assertNotEqual(os.stat(os.path.join(self.home, ".claude/skills/zarv")).st_ino, plugin_inode)
        for f in self.skill_files():
            self.assertEqual(self.read(f), skill)
        self.assertFalse(os.path.exists(os.path.join(self.home, ".claude/skills/.zarv-plugin-new")))

        # The listing, as text and as data.
        status, out, err = self.zarv("agents")
        self.assertEqual(self.masked(out), golden("list_connected.txt", self.masked(out)))
        status, out, err = self.zarv("agents", "--json")
        self.assertEqual(self.masked(out), golden("list_connected.json", self.masked(out)))

    def zarv_skill_text(self):
        """The console skill as the program itself installs it, read from a scratch Codex home."""
        scratch = os.path.join(self.tmp, "scratch-codex")
        env = dict(self.env, CODEX_HOME=scratch)
        status, out, err = self.zarv("agents", "connect", "codex", env=env)
        self.assertEqual(status, 0, out + err)
        text = self.read(os.path.join(scratch, "skills/zarv-console/SKILL.md"))
        self.assertEqual(len(text.encode()), 3435)
        self.assertTrue(text.startswith("---\nname: zarv-console\n"))
        return text

    def test_disconnect_gives_back_the_data(self):
        self.realistic_home()
        for agent in AGENTS:
            if agent != "vscode":
                self.assertEqual(self.zarv("agents", "connect", agent)[0], 0, agent)
        for agent in AGENTS:
            with self.subTest(agent=agent):
                status, out, err = self.zarv("agents", "disconnect", agent)
                name = {"claude-code": "Claude Code", "codex": "Codex", "claude-desktop": "Claude Desktop",
                        "cursor": "Cursor", "vscode": "VS Code", "windsurf": "Windsurf", "gemini": "Gemini CLI",
                        "opencode": "opencode", "zed": "Zed"}[agent]
                if agent == "vscode":
                    # Nothing of ours in it: nothing to do, comments or not.
                    self.assertEqual((status, out), (0, "VS Code no longer has Zarv.\n"))
                elif agent == "claude-code":
                    self.assertEqual(status, 0, out)
                    self.assertEqual(out, "Claude Code no longer has Zarv.\n"
                                          "The older MCP entry (without the skill) is gone.\n")
                    self.assertFalse(os.path.exists(os.path.join(self.home, ".claude/skills/zarv")))
                else:
                    self.assertEqual((status, out, err), (0, "%s no longer has Zarv.\n" % name, ""))
                self.check_readable()
        self.assertEqual(self.read(self.path("codex")), CODEX_TOML)
        self.assertFalse(os.path.exists(os.path.join(self.home, ".codex/skills/zarv-console")))
        originals = {"claude-desktop": DESKTOP_JSON, "cursor": CURSOR_JSON, "gemini": GEMINI_JSON,
                     "opencode": OPENCODE_JSON, "zed": ZED_JSON, "windsurf": WINDSURF_JSON}
        for agent, text in originals.items():
            want = json.loads(strip_jsonc(text))
            # The section stays, also when it was made for zarv alone.
            want.setdefault({"opencode": "mcp", "zed": "context_servers"}.get(agent, "mcpServers"), {}).pop("zarv", None)
            got = self.read(self.path(agent))
            self.assertEqual(json.loads(got), want, agent)
        # Numbers keep their text; the private file stays private, the link a link.
        self.assertIn('"scale": 14.5', self.read(self.path("claude-desktop")))
        self.assertIn('"seed": 123456789012345678901234567890', self.read(self.path("gemini")))
        self.assertIn('"timeout": 1.0', self.read(self.path("windsurf")))
        self.assertEqual(stat.S_IMODE(os.stat(self.path("claude-desktop")).st_mode), 0o600)
        self.assertTrue(os.path.islink(self.path("cursor")))
        # Again: everything is already off.
        for agent in AGENTS:
            self.assertEqual(self.zarv("agents", "disconnect", agent)[0], 0, agent)

    def test_comments_needing_a_change_are_left_to_the_user(self):
        self.put(".config/Code/User/mcp.json", VSCODE_JSONC)
        status, out, err = self.zarv("agents", "connect", "vs-code", "--json")
        self.assertEqual(status, 1)
        doc = json.loads(out)
        self.assertEqual(list(doc), ["ok", "message", "snippet", "status"])
        self.assertEqual(doc["ok"], False)
        self.assertEqual(doc["message"], "%s has comments, and rewriting it would lose them. Add this to it yourself:"
                         % self.path("vscode"))
        self.assertEqual(json.loads(doc["snippet"]), {"servers": {"zarv": {
            "type": "stdio", "command": self.me, "args": ["mcp", "--as", "vscode"],
            "env": {"ZARV_HOME": self.env["ZARV_HOME"]}}}})
        self.assertEqual((doc["status"]["id"], doc["status"]["state"]), ("vscode", "off"))
        self.assertEqual(self.read(self.path("vscode")), VSCODE_JSONC)
        self.assertEqual(self.backups(), [])
        # The entry already there: nothing to change, so the comments are no obstacle.
        entry = ('"zarv": {"type": "stdio", "command": "%s", "args": ["mcp", "--as", "vscode"], '
                 '"env": {"ZARV_HOME": "%s"}},' % (self.me, self.env["ZARV_HOME"]))
        with_entry = VSCODE_JSONC.replace('"servers": {', '"servers": {\n    ' + entry)
        self.put(".config/Code/User/mcp.json", with_entry)
        status, out, err = self.zarv("agents", "connect", "code")
        self.assertEqual((status, out), (0, "VS Code is connected as `vscode`. Reload the VS Code window; "
                                            "Copilot's agent mode lists it under tools.\n"))
        # Removing it needs a change, and so the user's hand.
        status, out, err = self.zarv("agents", "disconnect", "vscode")
        self.assertEqual(status, 1)
        self.assertEqual(out, "%s has comments, and rewriting it would lose them. Remove the zarv entry from it "
                              "yourself:\n\n\"servers\": { … remove \"zarv\" … }\n" % self.path("vscode"))
        self.assertEqual(self.read(self.path("vscode")), with_entry)

    def test_refusals_leave_files_alone(self):
        cases = [
            # (file, its text, agent, connect?, message)
            (".codex/config.toml", "mcp_servers = 3\n", "codex", True,
             "`mcp_servers` in Codex's config isn't a table"),
            (".codex/config.toml", "[mcp_servers]\nzarv = \"x\"\n", "codex", True,
             "`mcp_servers.zarv` in Codex's config isn't a table"),
            (".codex/config.toml", "model = \n", "codex", True, "<home>/.codex/config.toml doesn't parse: "),
            (".codex/config.toml", "[x]\n", "codex", False, None),
            (".cursor/mcp.json", "[1, 2]", "cursor", True, "<home>/.cursor/mcp.json isn't a JSON object"),
            (".cursor/mcp.json", "{\"mcpServers\": []}", "cursor", True,
             "`mcpServers` in <home>/.cursor/mcp.json isn't an object"),
            (".cursor/mcp.json", "{\"mcpServers\": ", "cursor", True, "<home>/.cursor/mcp.json isn't valid JSON: "),
            (".claude/skills/zarv/.claude-plugin/plugin.json", '{"name": "zarv", "author": {"name": "Someone"}}',
             "claude-code", True, "<home>/.claude/skills/zarv exists and isn't Zarv's plugin; move it away first"),
            (".claude/skills/zarv/.claude-plugin/plugin.json", '{"name": "zarv", "author": {"name": "Someone"}}',
             "claude-code", False, "<home>/.claude/skills/zarv isn't Zarv's plugin; leaving it alone"),
        ]
        for rel, text, agent, connecting, message in cases:
            with self.subTest(text=text, connect=connecting):
                shutil.rmtree(self.home)
                path = self.put(rel, text)
                status, out, err = self.zarv("agents", "connect" if connecting else "disconnect", agent)
                if message is None:
                    self.assertEqual(status, 0, out)
                else:
                    self.assertEqual(status, 1, out)
                    self.assertTrue(out.replace(self.home, "<home>").startswith(message), out)
                self.assertEqual(self.read(path), text)
                self.assertEqual(self.backups(), [])

    def test_codex_keeps_its_layout(self):
        # Connecting where there is nothing: the three lines, no [mcp_servers] header.
        status, out, err = self.zarv("agents", "connect", "codex")
        self.assertEqual(status, 0, out)
        # ZARV_HOME goes with it: an agent started anywhere reaches this daemon.
        state = self.env["ZARV_HOME"]
        self.assertEqual(self.read(self.path("codex")),
                         '[mcp_servers.zarv]\ncommand = "%s"\nargs = ["mcp", "--as", "codex"]\n'
                         'env = { ZARV_HOME = "%s" }\n' % (self.me, state))
        self.assertEqual(self.backups(), [])
        # An old entry of ours is brought up to date where it stands, its other keys kept.
        old = ('# mine\n[mcp_servers.zarv]  # zarv\ncommand = "/old/zarv"   # was here\nstartup_timeout_sec = 20\n'
               '\n[mcp_servers.other]\ncommand = "x"\n')
        self.put(".codex/config.toml", old)
        self.assertEqual(self.zarv("agents", "connect", "codex")[0], 0)
        self.assertEqual(self.read(self.path("codex")), old.replace(
            'command = "/old/zarv"   # was here\nstartup_timeout_sec = 20\n',
            'command = "%s"   # was here\nstartup_timeout_sec = 20\nargs = ["mcp", "--as", "codex"]\n'
            'env = { ZARV_HOME = "%s" }\n' % (self.me, state)))
        self.assertEqual(self.read(self.path("codex") + ".zarv-backup"), old)
        # The entry's own environment keeps its other variables; ZARV_HOME follows this zarv's.
        self.put(".codex/config.toml", '[mcp_servers.zarv]\ncommand = "x"\nenv = { RUST_LOG = "debug", ZARV_HOME = "/old" }\n')
        self.assertEqual(self.zarv("agents", "connect", "codex")[0], 0)
        self.assertIn('env = { RUST_LOG = "debug", ZARV_HOME = "%s" }\n' % state, self.read(self.path("codex")))
        env = dict(self.env)
        del env["ZARV_HOME"]
        self.assertEqual(self.zarv("agents", "connect", "codex", env=env)[0], 0)
        self.assertIn('env = { RUST_LOG = "debug" }\n', self.read(self.path("codex")))
        # Taking away the last server takes `mcp_servers` too.
        self.put(".codex/config.toml", 'model = "m"\n\n[mcp_servers.zarv]\ncommand = "x"\n')
        self.assertEqual(self.zarv("agents", "disconnect", "codex")[0], 0)
        self.assertEqual(self.read(self.path("codex")), 'model = "m"\n')

    def test_older_claude_entry(self):
        self.put(".claude.json", CLAUDE_JSON)
        # No `claude` to run: the user is told what to run.
        status, out, err = self.zarv("agents", "connect", "claude")
        self.assertEqual(status, 0, out)
        self.assertEqual(out.splitlines()[1],
                         "Remove the older MCP entry so it isn't there twice: claude mcp remove zarv --scope user")
        # A `claude` that fails.
        self.program("claude", FAKE_CLAUDE)
        status, out, err = self.zarv("agents", "connect", "claude-code", env=dict(self.env, FAKE_CLAUDE_STATUS="3"))
        self.assertEqual(out.splitlines()[1], "Couldn't remove the older MCP entry; run: claude mcp remove zarv --scope user")
        with open(self.log) as f:
            ran = f.read().splitlines()
        self.assertEqual(ran[0], "mcp remove zarv --scope user")
        self.assertTrue(ran[1].startswith("PATH=%s:%s/.local/bin:" % (self.bin, self.home)), ran[1])
        # A leftover staging folder is cleared first; the plugin is ours, so it is replaced.
        os.makedirs(os.path.join(self.home, ".claude/skills/.zarv-plugin-new/junk"))
        self.assertEqual(self.zarv("agents", "connect", "claude-code")[0], 0)
        self.assertFalse(os.path.exists(os.path.join(self.home, ".claude/skills/.zarv-plugin-new")))
        self.assertEqual(sorted(os.listdir(os.path.join(self.home, ".claude/skills/zarv"))),
                         [".claude-plugin", ".mcp.json", "skills"])

    def test_host_runs_it_on_the_other_machine(self):
        # The stand-in ssh runs the remote command line here, as the other machine would.
        os.symlink(self.me, os.path.join(self.bin, "zarv"))
        ssh_log = os.path.join(self.tmp, "ssh.log")
        env = dict(self.env, ZARV_SSH=os.path.join(HERE, "../../../tools/fake_ssh.py"), FAKE_SSH_LOG=ssh_log,
                   PATH=self.bin + ":/usr/bin:/bin")
        self.put(".config/Code/User/mcp.json", VSCODE_JSONC)
        status, out, err = self.zarv("--host", "bench", "agents", "connect", "vscode", "--json", env=env)
        self.assertEqual(status, 1, err)  # the other side's status: its comments need a hand
        self.assertEqual(json.loads(out)["ok"], False)
        status, out, err = self.zarv("--host", "bench", "agents", "disconnect", "cursor", env=env)
        self.assertEqual((status, out), (0, "Cursor no longer has Zarv.\n"))
        with open(ssh_log) as f:
            commands = [json.loads(line)[-1] for line in f]
        self.assertEqual([c.split(" zarv ", 1)[1] for c in commands],
                         ["'agents' 'connect' 'vscode' '--json'", "'agents' 'disconnect' 'cursor'"])

    def test_doctor_reports_claude_code(self):
        def agent_rows():
            status, out, err = self.zarv("doctor", "--json")
            return [c for c in json.loads(out) if c["section"] == "AI agents"][:1]
        # In the words of `zarv agents`.
        self.assertEqual(agent_rows(), [{"section": "AI agents", "level": "note", "text": "Claude Code: not installed"}])
        self.assertIn("  Claude Code     not installed\n", self.zarv("agents")[1])
        self.assertEqual(self.zarv("agents", "connect", "claude-code")[0], 0)
        self.assertEqual(agent_rows(), [{"section": "AI agents", "level": "ok",
                                         "text": "Claude Code is connected (MCP server + zarv-console skill)"}])
        self.put(".claude/settings.json", json.dumps({"enabledPlugins": {"zarv@skills-dir": False}}))
        self.assertEqual(agent_rows(), [{"section": "AI agents", "level": "warn",
                                         "text": "Claude Code: turned off in Claude Code (/plugin to turn it on)",
                                         "fix": "run /plugin in Claude Code to enable zarv"}])

    def test_device_skills_follow_the_agents(self):
        state = self.env["ZARV_HOME"]
        port = os.path.join(state, "skills", "Lab_Router")
        os.makedirs(port)
        os.chmod(state, 0o700)
        with open(os.path.join(port, "skill.json"), "w") as f:
            json.dump({"published": True, "notes": "", "version": 1}, f)
        text = "---\nname: board-lab-router\ndescription: the lab router\n---\nIt boots U-Boot.\n"
        with open(os.path.join(port, "SKILL.md"), "w") as f:
            f.write(text)
        mine = os.path.join(self.home, ".codex/skills/mine/SKILL.md")
        self.put(".codex/skills/mine/SKILL.md", "not zarv's")
        for agent, folder in (("codex", ".codex/skills"), ("claude-code", ".claude/skills/zarv/skills")):
            status, out, err = self.zarv("agents", "connect", agent)
            self.assertEqual((status, err), (0, ""), out)
            published = os.path.join(self.home, folder, "board-lab-router")
            self.assertEqual(self.read(os.path.join(published, "SKILL.md")), text)
            self.assertTrue(os.path.exists(os.path.join(published, ".zarv-skill")))
        status, out, err = self.zarv("agents", "disconnect", "codex")
        self.assertEqual((status, out, err), (0, "Codex no longer has Zarv.\n", ""))
        self.assertEqual(sorted(os.listdir(os.path.join(self.home, ".codex/skills"))), ["mine"])
        self.assertEqual(self.read(mine), "not zarv's")
        # Publishing that fails is said on the side; the agent is connected all the same.
        with open(os.path.join(state, "config.toml"), "w") as f:
            f.write("[ports.x\n")
        status, out, err = self.zarv("agents", "connect", "codex")
        self.assertEqual(status, 0, out)
        self.assertTrue(err.startswith("zarv: couldn't add the devices' skills: "), err)
        self.assertEqual(out, "Codex is connected as `codex`, with the zarv-console skill. New Codex sessions have it.\n")

    def test_unknown_agent(self):
        for name in ("Claude", "claude ", "vim"):
            status, out, err = self.zarv("agents", "connect", name)
            self.assertEqual((status, out), (2, ""))
            self.assertEqual(err, "zarv: no agent `%s`; known: claude-code, codex, claude-desktop, cursor, vscode, "
                                  "windsurf, gemini, opencode, zed\n" % name)



# --- the agents' own programs --------------------------------------------------------------

TOOLS = os.environ.get("ZARV_TOOLS", os.path.join(HERE, "../../../tools"))
AGENT_BIN = os.path.join(HERE, "node_modules", ".bin")
NODE = shutil.which("node")  # Gemini CLI and Codex start from Node.js scripts
# Codex wants its home outside the system's temporary folder (it puts helper programs there).
SCRATCH = os.environ.get("ZARV_SCRATCH", os.getcwd())


def outside_system_temp(d):
    """Codex refuses to set up its home under the system temporary directory (it warns on
    standard error), so a checkout or build folder under /tmp gets its Codex home elsewhere."""
    tmp = os.path.realpath(tempfile.gettempdir())
    real = os.path.realpath(d)
    if real != tmp and not real.startswith(tmp + os.sep):
        return d
    for other in ("/var/tmp", os.path.expanduser("~")):
        if os.path.isdir(other) and os.access(other, os.W_OK) and not os.path.realpath(other).startswith(tmp + os.sep):
            return other
    return d
# Settings of the agents' own that could point them elsewhere, and their keys, stay outside.
FOREIGN = ("ANTHROPIC_", "CLAUDE_", "CODEX_", "GEMINI_", "GOOGLE_", "OPENAI_", "ZARV_", "XDG_CONFIG_HOME",
           "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME")
# Neither updates, nor telemetry, nor error reports: the programs only read their files here.
OFFLINE = {"DISABLE_AUTOUPDATER": "1", "DISABLE_TELEMETRY": "1", "DISABLE_ERROR_REPORTING": "1",
           "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1", "GEMINI_TELEMETRY_ENABLED": "false"}
GEMINI_OFFLINE = {"general": {"enableAutoUpdate": False, "enableAutoUpdateNotification": False},
                  "privacy": {"usageStatisticsEnabled": False}, "telemetry": {"enabled": False}}
CLAUDE_NONE = "No MCP servers configured. Use `claude mcp add` to add a server.\n"
AGENT_TIMEOUT = 60


class AgentProgramsE2E(unittest.TestCase):
    """What Claude Code, Gemini CLI and Codex themselves list as their MCP servers after
    `zarv agents connect` and after `disconnect`, each in a fresh home, and whether that agrees
    with `zarv agents`. One daemon with a simulated board serves every case, as on a desk."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zq", dir="/tmp")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        root = os.path.join(cls.tmp, "usb")
        fake_usb("init", root)
        state = os.path.join(cls.tmp, "state")
        env = {k: v for k, v in os.environ.items() if not k.startswith(FOREIGN)}
        node = os.path.dirname(NODE or "/usr/bin/node")
        env.update(OFFLINE, ZARV_HOME=state, ZARV_SYSFS_ROOT=os.path.join(root, "sys"),
                   ZARV_DEV_ROOT=os.path.join(root, "dev"), PATH=":".join([AGENT_BIN, node, "/usr/bin", "/bin"]),
                   LC_ALL="C.UTF-8")
        cls.base_env = env
        board = Board(root)
        cls.addClassCleanup(board.stop)
        os.makedirs(state)
        with open(os.path.join(state, "config.toml"), "w") as f:
            f.write(BOARD_CONFIG)
        daemon = Daemon(env, os.path.join(cls.tmp, "daemon.out"))
        cls.addClassCleanup(daemon.stop)
        if not daemon.started():
            raise RuntimeError("the daemon didn't start:\n" + daemon.log())
        c = FrameClient(os.path.join(state, "run/agent/agent.sock"))
        try:
            c.hello("probe")
            if not wait_for(lambda: any(p["name"] == "board" and p["state"]["state"] == "open"
                                        for p in c.request({"type": "ports"})["ports"]), 20, step=0.1):
                raise RuntimeError("the board didn't open:\n" + daemon.log())
        finally:
            c.close()

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="home", dir=self.tmp)
        self.work = tempfile.mkdtemp(prefix="work", dir=self.tmp)  # where the agent is started
        codex_home = tempfile.mkdtemp(prefix="zarv-codex-home-", dir=outside_system_temp(SCRATCH))
        self.addCleanup(shutil.rmtree, codex_home, True)
        self.env = dict(self.base_env, HOME=self.home, CODEX_HOME=codex_home)
        self.me = os.path.realpath(ZARV)

    def put(self, rel, value):
        path = os.path.join(self.home, rel)  # rel may be absolute
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(value, f, indent=2)

    def zarv(self, *args):
        p = subprocess.run([ZARV, *args], env=self.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def change(self, verb, agent):
        status, out, err = self.zarv("agents", verb, agent)
        self.assertEqual((status, err), (0, ""), out)
        return out

    def status(self, agent):
        """What `zarv agents` says of the agent: its state, the command it found, its note."""
        status, out, err = self.zarv("agents", "--json")
        self.assertEqual(status, 0, err)
        s = {s["id"]: s for s in json.loads(out)}[agent]
        return s["state"], s.get("command"), s.get("note")

    def need(self, name):
        if not os.access(os.path.join(AGENT_BIN, name), os.X_OK):
            self.skipTest("%s isn't installed (scripts/install-deps puts it in %s)" % (name, AGENT_BIN))
        if name != "claude" and not NODE:
            self.skipTest("%s needs Node.js, and there is no `node` on the search path" % name)

    def agent(self, name, *args):
        """The agent's program run in the work folder, its group killed when it overstays."""
        p = subprocess.Popen([os.path.join(AGENT_BIN, name), *args], cwd=self.work, env=self.env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        try:
            out, err = p.communicate(timeout=AGENT_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            out, err = p.communicate()
            self.fail("%s %s didn't finish within %d s:\n%s%s" % (name, " ".join(args), AGENT_TIMEOUT,
                                                                   out.decode(), err.decode()))
        self.assertEqual(p.returncode, 0, out.decode() + err.decode())
        return out.decode(), err.decode()

    def test_claude_code_lists_the_plugin_server(self):
        self.need("claude")
        # A folder the person trusts, and the older user-scope entry, which connect has the real
        # `claude` take away.
        self.put(".claude.json", {"projects": {self.work: {"hasTrustDialogAccepted": True}},
                                  "mcpServers": {"zarv": {"type": "stdio", "command": self.me,
                                                          "args": ["mcp", "--as", "claude"]}}})
        health = "Checking MCP server health…\n\n%s: %s mcp --as claude - ✔ Connected\n"
        self.assertEqual(self.agent("claude", "mcp", "list"), (health % ("zarv", self.me), ""))
        self.assertEqual(self.status("claude-code"), ("outdated", self.me, "an MCP server without the zarv-console skill"))

        out = self.change("connect", "claude-code")
        self.assertEqual(out.splitlines()[1:], ["The older MCP entry (without the skill) is gone."])
        self.assertEqual(self.agent("claude", "mcp", "list"), (health % ("plugin:zarv:zarv", self.me), ""))
        self.assertEqual(self.status("claude-code"), ("connected", self.me, None))

        # Turned off in Claude Code's settings: it leaves the server out, and the listing says so.
        self.put(".claude/settings.json", {"enabledPlugins": {"zarv@skills-dir": False}})
        self.assertEqual(self.agent("claude", "mcp", "list"), (CLAUDE_NONE, ""))
        self.assertEqual(self.status("claude-code"),
                         ("connected", self.me, "turned off in Claude Code (/plugin to turn it on)"))
        self.put(".claude/settings.json", {"enabledPlugins": {"zarv@skills-dir": True}})

        self.assertEqual(self.change("disconnect", "claude-code"), "Claude Code no longer has Zarv.\n")
        self.assertEqual(self.agent("claude", "mcp", "list"), (CLAUDE_NONE, ""))
        self.assertEqual(self.status("claude-code"), ("off", None, None))

        # Its folder moved by CLAUDE_CONFIG_DIR, with the user file inside it.
        moved = os.path.join(self.tmp, os.path.basename(self.home) + "-claude")
        self.env["CLAUDE_CONFIG_DIR"] = moved
        self.put(os.path.join(moved, ".claude.json"), {
            "projects": {self.work: {"hasTrustDialogAccepted": True}},
            "mcpServers": {"zarv": {"command": self.me, "args": ["mcp", "--as", "claude"]}}})
        out = self.change("connect", "claude-code")
        self.assertEqual(out.splitlines()[1:], ["The older MCP entry (without the skill) is gone."])
        self.assertEqual(self.agent("claude", "mcp", "list"), (health % ("plugin:zarv:zarv", self.me), ""))
        self.assertEqual(self.status("claude-code"), ("connected", self.me, None))

    def test_gemini_cli_lists_the_server(self):
        self.need("gemini")
        self.put(".gemini/settings.json", GEMINI_OFFLINE)
        self.put(".gemini/trustedFolders.json", {self.work: "TRUST_FOLDER"})

        self.change("connect", "gemini")
        out, err = self.agent("gemini", "mcp", "list")
        self.assertEqual(out + err, "Configured MCP servers:\n\n✓ zarv: %s mcp --as gemini (stdio) - Connected\n"
                         % self.me)
        self.assertEqual(self.status("gemini"), ("connected", self.me, None))

        self.assertEqual(self.change("disconnect", "gemini"), "Gemini CLI no longer has Zarv.\n")
        out, err = self.agent("gemini", "mcp", "list")
        self.assertEqual(out + err, "No MCP servers configured.\n")
        self.assertEqual(self.status("gemini"), ("off", None, None))

        # Its folder moved by GEMINI_CLI_HOME: connect writes where Gemini CLI reads.
        moved = os.path.join(self.tmp, os.path.basename(self.home) + "-gemini")
        self.env["GEMINI_CLI_HOME"] = moved
        self.put(os.path.join(moved, ".gemini/settings.json"), GEMINI_OFFLINE)
        self.put(os.path.join(moved, ".gemini/trustedFolders.json"), {self.work: "TRUST_FOLDER"})
        self.change("connect", "gemini")
        out, err = self.agent("gemini", "mcp", "list")
        self.assertEqual(out + err, "Configured MCP servers:\n\n✓ zarv: %s mcp --as gemini (stdio) - Connected\n"
                         % self.me)
        self.assertEqual(self.status("gemini"), ("connected", self.me, None))

    def test_codex_lists_the_server_enabled(self):
        self.need("codex")

        def servers():
            out, err = self.agent("codex", "mcp", "list", "--json")
            self.assertEqual(err, "")
            return [(s["name"], s["enabled"], s["transport"]["type"], s["transport"].get("command"),
                     s["transport"].get("args")) for s in json.loads(out)]

        self.change("connect", "codex")
        self.assertEqual(servers(), [("zarv", True, "stdio", self.me, ["mcp", "--as", "codex"])])
        self.assertEqual(self.status("codex"), ("connected", self.me, None))

        self.assertEqual(self.change("disconnect", "codex"), "Codex no longer has Zarv.\n")
        self.assertEqual(servers(), [])
        self.assertEqual(self.status("codex"), ("off", None, None))

if __name__ == "__main__":
    unittest.main()
