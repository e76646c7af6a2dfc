// Numbers of the desktop program's resources and controls: read by the resource compiler and by
// the windows' code. Only #define lines, so that the resource compiler takes the file as it is.
#ifndef RELAYVANE_RESOURCE_H
#define RELAYVANE_RESOURCE_H

// Templates, icon, string.
#define IDD_ABOUTBOX            100
#define IDS_ABOUTBOX            101
#define IDD_RELAYVANE_DIALOG    102
#define IDR_MAINFRAME           128
#define IDD_RUNTIME_LOG         129
#define IDD_NET_CONFIG          130
#define IDD_DB_CONFIG           131

// Main window (template 102).
#define IDC_RUN                 1000
#define IDC_STOP                1001
#define IDC_DB_CONFIG           1002
#define IDC_NET_CONFIG          1003
#define IDC_TAB                 1004
#define IDC_CLEAR_LOGS          1005
#define IDC_ABOUT               1006
#define IDM_ABOUTBOX            0x0010

// Log window (template 129).
#define IDC_LOG_LIST            1005

// Network dialog (template 130); the cell editor is made at run time.
#define IDC_ADD                 1000
#define IDC_DELETE              1001
#define IDC_ROUTE_LIST          1005
#define IDC_CELL_EDIT           1006

// Database dialog (template 131).
#define IDC_DBTYPE              1006
#define IDC_DBNAME              1007
#define IDC_SCAN_INTERVAL       1010

// About box (template 100).
#define IDC_PICTURE             1008

#endif
