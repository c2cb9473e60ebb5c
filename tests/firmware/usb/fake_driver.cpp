/*
 * Implements the controller and UART calls on one shared FakeDriver object: reads take from its
 * queues and fields, while writes and endpoint operations go to its logs. Nothing here raises an
 * event, so a test fills the object, calls the stack's handlers itself and then inspects what they
 * left. The state carries over from test to test until ResetFake replaces it.
 */
#include "fake_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "serial.h"
#include "usbdmain.h"
#include "usbhw.h"

namespace {

FakeDriver* g_fake = nullptr;

std::string Hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(value));
    return text;
}

void Log(const char* what, uint32_t ep)
{
    Fake().calls.push_back(std::string(what) + " " + Hex(ep));
}

} // namespace

// Created on first use. ResetFake assigns over this same object, so its address stays the same
// while its contents change.
FakeDriver& Fake()
{
    if (g_fake == nullptr) g_fake = new FakeDriver;
    return *g_fake;
}

void ResetFake()
{
    Fake() = FakeDriver{};
}

// The sample ring lives in the main loop's unit on the device.
extern "C" {
int16_t DataBuf[B_S];
volatile uint16_t DataIn;
volatile uint16_t DataOut;
volatile uint8_t DataRun;
}

extern "C" {

uint32_t USB_ReadSetupEP(uint32_t, uint8_t* pData)
{
    // A new SETUP lifts a stall on EP0, so a stall seen afterwards belongs to the current request.
    // It is not logged, which keeps calls to what the stack asked for.
    Fake().stalled.erase(0x00);
    Fake().stalled.erase(0x80);
    Fake().arriving.erase(0x00); // EP0 OUT is armed afresh: what an earlier transfer left is gone
    std::copy(std::begin(Fake().setup), std::end(Fake().setup), pData);
    return 8;
}

// Like the controller: the received bytes are copied in whole 4-byte groups.
uint32_t USB_ReadEP(uint32_t EPNum, uint8_t* pData)
{
    auto& queue = Fake().arriving[EPNum];
    // A missing packet and a zero-length one both return 0; the start-of-frame tests use this for
    // a frame without audio.
    if (queue.empty()) return 0;
    Bytes packet = queue.front();
    queue.pop_front();
    const size_t n = packet.size();
    // A 6-byte packet is padded with 0xEE to 8, so the caller's buffer needs room up to the next
    // multiple of four, although 6 is returned.
    packet.resize((n + 3) & ~size_t{3}, 0xEE);
    std::copy(packet.begin(), packet.end(), pData);
    return static_cast<uint32_t>(n);
}

uint32_t USB_WriteEP(uint32_t EPNum, const uint8_t* pData, uint32_t cnt)
{
    // Ten bits of the count are kept: 1024 would be recorded as an empty packet.
    cnt &= 0x3FF;
    Fake().written[EPNum].emplace_back(pData, pData + cnt);
    return cnt;
}

void USB_SetStallEP(uint32_t EPNum)
{
    Log("stall", EPNum);
    Fake().stalled.insert(EPNum);
}

void USB_ClrStallEP(uint32_t EPNum)
{
    Log("clrstall", EPNum);
    Fake().stalled.erase(EPNum);
}

void USB_SetAddress(uint32_t adr)
{
    // Kept apart from calls, so expected call lists do not mention the address.
    Fake().address = static_cast<int>(adr);
}
void USB_Configure(uint32_t cfg)
{
    Log("configure", cfg);
}
void USB_ConfigEP(const USB_ENDPOINT_DESCRIPTOR* pEPD)
{
    Log("configep", pEPD->bEndpointAddress);
}
void USB_EnableEP(uint32_t EPNum)
{
    Log("enable", EPNum);
}
void USB_DisableEP(uint32_t EPNum)
{
    Log("disable", EPNum);
}
void USB_ResetEP(uint32_t EPNum)
{
    Log("reset", EPNum);
}
void USB_WakeUpCfg(uint32_t cfg)
{
    Log("wakeup", cfg);
}
void USB_DirCtrlEP(uint32_t) {}

void ser_OpenPort(void)
{
    Fake().uart_calls.push_back("open");
}
void ser_ClosePort(void)
{
    Fake().uart_calls.push_back("close");
}

void ser_InitPort(uint32_t baudrate, uint32_t databits, uint32_t parity, uint32_t stopbits)
{
    Fake().uart_calls.push_back("init " + std::to_string(baudrate) + " " +
                                std::to_string(databits) + " " + std::to_string(parity) + " " +
                                std::to_string(stopbits));
    // Initialising the port empties the ring, so a test has to queue receive bytes after it.
    Fake().uart_rx.clear();
}

// Reports at most 127 even when more bytes wait; the rest show up in later calls.
void ser_AvailChar(int* availChar)
{
    *availChar = static_cast<int>(std::min<size_t>(Fake().uart_rx.size(), 127));
}

int ser_Read(char* buffer, const int* length)
{
    auto& rx = Fake().uart_rx;
    const size_t n = static_cast<size_t>(*length);
    if (n > rx.size()) {
        ADD_FAILURE_AT(__FILE__, __LINE__); // would spin for ever in the interrupt
        return 0;
    }
    std::copy(rx.begin(), rx.begin() + static_cast<long>(n), buffer);
    rx.erase(rx.begin(), rx.begin() + static_cast<long>(n));
    return *length;
}

void ser_LineState(uint16_t* lineState)
{
    *lineState = Fake().line_state;
    // Reading clears the latch, so a line error is reported once.
    Fake().line_state = 0;
}

} // extern "C"
