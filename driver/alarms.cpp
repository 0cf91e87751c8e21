// Alarm derivation from the unit's alarm and switch bits.

#include "driver/tarvex_ori.h"

void TARVEX_ORI::RunCheckThreshold() {}
