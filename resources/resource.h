// Resource ids shared by the resource script and the driver.
#define IDI_HOLBRIX 102
#define IDD_SETTING_SIZE_ONLY 101
#define IDD_SETTING_FULL 102
#define IDC_BUFFER_SLIDER 1001
#define IDC_BUFFER_SIZE 1002
#define IDC_API_LIST 1005
#define IDC_WASAPI_MODE_LIST 1006
#define IDC_KS_PACKETS_LIST 1007
#define IDC_LATENCY_TEXT 1008
