// The edit procedure against a fake daemon: lock, read, change, write, reload; the port
// requests built on it; the configuration listing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "daemon/edit/edit.h"
#include "daemon/edit/ports.h"
#include "daemon/edit/rules.h"
#include "support.h"

namespace {

using namespace edit_test;
using zarv_proto::Reply;
using zarv_proto::setup::PortFields;
namespace setup = zarv_daemon::setup;
namespace rules = zarv_daemon::rules;
namespace discovery = zarv_serial::discovery;

// Vendor, product and location are the same for each node built here, so nodes differ only in
// name, callout path and serial number. The vendor and product values match those written in the
// configurations below.
discovery::SerialNode usb_node(std::string name, std::string callout, std::optional<std::string> serial) {
  discovery::SerialNode n;
  n.name = std::move(name);
  n.callout = std::move(callout);
  discovery::Usb usb;
  usb.identity.vid = 0x0403;
  usb.identity.pid = 0x6001;
  usb.identity.serial = std::move(serial);
  usb.identity.location = 0x14200000;
  n.transport = usb;
  return n;
}

// Returns an empty string for any reply that isn't an error, so an empty result doesn't prove
// success. Tests check is_ok() for that and use this text as the failure message.
std::string error_of(const Reply& r) {
  if (const auto* e = std::get_if<Reply::Error>(&r.value)) return e->message;
  return "";
}
bool is_ok(const Reply& r) { return std::holds_alternative<Reply::Ok>(r.value); }

// Tells a file replaced by rename from one left alone, even when the text is the same. A failed
// stat gives 0.
ino_t inode(const std::filesystem::path& p) {
  // The word struct is needed because stat is also the name of a function.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The host works in a state directory below the temporary one, which doesn't exist until write()
// or an edit creates it. That lets tests start from a missing file or put something else in its
// place.
struct ProcedureTest : ::testing::Test {
  TempDir dir;
  FakeHost host{dir.path() / "state"};
  std::filesystem::path config() const { return host.paths().config; }
  // Keeps both sides in step: the file that an edit reads and the running configuration that
  // lookups use. It sets host.running directly, so host.reloads still counts only the reloads made
  // by edits.
  void write(const std::string& text) {
    std::filesystem::create_directories(config().parent_path());
    write_file(config(), text);
    auto cfg = zarv_daemon::config::Config::parse(text);
    ASSERT_TRUE(cfg.has_value()) << cfg.error();
    host.running = *cfg;
  }
};

TEST_F(ProcedureTest, AMissingFileIsEditedAsEmptyAndCreatedWithItsDirectory) {
  // No write() comes first, so both the file and its directory are missing when the edit starts.
  host.node_list = {usb_node("ttyUSB0", "/dev/ttyUSB0", "A1")};
  PortFields f;
  f.baud = 9600;
  auto r = run(setup::set_port(host, "lab", std::nullopt, std::string("/dev/ttyUSB0"), f));
  ASSERT_TRUE(is_ok(r)) << error_of(r);
  // The device has a serial number, so the binding is written as vendor, product and serial
  // instead of the path that was typed. Of the fields only baud was set, so only baud appears.
  EXPECT_EQ(read_file(config()),
            "[ports.lab]\nmatch = { vid = 0x0403, pid = 0x6001, serial = \"A1\" }\nbaud = 9600\n");
  EXPECT_EQ(host.reloads, 1);
  // The new port shows up in the running configuration because the reload took in the file just
  // written.
  ASSERT_EQ(host.running.ports.count("lab"), 1u);
  EXPECT_EQ(host.running.ports.at("lab").baud, 9600u);
}

TEST_F(ProcedureTest, ASameValueEditKeepsTheTextButStillWritesAndReloads) {
  // Comments, uneven spacing and a hexadecimal number would be lost if the file were written out
  // afresh. 0x2580 is 9600, so the edit below asks for the value already there.
  const std::string text = "# mine\n[ports.lab]  # x\nmatch = {path=\"ttyUSB0\"}\nbaud   = 0x2580 # 9600\n";
  write(text);
  auto before = inode(config());
  PortFields f;
  f.baud = 9600;
  auto r = run(setup::set_port(host, "lab", std::nullopt, std::nullopt, f));
  ASSERT_TRUE(is_ok(r)) << error_of(r);
  EXPECT_EQ(read_file(config()), text);
  EXPECT_NE(inode(config()), before);  // replaced whole, by rename
  EXPECT_EQ(host.reloads, 1);
}

TEST_F(ProcedureTest, ARefusedChangeWritesNothingAndDoesNotReload) {
  const std::string text = "[ports.a]\nmatch = { path = \"x\" }\n[ports.b]\nmatch = { path = \"y\" }\n";
  write(text);
  auto before = inode(config());
  // The third argument is the previous name, so this asks to rename a to b, and b is taken.
  auto r = run(setup::set_port(host, "b", std::string("a"), std::nullopt, PortFields{}));
  EXPECT_EQ(error_of(r), "there is already a port named `b`");
  EXPECT_EQ(read_file(config()), text);
  // The same inode shows that the file wasn't even rewritten with identical text.
  EXPECT_EQ(inode(config()), before);
  EXPECT_EQ(host.reloads, 0);
}

TEST_F(ProcedureTest, AnUnreadableFileIsReportedWithItsPath) {
  // Creates a directory under the file's own name, so reading it fails with something other than
  // "not found", which would count as an empty file.
  std::filesystem::create_directories(config());  // a directory where the file should be
  auto r = run(rules::set_agent(host, "bot", "trusted", {}));
  // Only the prefix is compared, since the rest of the message comes from the system and can
  // differ between platforms.
  EXPECT_TRUE(error_of(r).starts_with(config().string() + ": ")) << error_of(r);
  EXPECT_EQ(host.reloads, 0);
}

TEST_F(ProcedureTest, AFailedWriteIsReportedWithItsPath) {
  // The state directory is a dangling link: the file reads as missing, the directory cannot be made.
  std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "state");
  auto r = run(rules::set_agent(host, "bot", "trusted", {}));
  // The "writing" prefix sets this apart from a failed read, which starts with the bare path.
  EXPECT_TRUE(error_of(r).starts_with("writing " + config().string() + ": ")) << error_of(r);
}

TEST_F(ProcedureTest, AFailedReloadIsReportedAndTheFileStaysWritten) {
  write("");
  host.reload_error = "port `x`: nope";
  auto r = run(rules::set_agent(host, "bot", "read-only", {}));
  // The reload's message is passed on unchanged, with no path in front.
  EXPECT_EQ(error_of(r), "port `x`: nope");
  // The edit isn't rolled back, so after a failed reload the file is ahead of the running
  // configuration.
  EXPECT_EQ(read_file(config()), "[agents.bot]\ntrust = \"read-only\"\n");
  EXPECT_EQ(host.reloads, 1);
}

TEST_F(ProcedureTest, ConcurrentEditsTakeTurnsAndNoneIsLost) {
  write("[ports.lab]\nmatch = { path = \"ttyUSB0\" }\n");
  // One io_context run by one thread: the edits interleave only where a coroutine suspends, so the
  // replies need no mutex.
  boost::asio::io_context io;
  std::vector<Reply> replies;
  // Only queues the edit; nothing runs before io.run(). If an edit throws, the ASSERT leaves just
  // the callback, and the count of replies checked after the run comes up short.
  auto spawn = [&](boost::asio::awaitable<Reply> a) {
    boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, Reply r) {
      ASSERT_FALSE(e);
      replies.push_back(std::move(r));
    });
  };
  // Turns are taken in the order of spawning: alpha, then beta, then the description. The checks
  // on the reloaded texts depend on it.
  spawn(rules::set_agent(host, "alpha", "trusted", {"lab"}));
  spawn(rules::set_agent(host, "beta", "read-only", {}));
  PortFields f;
  f.description = "third";
  spawn(setup::set_port(host, "lab", std::nullopt, std::nullopt, f));
  io.run();
  ASSERT_EQ(replies.size(), 3u);
  for (const auto& r : replies) EXPECT_TRUE(is_ok(r)) << error_of(r);
  auto text = read_file(config());
  EXPECT_NE(text.find("[agents.alpha]"), std::string::npos) << text;
  EXPECT_NE(text.find("[agents.beta]"), std::string::npos) << text;
  EXPECT_NE(text.find("description = \"third\""), std::string::npos) << text;
  // Each edit's reload ran before the next edit read the file: the lock spans the reload.
  ASSERT_EQ(host.reloaded_texts.size(), 3u);
  EXPECT_NE(host.reloaded_texts[0].find("alpha"), std::string::npos);
  EXPECT_EQ(host.reloaded_texts[0].find("beta"), std::string::npos);
  EXPECT_NE(host.reloaded_texts[1].find("beta"), std::string::npos);
  EXPECT_EQ(host.reloaded_texts[1].find("third"), std::string::npos);
  // The last reload saw the final text, so nothing was written after it.
  EXPECT_EQ(host.reloaded_texts[2], text);
  EXPECT_EQ(host.running.agents.size(), 2u);
}

