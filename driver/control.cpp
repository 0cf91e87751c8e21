// Value queries and control commands.

#include "driver/tarvex_ori.h"

float TARVEX_ORI::Get_Value(unsigned int index, const std::string& name) const {
    return SPModbus::Get_Value(index, name);
}

int TARVEX_ORI::DeviceIoControl(int code, const void* in, int in_len, void* out, int out_size,
                                int& out_len) {
    return ZRNVDevice::DeviceIoControl(code, in, in_len, out, out_size, out_len);
}
