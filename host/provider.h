#pragma once
// Provider bases as the host framework declares them. Both are defined entirely
// in this header, so their code is compiled into every plug-in.

class VDeviceInterface;

class Provider {
public:
    Provider() = default;
    virtual ~Provider() = default;
};

class ZRNSPDeviceProvider : public Provider {
public:
    ZRNSPDeviceProvider() = default;
    ~ZRNSPDeviceProvider() override = default;
    // Returns a new device owned by the caller, destroyed through its virtual destructor.
    virtual VDeviceInterface* create() const = 0;
};
