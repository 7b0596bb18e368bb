// Boost.Beast's non-template code (HTTP parser, WebSocket framing), compiled once: the web
// server's other units see only its declarations (BOOST_BEAST_SEPARATE_COMPILATION).
#include <boost/beast/src.hpp>
