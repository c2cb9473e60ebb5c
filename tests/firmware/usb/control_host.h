// The host's side of control transfers on endpoint 0, played against the fake driver:
// SETUP, the data stage packet by packet as the device arms them, and the status stage.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "fake_driver.h"
#include "sim/usbhost/usb_requests.h"

struct Request {
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
};

// bmRequestType values, from the one request vocabulary.
constexpr uint8_t kStdDeviceIn = sim::usb::kInDevice, kStdInterfaceIn = sim::usb::kInInterface,
                  kStdEndpointIn = sim::usb::kInEndpoint;
constexpr uint8_t kStdDeviceOut = sim::usb::kOutDevice, kStdInterfaceOut = sim::usb::kOutInterface,
                  kStdEndpointOut = sim::usb::kOutEndpoint;
constexpr uint8_t kClassInterfaceIn = sim::usb::kClassInInterface,
                  kClassInterfaceOut = sim::usb::kClassOutInterface;
constexpr uint8_t kClassEndpointIn = sim::usb::kClassInEndpoint,
                  kClassEndpointOut = sim::usb::kClassOutEndpoint;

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
