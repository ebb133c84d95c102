// The Windows build has no compiled Boost libraries: JSON and URL are
// compiled here, once, from their headers.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
