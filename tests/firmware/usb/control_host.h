// The host's side of control transfers on endpoint 0, played against the fake driver:
// SETUP, the data stage packet by packet as the device arms them, and the status stage.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "fake_driver.h"

struct Request {
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
};

// bmRequestType values.
constexpr uint8_t kStdDeviceIn = 0x80, kStdInterfaceIn = 0x81, kStdEndpointIn = 0x82;
constexpr uint8_t kStdDeviceOut = 0x00, kStdInterfaceOut = 0x01, kStdEndpointOut = 0x02;
constexpr uint8_t kClassInterfaceIn = 0xA1, kClassInterfaceOut = 0x21;
constexpr uint8_t kClassEndpointIn = 0xA2, kClassEndpointOut = 0x22;

struct Transfer {
    bool stalled = false;        // EP0 refused the request
    Bytes data;                  // IN data the host collected
    std::vector<size_t> packets; // sizes of everything the device wrote to EP0 IN meanwhile
};

class ControlHost {
public:
    // Runs between the SETUP stage and the data stage of Read and Write, when set.
    std::function<void()> after_setup;

    // A request with an IN data stage: the host reads until a short packet or wLength.
    Transfer Read(const Request& setup);
    // A request with no data or an OUT data stage sent in 64-byte packets.
    Transfer Write(const Request& setup, const Bytes& data = {});

    // Single steps, for hosts that misbehave.
    void SendSetup(const Request& setup);
    void SendOut(const Bytes& packet);
    void CompleteIn();
    bool InStalled() const;
    size_t InWrites() const;
};

// Brings every unit of the stack back to its power-on state and clears the fake.
void ResetStack();

// A configured device: SET_ADDRESS(1) and SET_CONFIGURATION(1) done, the fake's records cleared.
void Configure(ControlHost& host);
