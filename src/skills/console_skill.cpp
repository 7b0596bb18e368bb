#include "skills/console_skill.h"

namespace zarv_daemon::skills {

// One raw literal; its bytes are the file written as zarv-console/SKILL.md, so any edit here
// changes what every agent folder receives.
const std::string_view CONSOLE_SKILL = R"zarv(---
name: zarv-console
description: Work on the serial console of an embedded device (router, board) through Zarv's MCP tools. Use it when a task needs a device's console, boot log, boot loader or shell, or names a Zarv port.
---

# Working a serial console through Zarv

Zarv owns this machine's USB serial consoles, records what they print and shares each one between the human and agents. The human stays in charge: they may be typing on the same console, and their policy decides what you may send.

## Find your way

1. `ports` lists the consoles: name, state, device, context (linux, uboot, login, ...), who may write and the head cursor.
2. `skill` with the port gives what Zarv knows about that device: board, boot loader and kernel, prompts and login, flash partitions, chatter to ignore, trouble seen before, commands that ran or were refused, and the human's notes.
3. `tail` shows the last lines and where the console is now. Its `next` cursor (`c:N`) is where new output starts.

## Read without writing

- `read` continues from a cursor (`since`: a cursor, a time, or `start`); carry each reply's `next` cursor forward.
- `search` finds lines by a regex in the whole recording, newest first, with cursors, receive times and optional context lines.
- `wait` blocks until a new line, or the unfinished current line such as a prompt, matches a pattern (`login: $`, `# $`, `=> $`, `Hit any key`), up to 90 s. It keeps waiting across resets and USB reconnects.
- `timeline` merges several consoles by receive time.

Output is ANSI-free and trimmed; a note says which cursors hold the rest.

## Write through the human's policy

- `exec` runs ONE command line and returns exactly its output, without the echo and the returning prompt. Read-only commands usually run at once; others wait up to 60 s for the human's approval and then answer `pending` with a ticket: poll `txn_status`. Destructive commands are denied.
- `send` types without waiting: exactly one of `line` (text and Enter), `raw` (escaped bytes) or `ctrl` (a control key such as `c`). Follow it with `wait` or `read`.
- `reset` runs the port's reset sequence, or its boot loader sequence with `bootloader`; it usually needs approval. Then `wait` for the banner or prompt.
- Writes wait while the human types; `busy` means try again shortly. `exec` never sends Ctrl-C on a timeout: send `ctrl` `c` if you mean it.

A denial is the human's decision: do not work around it with `send` or another spelling; tell the human what you wanted to do.

## Logins and secrets

At a login or password prompt, `exec` answers `needs_login`. Call `request_secret` with a reason: the human types the secret straight into the device and you only learn whether it was typed. Never ask for passwords in chat or write one into a command or a skill.

## Longer sessions

For interactive work (a boot loader session, an installer) ask for the console with `request_floor`. While you hold it you skip the quiet gate and per-command approvals (deny rules still apply). It ends when it expires, after 2 minutes idle, when the human takes it back, or when you call `release_floor`: do that as soon as you are done.

## Leave the device better known

When you learn something durable (how to log in, flash or recover it, quirks, what to avoid), suggest it with `propose_skill`: send the whole Notes section, not a diff. The human reviews it before any agent sees it. Keep secrets out of it.
)zarv";

}  // namespace zarv_daemon::skills
