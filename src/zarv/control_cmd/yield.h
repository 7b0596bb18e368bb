#pragma once
// `zarv yield PORT -- CMD...`: the daemon closes the port's device and lends it to this
// connection while CMD runs (a flasher that opens the tty itself); the loan ends when the
// connection does, after CMD has exited.
#include <cstdint>
#include <string>
#include <vector>

#include "proto/paths.h"
#include "rt/process.h"
#include "zarv/control_cmd/control.h"

namespace zarv::control_cmd {

// The program's exit code, or 1 when a signal ended it.
uint8_t yield_status(const zarv_rt::ExitStatus& status);

// While the program runs, Ctrl-C and Ctrl-\ at the terminal reach the program alone: this
// process ignores SIGINT and SIGQUIT (the program starts with the default dispositions) and
// passes SIGTERM and SIGHUP on to it. Ending early would hand the device back to the daemon
// while a flasher still writes, and reopening it toggles DTR/RTS, which resets many boards.
Task<uint8_t> yield_port(zarv_proto::Paths paths, std::string port, std::vector<std::string> cmd);

}  // namespace zarv::control_cmd
