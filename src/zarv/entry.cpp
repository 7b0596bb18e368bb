#include "zarv/entry.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/utf8.h"
#include "proto/json.h"
#include "proto/paths.h"
#include "rt/run.h"
#include "zarv/cli.h"
#include "zarv/command.h"
#include "zarv/dispatch.h"

namespace zarv {
namespace {

void write_all(std::FILE* f, const std::string& s) {
  if (s.empty()) return;
  // Write errors (a closed pipe) are not worth a second report.
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// Whether standard output is a pipe whose reader has gone (`zarv doctor | head -1`).
bool output_closed() {
  struct stat st{};
  if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  pollfd p{STDOUT_FILENO, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

}  // namespace

std::string json_error_line(std::string_view text) {
  std::string out;
  zarv_proto::json::Writer w(out);
  w.begin_object();
  w.key("error");
  w.string(zarv_base::lossy_utf8(text));
  w.end_object();
  out += '\n';
  return out;
}

FailureReport report_failure(const zarv_base::Error& error, bool json) {
  if (json) return {json_error_line(error.display()), {}};
  return {{}, "zarv: " + error.display() + "\n"};
}

int main(int argc, char** argv) {
  // A write to a closed pipe or socket must come back as an error, not end the process (and
  // leave a terminal raw).
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv, argv + argc);
  ParseResult parsed = parse_command_line(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    write_all(stdout, exit->out);
    write_all(stderr, exit->err);
    return exit->status;
  }
  Cli cli = std::get<Cli>(std::move(parsed));

  // One io thread (this one) runs every task; blocking work goes to a pool sized for the
  // command. The pool outlives the io context: tasks torn down with the context still hold
  // the pool's strands.
  std::optional<boost::asio::thread_pool> blocking;
  std::optional<boost::asio::io_context> io;
  try {
    blocking.emplace(blocking_threads(cli));
    io.emplace(1);
  } catch (const std::exception& e) {
    write_all(stderr, std::string("zarv: Failed building the Runtime: ") + e.what() + "\n");
    return 2;
  }
  const bool json = json_mode(cli);
  const bool contain_faults = cli.cmd && cli.cmd->leaf().def->contains_faults;
  zarv_proto::Paths paths = zarv_proto::Paths::from_env();

  std::optional<zarv_base::Result<uint8_t>> outcome;
  std::exception_ptr crash;
  boost::asio::co_spawn(*io, dispatch(std::move(cli), std::move(paths), *blocking),
                        [&](std::exception_ptr e, zarv_base::Result<uint8_t> r) {
                          if (e) crash = e;
                          else outcome = std::move(r);
                        });
  if (contain_faults) {
    zarv_rt::run_containing_faults(*io);
  } else {
    try {
      io->run();
    } catch (...) {
      crash = std::current_exception();
    }
  }
  // Teardown in order, on every way out: the pool finishes its jobs first (their results are
  // posted to the context, which still exists), then the context destroys what is left of
  // its tasks (they may still hold the pool's strands), then the pool goes.
  blocking->join();
  io.reset();
  blocking.reset();

  zarv_base::Result<uint8_t> result = zarv_base::fail(zarv_base::ErrorKind::Other, "the command did not finish");
  if (crash) {
    std::string what = "internal error";
    try {
      std::rethrow_exception(crash);
    } catch (const std::exception& ex) {
      what += ": ";
      what += ex.what();
    } catch (...) {
    }
    result = zarv_base::fail(zarv_base::ErrorKind::Other, what);
  } else if (outcome) {
    result = std::move(*outcome);
  }
  if (result) return *result;
  // Whoever read the output stopped reading: the command ends quietly, as it would have had
  // the output been complete. Only a closed standard output counts; a daemon's connection
  // breaking the same way is still reported.
  if (result.error().os_error() == EPIPE && output_closed()) return 0;
  FailureReport report = report_failure(result.error(), json);
  write_all(stdout, report.out);
  write_all(stderr, report.err);
  return 2;
}

}  // namespace zarv
