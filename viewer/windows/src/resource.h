// Resource and control ids of Tonvista.
#pragma once

#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_TONVISTA_DIALOG 102
#define IDR_MAINFRAME 128
#define IDC_GRAPH_FRAME 1000
#define IDC_START_STOP 1001
#define IDC_COM_PORT 1002
// System-menu command of the About item.
#define IDM_ABOUTBOX 0x0010

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
