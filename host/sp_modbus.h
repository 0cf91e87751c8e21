#pragma once
// Host Modbus-RTU master for serial-line devices, the direct base of data devices.
// Requests are answered asynchronously: one process_payload() per reply, with
// rsp_words_ already filled, or one on_error() per failure.

#include <cstdio>
#include <iostream>

#include "vdevice.h"

class SPModbus : public ZRNSPDevice {
public:
    using tab_type = const unsigned short*;
    static constexpr int kRspWords = 128;

    SPModbus();
    ~SPModbus() override;

    bool InitSetting(const Json::Value& settings) override;
    int process(unsigned char* frame, unsigned int len) override;
    virtual int process_payload(tab_type tab, unsigned int n) = 0;
    virtual int on_error() {
        std::cout << "SPModbus get error" << std::endl;
        return 0;
    }

    int modbus_read_registers(int start, int count);
    int modbus_write_register(int address, int value);
    int modbus_write_registers(int address, int count, const unsigned short* values);

    int step_ = 0;
    unsigned char slave_addr_ = 1;
    // After a read of n registers: words 0..n-1. After a single write: word 0 is the
    // value echoed. After a multiple write: word 0 is 16, word 1 the quantity echoed.
    unsigned short rsp_words_[kRspWords] = {};
};
