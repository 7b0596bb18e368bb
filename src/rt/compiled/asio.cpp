// Boost.Asio's non-template code, compiled once for the whole program: every other unit sees
// only its declarations (BOOST_ASIO_SEPARATE_COMPILATION, set by the zarv_asio target).
#include <boost/asio/impl/src.hpp>
