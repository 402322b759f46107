// Boost.URL's compiled part, built into the core: the library itself is never linked (the
// Windows build has none). This must stay the only file that includes it.
#include <boost/url/src.hpp>