TEST_F(ProcedureTest, ConcurrentBindsOfOneDeviceLetOnlyTheFirstThrough) {
  host.node_list = {usb_node("ttyUSB0", "/dev/ttyUSB0", "A1")};
  boost::asio::io_context io;
  std::vector<Reply> replies;
  for (const char* name : {"first", "second"}) {
    boost::asio::co_spawn(io, setup::set_port(host, name, std::nullopt, std::string("ttyUSB0"), PortFields{}),
                          [&](std::exception_ptr e, Reply r) {
                            ASSERT_FALSE(e);
                            replies.push_back(std::move(r));
                          });
  }
  io.run();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(is_ok(replies[0])) << error_of(replies[0]);
  // The check for a bound device has to run while the lock is held, after the first edit's reload.
  // If it ran before waiting, both edits would find the device free and both would bind it.
  EXPECT_EQ(error_of(replies[1]), "ttyUSB0 is already configured as `first`");
  EXPECT_EQ(host.running.ports.count("first"), 1u);
  EXPECT_EQ(host.running.ports.count("second"), 0u);
  // Only the first edit reloads; the refused one stops before that.
  EXPECT_EQ(host.reloads, 1);
}

TEST_F(ProcedureTest, RemovingAPortDropsItsListenerEntry) {
  write("[ports.a]\nmatch = { path = \"x\" }\n[agents.bot]\ntrust = \"trusted\"\nports = [\"a\"]\n"
        "[remote.rfc2217]\na = 2217\n");
  auto r = run(setup::remove_port(host, "a"));
  ASSERT_TRUE(is_ok(r)) << error_of(r);
  // The port's table and its line in the listener table go, but the emptied [remote.rfc2217]
  // header stays, and so does the agent's mention of the port.
  EXPECT_EQ(read_file(config()), "[agents.bot]\ntrust = \"trusted\"\nports = [\"a\"]\n[remote.rfc2217]\n");
  EXPECT_TRUE(host.running.ports.empty());
  // The first removal was reloaded, so a second one no longer finds the port.
  EXPECT_EQ(run(setup::remove_port(host, "a")), Reply(Reply::Error{"no port named `a`"}));
}

