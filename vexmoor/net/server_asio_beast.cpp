// Asio and Beast compiled once for the whole program (their separate
// compilation mode): every other source sees only their declarations.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
