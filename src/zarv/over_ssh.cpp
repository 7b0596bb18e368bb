/*
 * Repeats a command line on another machine through ssh. own_arguments recovers the words as
 * typed, without_host drops the choice of host so that the far side does not forward again, and
 * over_ssh quotes the rest into one string, looks the host up and waits for ssh to end.
 */
#include "zarv/over_ssh.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

#include <boost/asio/this_coro.hpp>

#include "rt/process.h"
#include "zarv/client/remote.h"
#include "zarv/client/start.h"

namespace zarv {

using zarv_base::fail;
using zarv_base::Result;

std::vector<std::string> without_host(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (args[i] == "--host") {
      // Skips the value as well. A trailing `--host` moves the index past the end, which ends the
      // loop.
      ++i;
      continue;
    }
    if (args[i].starts_with("--host=")) continue;
    out.push_back(args[i]);
  }
  return out;
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    // Each argument ends in a NUL. Two in a row give an empty argument, which is kept; the last
    // one adds nothing.
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

boost::asio::awaitable<Result<uint8_t>> over_ssh(zarv_proto::Paths paths, std::string host,
                                                 std::vector<std::string> args) {
  std::string line = client::quote_words(without_host(args));
  auto machine = client::lookup(paths, host);
  if (!machine) co_return fail(std::move(machine.error()));
  std::string program = client::ssh_program();
  // A terminal there only when both ends here are one (a pipe must stay byte-clean).
  bool tty = ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO);
  zarv_rt::SpawnOptions o;
  // The "--" keeps a destination from being read as an ssh option.
  o.argv = {program, tty ? "-t" : "-T", "--", machine->ssh, machine->command(line)};
  o.in = o.out = o.err = zarv_rt::Stdio::Inherit;
  auto child = zarv_rt::Child::spawn(co_await boost::asio::this_coro::executor, o);
  if (!child) co_return fail(std::move(child.error()).add_context("running " + program));
  auto st = co_await child->wait();
  if (!st) co_return fail(std::move(st.error()));
  // No code means a signal ended ssh.
  if (!st->code) co_return uint8_t{1};
  co_return static_cast<uint8_t>(*st->code);
}

}  // namespace zarv
