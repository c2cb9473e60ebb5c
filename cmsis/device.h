// Register definitions of the microcontroller: memory map, peripheral blocks and the bits the
// firmware uses. Every register is a 32-bit word, reached by whole-word access.
#pragma once

#include <stdint.h>

#include "cm0core.h"
#include "clockinit.h"

// ---- memory map ------------------------------------------------------------------------------
#define FLASH_BASE 0x00000000u
#define SRAM_BASE 0x10000000u
#define USBRAM_BASE 0x20004000u

#define UART_BASE 0x40008000u
#define TMR16B0_BASE 0x4000C000u
#define TMR16B1_BASE 0x40010000u
#define IOCON_BASE 0x40044000u
#define SYSCON_BASE 0x40048000u
#define PINT_BASE 0x4004C000u
#define GINT0_BASE 0x4005C000u
#define GINT1_BASE 0x40060000u
#define USB_BASE 0x40080000u
#define GPIO_BASE 0x50000000u
#define GPIO_PORT_BASE (GPIO_BASE + 0x2000u)

// ---- system control block --------------------------------------------------------------------
typedef struct {
    uint32_t RESERVED0[2];  // 0x000
    __IO SYSPLLCTRL;        // 0x008
    __I SYSPLLSTAT;         // 0x00C
    __IO USBPLLCTRL;        // 0x010
    __I USBPLLSTAT;         // 0x014
    uint32_t RESERVED1[2];  // 0x018
    __IO SYSOSCCTRL;        // 0x020
    __IO WDTOSCCTRL;        // 0x024
    uint32_t RESERVED2[6];  // 0x028
    __IO SYSPLLCLKSEL;      // 0x040
    __IO SYSPLLCLKUEN;      // 0x044
    __IO USBPLLCLKSEL;      // 0x048
    __IO USBPLLCLKUEN;      // 0x04C
    uint32_t RESERVED3[8];  // 0x050
    __IO MAINCLKSEL;        // 0x070
    __IO MAINCLKUEN;        // 0x074
    __IO SYSAHBCLKDIV;      // 0x078
    uint32_t RESERVED4[1];  // 0x07C
    __IO SYSAHBCLKCTRL;     // 0x080
    uint32_t RESERVED5[5];  // 0x084
    __IO UARTCLKDIV;        // 0x098
    uint32_t RESERVED6[9];  // 0x09C
    __IO USBCLKSEL;         // 0x0C0
    uint32_t RESERVED7[1];  // 0x0C4
    __IO USBCLKDIV;         // 0x0C8
    uint32_t RESERVED8[91]; // 0x0CC
    __IO PDRUNCFG;          // 0x238
} SYSCON_Type;

// SYSAHBCLKCTRL: clock enables of the AHB blocks
#define SYSAHBCLKCTRL_GPIO (1u << 6)
#define SYSAHBCLKCTRL_CT16B0 (1u << 7)
#define SYSAHBCLKCTRL_CT16B1 (1u << 8)
#define SYSAHBCLKCTRL_UART (1u << 12)
#define SYSAHBCLKCTRL_ADC (1u << 13)
#define SYSAHBCLKCTRL_USB (1u << 14)
#define SYSAHBCLKCTRL_IOCON (1u << 16)
#define SYSAHBCLKCTRL_USBRAM (1u << 27)

// PDRUNCFG: a set bit powers the block down
#define PDRUNCFG_SYSOSC_PD (1u << 5)
#define PDRUNCFG_SYSPLL_PD (1u << 7)
#define PDRUNCFG_USBPLL_PD (1u << 8)
#define PDRUNCFG_USBPAD_PD (1u << 10)

