// The device's configuration entry, instantiated here once for this driver.

#include "driver/tarvex_ori.h"
#include "framework/uni_data_device_config.h"

template bool UniDataDevice<TARVEX_ORI_Data_t, SPModbus, 5156>::InitSetting(const Json::Value&);
