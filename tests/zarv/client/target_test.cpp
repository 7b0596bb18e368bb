// `zarv HOST:PORT`: where the host ends and the port name begins.
#include "zarv/client/target.h"

#include <gtest/gtest.h>

TEST(Target, HostAndPortSplitAtTheFirstColon) {
  struct Row {
    const char* text;
    std::optional<std::string> host;
    std::string port;
  };
  const Row rows[] = {
      {"board", std::nullopt, "board"},
      {"lab:board", "lab", "board"},
      {"me@lab.local:board", "me@lab.local", "board"},
      {"lab:a:b", "lab", "a:b"},  // the port name keeps every later colon
      {"lab:", "lab", ""},
      {":board", std::nullopt, ":board"},
      {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0", std::nullopt,
       "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0"},
      {"", std::nullopt, ""},
  };
  for (const Row& r : rows) {
    auto got = zarv::client::split_host(r.text);
    EXPECT_EQ(got.host, r.host) << r.text;
    EXPECT_EQ(got.port, r.port) << r.text;
  }
}
