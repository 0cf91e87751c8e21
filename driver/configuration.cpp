// The device's configuration entry, instantiated here once for this driver.

#include "framework/uni_data_device_config.h"
#include "driver/tarvex_ori.h"

template bool UniDataDevice<TARVEX_ORI_Data_t, SPModbus, 5156>::InitSetting(const Json::Value&);
