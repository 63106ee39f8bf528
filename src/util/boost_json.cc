// Boost.JSON, compiled into the program rather than linked as a shared library: one library less
// for the dynamic loader to map and relocate at every start (and with it the shared C++ runtime
// it depends on).
#include <boost/json/src.hpp>