// ---- pin configuration block -----------------------------------------------------------------
typedef struct {
    uint32_t RESERVED0[3];  // 0x000
    __IO PIO0_3;            // 0x00C  USB bus-power sense (function 1)
    uint32_t RESERVED1[2];  // 0x010
    __IO PIO0_6;            // 0x018  USB soft-connect output (function 1)
    uint32_t RESERVED2[11]; // 0x01C
    __IO PIO0_18;           // 0x048  UART receive (function 1)
    __IO PIO0_19;           // 0x04C  UART transmit (function 1)
} IOCON_Type;

#define IOCON_FUNC_MASK 0x7u

// ---- GPIO ports (port registers at GPIO_BASE + 0x2000) ---------------------------------------
typedef struct {
    __IO DIR[2]; // 0x2000 + 4 * port: bit n = 1, pin n is an output
    uint32_t RESERVED0[126];
    __O SET[2]; // 0x2200 + 4 * port: write 1 drives the pin high
    uint32_t RESERVED1[30];
    __O CLR[2]; // 0x2280 + 4 * port: write 1 drives the pin low
} GPIO_Type;

// ---- 16-bit counter/timers -------------------------------------------------------------------
typedef struct {
    __IO IR;  // 0x00 interrupt flags, write 1 to clear
    __IO TCR; // 0x04 timer control
    __IO TC;  // 0x08 timer counter
    __IO PR;  // 0x0C prescale register
    __IO PC;  // 0x10 prescale counter
    __IO MCR; // 0x14 match control
    __IO MR0; // 0x18
    __IO MR1; // 0x1C
    __IO MR2; // 0x20
    __IO MR3; // 0x24
} TMR16_Type;

#define TMR_IR_MR0 (1u << 0)
#define TMR_TCR_CEN (1u << 0)
#define TMR_MCR_MR0I (1u << 0)
#define TMR_MCR_MR0R (1u << 1)

// ---- UART ------------------------------------------------------------------------------------
typedef struct {
    union {
        __I RBR;  // 0x00 read, DLAB = 0
        __IO THR; // 0x00 write, DLAB = 0
        __IO DLL; // 0x00 DLAB = 1
    };
    union {
        __IO IER; // 0x04 DLAB = 0
        __IO DLM; // 0x04 DLAB = 1
    };
    union {
        __I IIR;  // 0x08 read
        __IO FCR; // 0x08 write
    };
    __IO LCR;              // 0x0C
    uint32_t RESERVED0[1]; // 0x10
    __I LSR;               // 0x14
    uint32_t RESERVED1[4]; // 0x18
    __IO FDR;              // 0x28
} UART_Type;

#define UART_LCR_DLAB (1u << 7)
#define UART_LSR_RDR (1u << 0)
#define UART_LSR_OE (1u << 1)
#define UART_LSR_PE (1u << 2)
#define UART_LSR_FE (1u << 3)
#define UART_LSR_BI (1u << 4)
#define UART_IIR_THRE (1u << 1) // transmit holding register empty
#define UART_IIR_RDA (1u << 2)  // received data available / receive line status
#define UART_IIR_CTI (1u << 3)  // character time-out
#define UART_IER_RBR (1u << 0)
#define UART_IER_THRE (1u << 1)

// ---- USB device controller -------------------------------------------------------------------
typedef struct {
    __IO DEVCMDSTAT;       // 0x00
    __IO INFO;             // 0x04
    __IO EPLISTSTART;      // 0x08
    __IO DATABUFSTART;     // 0x0C
    __IO LPM;              // 0x10
    __IO EPSKIP;           // 0x14
    __IO EPINUSE;          // 0x18
    __IO EPBUFCFG;         // 0x1C
    __IO INTSTAT;          // 0x20
    __IO INTEN;            // 0x24
    __IO INTSETSTAT;       // 0x28
    __IO INTROUTING;       // 0x2C
    uint32_t RESERVED0[1]; // 0x30
    __IO EPTOGGLE;         // 0x34
} USB_Type;

