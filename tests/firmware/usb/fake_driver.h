// A stand-in for the USB controller driver and the UART driver, so the control endpoint,
// the class handlers and the endpoint handlers run on the host. It records what the stack
// asks of the hardware and lets a test deliver SETUP, OUT and IN events.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct FakeDriver {
    std::map<uint32_t, std::vector<Bytes>> written; // every USB_WriteEP, by endpoint address
    std::map<uint32_t, std::deque<Bytes>> arriving; // what the next USB_ReadEP of an endpoint gets
    std::vector<std::string> calls;                 // endpoint and device operations in order
    std::set<uint32_t> stalled;                     // endpoints currently stalled
    uint8_t setup[8] = {};                          // the SETUP packet USB_ReadSetupEP hands out
    int address = -1;                               // last USB_SetAddress, -1 before any

    // UART side.
    Bytes uart_rx;           // bytes waiting in the receive ring
    uint16_t line_state = 0; // latched line status
    std::vector<std::string> uart_calls;
};

FakeDriver& Fake();
void ResetFake();
