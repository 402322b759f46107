// Boost.JSON's compiled part, built into the core as Boost.URL is: the library itself is never
// linked (the Windows build has none). This must stay the only file that includes it.
#include <boost/json/src.hpp>