// DEVCMDSTAT
#define USB_DEV_ADDR_MASK 0x7Fu
#define USB_EN (1u << 7)
#define USB_SETUP_RCVD (1u << 8)
#define USB_IntOnNAK_AO (1u << 12)
#define USB_IntOnNAK_AI (1u << 13)
#define USB_IntOnNAK_CO (1u << 14)
#define USB_IntOnNAK_CI (1u << 15)
#define USB_DCON (1u << 16)
#define USB_DSUS (1u << 17)
#define USB_DCON_C (1u << 24)
#define USB_DSUS_C (1u << 25)
#define USB_DRESET_C (1u << 26)

// INTSTAT / INTEN
#define EP0_INT (1u << 0)
#define EP1_INT (1u << 1)
#define EP2_INT (1u << 2)
#define EP3_INT (1u << 3)
#define EP4_INT (1u << 4)
#define EP5_INT (1u << 5)
#define EP6_INT (1u << 6)
#define EP7_INT (1u << 7)
#define EP8_INT (1u << 8)
#define EP9_INT (1u << 9)
#define FRAME_INT (1u << 30)
#define DEV_STAT_INT (1u << 31)

// ---- pin-interrupt block ---------------------------------------------------------------------
typedef struct {
    __IO ISEL;             // 0x00 bit n = 1: channel n is level-sensitive
    uint32_t RESERVED0[6]; // 0x04
    __IO RISE;             // 0x1C rising edge detected, write 1 to clear
    __IO FALL;             // 0x20 falling edge detected, write 1 to clear
    __IO IST;              // 0x24 interrupt request, write 1 to clear
} PINT_Type;

// ---- group interrupts ------------------------------------------------------------------------
typedef struct {
    __IO CTRL; // 0x00 bit 0: interrupt pending (write 1 to clear); bit 4: level
} GINT_Type;

#define GINT_CTRL_INT (1u << 0)
#define GINT_CTRL_TRIG (1u << 4)

// ---- peripheral pointers ---------------------------------------------------------------------
#define SYSCON KORVANA_PERIPH(SYSCON_Type, SYSCON_BASE)
#define IOCON KORVANA_PERIPH(IOCON_Type, IOCON_BASE)
#define GPIO KORVANA_PERIPH(GPIO_Type, GPIO_PORT_BASE)
#define TMR16B0 KORVANA_PERIPH(TMR16_Type, TMR16B0_BASE)
#define TMR16B1 KORVANA_PERIPH(TMR16_Type, TMR16B1_BASE)
#define UART KORVANA_PERIPH(UART_Type, UART_BASE)
#define USB KORVANA_PERIPH(USB_Type, USB_BASE)
#define PINT KORVANA_PERIPH(PINT_Type, PINT_BASE)
#define GINT0 KORVANA_PERIPH(GINT_Type, GINT0_BASE)
#define GINT1 KORVANA_PERIPH(GINT_Type, GINT1_BASE)

