// Boost.JSON's library part, for systems where it is not installed built.
#include <boost/json/src.hpp>
