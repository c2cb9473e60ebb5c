// CDC-ACM virtual COM port: class requests, line coding applied to the UART, the bulk
// endpoints 0x03 / 0x83 and the SERIAL_STATE notification.

#include "cdcuser.h"

#include "bounds.h"

#include "serial.h"
#include "usbcore.h"
#include "usbhw.h"

extern "C" {

CDC_LINE_CODING CDC_LineCoding = {9600, 0, 0, 8}; // 9600 bit/s, 1 stop bit, no parity, 8 bits
CDC_BUF_T CDC_OutBuf;
alignas(4) uint8_t BulkBufOut[USB_CDC_BUFSIZE];
alignas(4) uint8_t BulkBufIn[USB_CDC_BUFSIZE];
alignas(4) uint8_t NotificationBuf[CDC_NOTIFICATION_SIZE];
volatile uint16_t CDC_DepInEmpty = 1;
uint16_t CDC_SerialState;

} // extern "C"

namespace {

void ApplyLineCoding()
{
    ser_InitPort(CDC_LineCoding.dwDTERate, CDC_LineCoding.bDataBits, CDC_LineCoding.bParityType,
                 CDC_LineCoding.bCharFormat);
}

} // namespace

extern "C" {

void CDC_Init(void)
{
    ser_OpenPort();
    ApplyLineCoding();
    CDC_DepInEmpty = 1;
    CDC_SerialState = CDC_GetSerialState();
    CDC_OutBuf.wrIdx = 0;
    CDC_OutBuf.rdIdx = CDC_OutBuf.wrIdx;
}

uint32_t CDC_SendEncapsulatedCommand(void)
{
    return TRUE;
}

// Writes no answer: the data stage is empty.
uint32_t CDC_GetEncapsulatedResponse(void)
{
    return TRUE;
}

uint32_t CDC_SetCommFeature(uint16_t /*wFeatureSelector*/)
{
    return TRUE;
}

// Writes no answer: the data stage is empty.
uint32_t CDC_GetCommFeature(uint16_t /*wFeatureSelector*/)
{
    return TRUE;
}

uint32_t CDC_ClearCommFeature(uint16_t /*wFeatureSelector*/)
{
    return TRUE;
}

// Stored exactly as sent; the UART falls back for values it cannot apply. A data stage shorter
// than a line coding is refused and changes nothing.
uint32_t CDC_SetLineCoding(void)
{
    if (SetupPacket.wLength < CDC_LINE_CODING_SIZE) return FALSE;
    CDC_LineCoding.dwDTERate =
        static_cast<uint32_t>(EP0Buf[0]) | (static_cast<uint32_t>(EP0Buf[1]) << 8) |
        (static_cast<uint32_t>(EP0Buf[2]) << 16) | (static_cast<uint32_t>(EP0Buf[3]) << 24);
    CDC_LineCoding.bCharFormat = EP0Buf[4];
    CDC_LineCoding.bParityType = EP0Buf[5];
    CDC_LineCoding.bDataBits = EP0Buf[6];
    ser_ClosePort();
    ser_OpenPort();
    ApplyLineCoding();
    return TRUE;
}

uint32_t CDC_GetLineCoding(void)
{
    const uint32_t rate = CDC_LineCoding.dwDTERate;
    EP0Buf[0] = static_cast<uint8_t>(rate);
    EP0Buf[1] = static_cast<uint8_t>(rate >> 8);
    EP0Buf[2] = static_cast<uint8_t>(rate >> 16);
    EP0Buf[3] = static_cast<uint8_t>(rate >> 24);
    EP0Buf[4] = CDC_LineCoding.bCharFormat;
    EP0Buf[5] = CDC_LineCoding.bParityType;
    EP0Buf[6] = CDC_LineCoding.bDataBits;
    EP0Data.Count = CDC_LINE_CODING_SIZE;
    return TRUE;
}

// DTR and RTS are ignored.
uint32_t CDC_SetControlLineState(uint16_t /*wControlSignalBitmap*/)
{
    return TRUE;
}

uint32_t CDC_SendBreak(uint16_t /*wDurationOfBreak*/)
{
    return TRUE;
}

// Host bytes go into CDC_OutBuf, which nothing reads; the endpoint is re-armed every packet.
void CDC_BulkOut(void)
{
    int numBytesRead = static_cast<int>(USB_ReadEP(CDC_DEP_OUT, BulkBufOut));
    CDC_WrOutBuf(reinterpret_cast<const char*>(BulkBufOut), &numBytesRead);
}

// A transfer on 0x83 has completed: send what the UART received, at most one packet, or
// hand the endpoint back to the main loop.
void CDC_BulkIn(void)
{
    int numBytesAvail = 0;
    ser_AvailChar(&numBytesAvail);
    if (numBytesAvail > USB_CDC_BUFSIZE) numBytesAvail = USB_CDC_BUFSIZE; // the rest waits
    const int numBytesRead = ser_Read(reinterpret_cast<char*>(BulkBufIn), &numBytesAvail);
    if (numBytesRead > 0) {
        USB_WriteEP(CDC_DEP_IN, BulkBufIn, static_cast<uint32_t>(numBytesRead));
    } else {
        CDC_DepInEmpty = 1;
    }
}

// No test for a full ring: the oldest unread bytes are overwritten.
int CDC_WrOutBuf(const char* buffer, int* length)
{
    const int bytesToWrite = *length;
    uint32_t wr = CDC_OutBuf.wrIdx;
    for (int i = 0; i < bytesToWrite; ++i) {
        KORVANA_LOOP_BOUND(USB_CDC_BUFSIZE); // one bulk OUT packet
        CDC_OutBuf.data[wr & CDC_BUF_MASK] = static_cast<uint8_t>(buffer[i]);
        wr++;
    }
    CDC_OutBuf.wrIdx = wr;
    return bytesToWrite;
}

uint16_t CDC_GetSerialState(void)
{
    CDC_SerialState = 0;
    uint16_t lineState = 0;
    ser_LineState(&lineState);
    if (lineState & 0x02) CDC_SerialState |= CDC_SERIAL_STATE_OVERRUN;
    if (lineState & 0x04) CDC_SerialState |= CDC_SERIAL_STATE_PARITY;
    if (lineState & 0x08) CDC_SerialState |= CDC_SERIAL_STATE_FRAMING;
    if (lineState & 0x10) CDC_SerialState |= CDC_SERIAL_STATE_BREAK;
    return CDC_SerialState;
}

void CDC_NotificationIn(void)
{
    NotificationBuf[0] = 0xA1; // device to host, class, interface
    NotificationBuf[1] = CDC_NOTIFICATION_SERIAL_STATE;
    NotificationBuf[2] = 0x00; // wValue
    NotificationBuf[3] = 0x00;
    NotificationBuf[4] = USB_CDC_CIF_NUM; // wIndex
    NotificationBuf[5] = 0x00;
    NotificationBuf[6] = 0x02; // wLength
    NotificationBuf[7] = 0x00;
    NotificationBuf[8] = static_cast<uint8_t>(CDC_SerialState);
    NotificationBuf[9] = static_cast<uint8_t>(CDC_SerialState >> 8);
    USB_WriteEP(CDC_CEP_IN, NotificationBuf, CDC_NOTIFICATION_SIZE);
}

} // extern "C"
