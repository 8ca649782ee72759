// Every engine these tests start runs without a traffic monitor unless the
// test asks for one (see no_monitor.h).
#include "no_monitor.h"