TEST(DeviceNames, TypedNamesNormalise) {
  // A leading /dev/ is dropped first, then cu. or tty. with its dot. ttyUSB0 has no dot after tty
  // and keeps its name, and /dev without a closing slash isn't a prefix, so it stays whole.
  std::pair<const char*, const char*> rows[] = {
      {"/dev/cu.usbserial-1420", "usbserial-1420"}, {"cu.usbserial-1420", "usbserial-1420"},
      {"tty.usbserial-1420", "usbserial-1420"},     {"/dev/tty.usbserial-1420", "usbserial-1420"},
      {"usbserial-1420", "usbserial-1420"},         {"/dev/ttyUSB0", "ttyUSB0"},
      {"ttyUSB0", "ttyUSB0"},                       {"/dev", "/dev"},
  };
  for (auto [in, out] : rows) EXPECT_EQ(setup::normalise_device(in), out) << in;
}

TEST_F(ProcedureTest, BindFindsTheDeviceAndRefusesOneBoundElsewhere) {
  write("[ports.other]\nmatch = { vid = 0x0403, pid = 0x6001, serial = \"S1\" }\n");
  host.node_list = {usb_node("ttyUSB0", "/dev/ttyUSB0", "S0"), usb_node("usbserial-1", "/dev/cu.usbserial-1", "S1")};

  // The tty. name is typed while the node lists its cu. path; both normalise to usbserial-1. The
  // conflict is found through the serial S1, and the message uses the cu. name.
  auto m = setup::resolve_bind(host.node_list, host.running, "/dev/tty.usbserial-1", "lab", std::nullopt);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), "cu.usbserial-1 is already configured as `other`");
  // The port's own binding, under its name or its previous one, is no conflict.
  EXPECT_TRUE(setup::resolve_bind(host.node_list, host.running, "usbserial-1", "other", std::nullopt).has_value());
  EXPECT_TRUE(setup::resolve_bind(host.node_list, host.running, "usbserial-1", "x", std::string("other")).has_value());
  auto free = setup::resolve_bind(host.node_list, host.running, "ttyUSB0", "lab", std::nullopt);
  ASSERT_TRUE(free.has_value()) << free.error();
  // The binding takes its serial from the node that was found, not from the typed name.
  EXPECT_EQ(free->serial, "S0");

  // The same refusals through the whole edit: a device that isn't plugged in, then one bound to
  // another port. The reload count below covers both.
  auto r = run(setup::set_port(host, "lab", std::nullopt, std::string("ttyUSB9"), PortFields{}));
  EXPECT_EQ(error_of(r), "no serial device `ttyUSB9` is plugged in");
  r = run(setup::set_port(host, "lab", std::nullopt, std::string("/dev/tty.usbserial-1"), PortFields{}));
  EXPECT_EQ(error_of(r), "cu.usbserial-1 is already configured as `other`");
  EXPECT_EQ(host.reloads, 0);
}

