/*
 * Generates console text of an exact size for benchmarks, drawing one of several kinds of line at
 * a time from a seeded generator. A running clock stamps the USB messages, and each turn of the
 * loop moves it on, whichever kind is drawn. Text is added until the size is reached, then cut.
 */
#include "corpus.h"

#include <random>

#include "base/fmt.h"

namespace zarv_bench {

std::string console_corpus(size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(bytes + 4096);
  double t = 0;
  while (out.size() < bytes) {
    t += (rng() % 1000) / 100000.0;
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2:
        out += fmt::format("[{:12.6f}] usb 1-1.{}: new high-speed USB device number {} using ehci-platform\n", t,
                           rng() % 4, rng() % 128);
        break;
      case 3:
        out += fmt::format("[  \x1b[0;32mOK\x1b[0m  ] Started \x1b[0;1;39mService number {}\x1b[0m.\n", rng() % 100);
        break;
      case 4: {
        // Eleven redraws of one line, each starting with a carriage return: at p = 30 the bar is
        // three # padded to ten columns.
        for (int p = 0; p <= 100; p += 10) out += fmt::format("\rDownloading image: {:3}% [{:<10}]", p, std::string(p / 10, '#'));
        out += "\n";
        break;
      }
      case 5:
        out += "root@buildroot:~# cat /proc/cpuinfo | grep -i 'model name'\r\n";
        break;
      case 6:
        // The literal is split after \xB0 because a hex escape would take the following C as
        // another digit.
        out += "temperature \xC2\xB0" "C: 42 \xE2\x80\x94 ok, r\xC3\xA9seau pr\xC3\xAAt\n";
        break;
      case 7:
        out += fmt::format("eth0: link up, {}Mbps, full-duplex, lpa 0x{:04X}\n", (rng() % 2) ? 1000 : 100, rng() % 65536);
        break;
      case 8:
        // About one turn in 200,000 gives the 100,000-character line: one in ten lands here, then
        // one in 20,000.
        if (rng() % 20000 == 0) out += std::string(100000, 'x') + "\n";
        else out += "abc\b\bXY\x1b[K edited line\n";
        break;
      default:
        out += fmt::format("mmc0: new high speed SDHC card at address {:04x}\n", rng() % 65536);
        break;
    }
  }
  // The cut may fall inside a line, an escape sequence or a UTF-8 character.
  out.resize(bytes);
  return out;
}

}  // namespace zarv_bench
