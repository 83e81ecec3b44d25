// The compiled parts of Boost.Asio (with its TLS layer) and Boost.Beast, built once for every file that
// includes them instead of once per file (see quiv_boost_net in quiv.cmake).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