// ---- layout checks ---------------------------------------------------------------------------
#ifdef __cplusplus
#include <stddef.h>
#define KORVANA_OFFSET(type, member, off)                                                          \
    KORVANA_STATIC_ASSERT(offsetof(type, member) == (off), #type "." #member " offset")
KORVANA_OFFSET(SYSCON_Type, SYSPLLCTRL, 0x008);
KORVANA_OFFSET(SYSCON_Type, SYSPLLSTAT, 0x00C);
KORVANA_OFFSET(SYSCON_Type, USBPLLCTRL, 0x010);
KORVANA_OFFSET(SYSCON_Type, USBPLLSTAT, 0x014);
KORVANA_OFFSET(SYSCON_Type, SYSOSCCTRL, 0x020);
KORVANA_OFFSET(SYSCON_Type, WDTOSCCTRL, 0x024);
KORVANA_OFFSET(SYSCON_Type, SYSPLLCLKSEL, 0x040);
KORVANA_OFFSET(SYSCON_Type, SYSPLLCLKUEN, 0x044);
KORVANA_OFFSET(SYSCON_Type, USBPLLCLKSEL, 0x048);
KORVANA_OFFSET(SYSCON_Type, USBPLLCLKUEN, 0x04C);
KORVANA_OFFSET(SYSCON_Type, MAINCLKSEL, 0x070);
KORVANA_OFFSET(SYSCON_Type, MAINCLKUEN, 0x074);
KORVANA_OFFSET(SYSCON_Type, SYSAHBCLKDIV, 0x078);
KORVANA_OFFSET(SYSCON_Type, SYSAHBCLKCTRL, 0x080);
KORVANA_OFFSET(SYSCON_Type, UARTCLKDIV, 0x098);
KORVANA_OFFSET(SYSCON_Type, USBCLKSEL, 0x0C0);
KORVANA_OFFSET(SYSCON_Type, USBCLKDIV, 0x0C8);
KORVANA_OFFSET(SYSCON_Type, PDRUNCFG, 0x238);
KORVANA_OFFSET(IOCON_Type, PIO0_3, 0x0C);
KORVANA_OFFSET(IOCON_Type, PIO0_6, 0x18);
KORVANA_OFFSET(IOCON_Type, PIO0_18, 0x48);
KORVANA_OFFSET(IOCON_Type, PIO0_19, 0x4C);
KORVANA_OFFSET(GPIO_Type, DIR, 0x000);
KORVANA_OFFSET(GPIO_Type, SET, 0x200);
KORVANA_OFFSET(GPIO_Type, CLR, 0x280);
KORVANA_OFFSET(TMR16_Type, IR, 0x00);
KORVANA_OFFSET(TMR16_Type, TCR, 0x04);
KORVANA_OFFSET(TMR16_Type, PR, 0x0C);
KORVANA_OFFSET(TMR16_Type, MCR, 0x14);
KORVANA_OFFSET(TMR16_Type, MR0, 0x18);
KORVANA_OFFSET(UART_Type, RBR, 0x00);
KORVANA_OFFSET(UART_Type, DLL, 0x00);
KORVANA_OFFSET(UART_Type, IER, 0x04);
KORVANA_OFFSET(UART_Type, DLM, 0x04);
KORVANA_OFFSET(UART_Type, IIR, 0x08);
KORVANA_OFFSET(UART_Type, FCR, 0x08);
KORVANA_OFFSET(UART_Type, LCR, 0x0C);
KORVANA_OFFSET(UART_Type, LSR, 0x14);
KORVANA_OFFSET(UART_Type, FDR, 0x28);
KORVANA_OFFSET(USB_Type, DEVCMDSTAT, 0x00);
KORVANA_OFFSET(USB_Type, INFO, 0x04);
KORVANA_OFFSET(USB_Type, EPLISTSTART, 0x08);
KORVANA_OFFSET(USB_Type, DATABUFSTART, 0x0C);
KORVANA_OFFSET(USB_Type, LPM, 0x10);
KORVANA_OFFSET(USB_Type, EPSKIP, 0x14);
KORVANA_OFFSET(USB_Type, EPINUSE, 0x18);
KORVANA_OFFSET(USB_Type, EPBUFCFG, 0x1C);
KORVANA_OFFSET(USB_Type, INTSTAT, 0x20);
KORVANA_OFFSET(USB_Type, INTEN, 0x24);
KORVANA_OFFSET(USB_Type, INTSETSTAT, 0x28);
KORVANA_OFFSET(USB_Type, INTROUTING, 0x2C);
KORVANA_OFFSET(USB_Type, EPTOGGLE, 0x34);
KORVANA_OFFSET(PINT_Type, ISEL, 0x00);
KORVANA_OFFSET(PINT_Type, RISE, 0x1C);
KORVANA_OFFSET(PINT_Type, FALL, 0x20);
KORVANA_OFFSET(PINT_Type, IST, 0x24);
KORVANA_OFFSET(GINT_Type, CTRL, 0x00);
#undef KORVANA_OFFSET
#endif
