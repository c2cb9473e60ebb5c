// Build configuration of the USB device: switches, interface and endpoint numbers.
#ifndef USBCFG_H
#define USBCFG_H

// Vendor and product ID come from the build; a pid.codes test pair otherwise.
#ifndef USB_VENDOR_ID
#define USB_VENDOR_ID 0x1209
#endif
#ifndef USB_PROD_ID
#define USB_PROD_ID 0x0001
#endif
#define USB_DEVICE 0x0100 // bcdDevice, release 1.00

// Controller and device geometry.
#define USB_POWER 0        // bus-powered
#define USB_IF_NUM 4       // interfaces of the one configuration
#define USB_LOGIC_EP_NUM 5 // logical endpoints 0..4
#define USB_EP_NUM 10      // physical (unidirectional) endpoints
#define USB_MAX_PACKET0 64 // control endpoint packet size, size of EP0Buf
#define USB_MAX_NON_ISO_SIZE 64
#define USB_MAX_ISO_SIZE 64
#define USE_DOUBLE_BUFFER 0 // every endpoint works on its buffer 0 only

// Endpoint handlers present in the dispatch table: logical 0..3.
#define USB_EP_EVENT 0x000F

// Bus-event callbacks.
#define USB_POWER_EVENT 0
#define USB_RESET_EVENT 1
#define USB_SUSPEND_EVENT 1
#define USB_RESUME_EVENT 1
#define USB_WAKEUP_EVENT 0
#define USB_SOF_EVENT 1
#define USB_ERROR_EVENT 0
#define USB_CONFIGURE_EVENT 1
#define USB_INTERFACE_EVENT 0
#define USB_FEATURE_EVENT 0

// Classes in use.
#define USB_CLASS 1
#define USB_AUDIO 1
#define USB_CDC 1

// Interface numbers.
#define USB_ADC_CIF_NUM 0  // audio control
#define USB_ADC_SIF1_NUM 1 // audio streaming
#define USB_ADC_SIF2_NUM 1 // the same streaming interface
#define USB_CDC_CIF_NUM 2  // CDC communication
#define USB_CDC_DIF_NUM 3  // CDC data

// Endpoint numbers (logical; the direction bit is added where used).
#define USB_AUDIO_EP 0x01    // isochronous OUT 0x01
#define USB_CDC_EP 0x02      // interrupt IN 0x82
#define USB_CDC_BULK_EP 0x03 // bulk OUT 0x03 and IN 0x83
#define USB_CDC_BUFSIZE 64   // bulk packet size

// Switches no unit reads: the firmware is built one way only, so each must hold that value.
static_assert(USB_MAX_NON_ISO_SIZE == 64, "non-isochronous endpoints are 64 bytes");
static_assert(USB_MAX_ISO_SIZE == 64, "the isochronous endpoint is 64 bytes");
static_assert(USE_DOUBLE_BUFFER == 0, "endpoints use buffer 0 only");
static_assert(USB_POWER_EVENT == 0, "no power event handler");
static_assert(USB_WAKEUP_EVENT == 0, "no wake-up event handler");
static_assert(USB_ERROR_EVENT == 0, "no error event handler");
static_assert(USB_INTERFACE_EVENT == 0, "no interface event handler");
static_assert(USB_FEATURE_EVENT == 0, "no feature event handler");
static_assert(USB_CLASS == 1 && USB_AUDIO == 1 && USB_CDC == 1,
              "the class requests of audio and CDC are always handled");

#endif
