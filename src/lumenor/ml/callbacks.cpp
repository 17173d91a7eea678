#include "lumenor/kit/kit.hpp"
LUMENOR_MODULE(m) { (void) m; }
