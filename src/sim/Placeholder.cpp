// Replaced by the simulators' sources.
#include "sim/Simulators.h"