TEST_F(ProcedureTest, TheListingShowsThePortsAsWritten) {
  write("[defaults]\nbaud = 9600\n"
        "[ports.b]\nmatch = { location = 0x14200000 }\neol = \"lf\"\n"
        "[ports.B]\nmatch = { vid = 0x0403, pid = 0x6001, serial = \"A1\" }\nautostart = true\nredact = [\"pw\"]\n"
        "[ports.B.policy]\ndefault = \"deny\"\n"
        "[ports.a]\nmatch = { path = \"ttyUSB0\" }\n");
  // The listing reports the running configuration, not the file.
  write_file(config(), "");
  auto r = setup::get_config(host);
  const auto& c = std::get<Reply::Config>(r.value);
  EXPECT_EQ(c.path, config().string());
  // The default speed is reported on its own and not copied into the ports: port a below keeps an
  // absent baud.
  EXPECT_EQ(c.default_baud, 9600u);
  ASSERT_EQ(c.ports.size(), 3u);
  // Ports sort by byte, so capital B comes before a and b, and the two ports that differ only in
  // case remain separate.
  EXPECT_EQ(c.ports[0].name, "B");
  EXPECT_EQ(c.ports[0].bound_by, "serial");
  EXPECT_TRUE(c.ports[0].has_policy);
  EXPECT_TRUE(c.ports[0].fields.autostart);
  EXPECT_EQ(c.ports[0].fields.redact, std::vector<std::string>{"pw"});
  EXPECT_EQ(c.ports[0].fields.eol, std::nullopt);  // absent, not "cr"
  EXPECT_EQ(c.ports[1].name, "a");
  EXPECT_EQ(c.ports[1].bound_by, "path");
  EXPECT_EQ(c.ports[1].fields.baud, std::nullopt);
  EXPECT_EQ(c.ports[2].name, "b");
  // A binding by location alone is reported as "socket": it names the place where the device is
  // plugged in, not the device.
  EXPECT_EQ(c.ports[2].bound_by, "socket");
  EXPECT_EQ(c.ports[2].fields.eol, "lf");
  EXPECT_FALSE(c.ports[2].has_policy);
  EXPECT_EQ(c.ports[2].binding, host.running.ports.at("b").match.text());
}

}  // namespace
