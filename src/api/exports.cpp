// The exported functions; filled in with the device registry.
#include "tarncloud.h"
