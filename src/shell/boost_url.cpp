// Boost.URL is compiled into the program from its sources rather than linked as a library.
#include <boost/url/src.hpp>
