/*
 * Finds the user behind a local TCP connection by searching the kernel's socket table for the
 * client's end of it. connection_owner picks and reads the table, and owner_in_table matches both
 * endpoints line by line before it trusts the uid column.
 */
#include "daemon/rfc2217/peer_owner.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "store/files.h"

namespace zarv_daemon::rfc2217 {

namespace {

using boost::asio::ip::tcp;

// The whole text must be hexadecimal: an empty field, trailing characters or a value over 32 bits
// give none.
std::optional<uint32_t> hex32(std::string_view text) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// "ADDR:PORT" as the table writes it: the address as 32-bit words in the kernel's own byte
// order, each printed as hexadecimal, and the port in hexadecimal.
bool same_end(std::string_view field, const tcp::endpoint& end) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view addr = field.substr(0, colon);
  auto port = hex32(field.substr(colon + 1));
  // The port is an ordinary number, unlike the address: 1F90 is 8080.
  if (!port || *port != end.port()) return false;
  std::array<unsigned char, 16> bytes{};
  // Eight digits make a word: one word is IPv4, four are IPv6.
  size_t words = addr.size() / 8;
  if (addr.size() % 8 != 0 || (words != 1 && words != 4)) return false;
  for (size_t i = 0; i < words; ++i) {
    auto w = hex32(addr.substr(i * 8, 8));
    if (!w) return false;
    std::memcpy(bytes.data() + i * 4, &*w, 4);
  }
  auto ip = end.address();
  if (words == 1) {
    if (!ip.is_v4()) return false;
    auto want = ip.to_v4().to_bytes();
    return std::memcmp(bytes.data(), want.data(), 4) == 0;
  }
  if (!ip.is_v6()) return false;
  auto want = ip.to_v6().to_bytes();
  return std::memcmp(bytes.data(), want.data(), 16) == 0;
}

// Splits at runs of blanks, since the table pads its columns. The views point into `line` and live
// only as long as its text.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::optional<uid_t> owner_in_table(std::string_view table, const tcp::endpoint& local, const tcp::endpoint& remote) {
  size_t pos = 0;
  while (pos < table.size()) {
    size_t nl = table.find('\n', pos);
    std::string_view line = table.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? table.size() : nl + 1;
    // sl local rem st tx:rx tr:when retrnsmt uid ...
    auto f = fields(line);
    // Eight fields are needed to reach the uid at index 7. The heading line drops out here too, as
    // its second field has no colon.
    if (f.size() < 8 || !same_end(f[1], local) || !same_end(f[2], remote)) continue;
    uid_t uid = 0;
    auto [end, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    // A uid that does not parse completely counts as no match, and the search goes on.
    if (ec != std::errc() || end != f[7].data() + f[7].size()) continue;
    return uid;
  }
  return std::nullopt;
}

zarv_base::Result<uid_t> connection_owner(const tcp::endpoint& peer, const tcp::endpoint& ours) {
  const char* path = peer.address().is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6";
  // The table is generated as it is read; its size on disk says nothing.
  auto text = zarv_store::read_text(path, 64 << 20);
  if (!text) return zarv_base::fail(std::move(text.error()));
  // The ends are swapped on purpose: our peer is the client socket's local end. The other order
  // would find our own accepted socket and report this process's user.
  auto uid = owner_in_table(*text, peer, ours);
  if (!uid) return zarv_base::fail(zarv_base::ErrorKind::NotFound, "the connecting socket is gone");
  return *uid;
}

}  // namespace zarv_daemon::rfc2217
