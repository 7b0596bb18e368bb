#!/usr/bin/env python3
"""End-to-end tests of `zarv agents` and `zarv agents connect|disconnect AGENT`: the real program
in a temporary home holding realistic configuration files of the nine agents (comments, other
servers, a private file with an API key, a file that is a link into a dotfiles folder, numbers
such as 14.5 and 1.0, an older Claude Code entry) and a `claude` program that records its
arguments. Nothing here touches the real home.

  ZARV_BIN=/path/to/zarv /usr/bin/python3 agents_e2e.py AgentsE2E.test_name
"""
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import tomllib
import unittest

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


if __name__ == "__main__":
    unittest.main()
