#ifndef HOLBRIX_KMD_PROTOCOL_H
#define HOLBRIX_KMD_PROTOCOL_H
/* The private requests of the kernel-mode test device, shared by the driver,
 * the ksuser.dll stand-in and the tests. C: the driver is C. */
#include <stdint.h>

/* CTL_CODE(FILE_DEVICE_KS, function, METHOD_BUFFERED, FILE_ANY_ACCESS) */
#define HBX_KMD_CODE(function) ((0x2Fu << 16) | ((function) << 2))
/* Out: the filter's KSCATEGORY_AUDIO interface path, "\\?\..." (UTF-16, terminated). */
#define IOCTL_HBX_KMD_PATH HBX_KMD_CODE(0xB00u)
/* In: HbxKmdPinRequest then KSPIN_CONNECT + data format exactly as the client
 * passed them to KsCreatePin. Turns the handle it is sent on into the pin. */
#define IOCTL_HBX_KMD_CREATE_PIN HBX_KMD_CODE(0xB01u)
/* In: HbxKmdFault. */
#define IOCTL_HBX_KMD_FAULT HBX_KMD_CODE(0xB02u)
/* Out: HbxKmdCounters. */
#define IOCTL_HBX_KMD_COUNTERS HBX_KMD_CODE(0xB03u)

typedef struct HbxKmdPinRequest {
    uint32_t pointerBytes; /* 4: the client sends 32-bit layouts; 8: 64-bit ones */
    uint32_t connectBytes; /* what follows */
} HbxKmdPinRequest;

enum HbxKmdFaultKind {
    HBX_KMD_FAULT_CLEAR = 0,          /* every fault off, the device present again */
    HBX_KMD_FAULT_REFUSE_PROPERTY = 1,/* value: pin property id refused with `status` */
    HBX_KMD_FAULT_FAIL_STREAMS = 2,   /* value: the next so many stream requests fail with `status` */
    HBX_KMD_FAULT_DISABLE = 3         /* the device leaves: pending requests and later calls fail */
};

typedef struct HbxKmdFault {
    uint32_t kind;
    uint32_t value;
    uint32_t status;
} HbxKmdFault;

typedef struct HbxKmdCounters {
    uint64_t renderCompleted, captureCompleted;
    uint64_t renderFrames, captureFrames;
    uint64_t starvedFrames, lateRequests, lostFrames;
    uint64_t cancelled;
    uint32_t pinCreations, openPins, pendingRequests, reserved;
} HbxKmdCounters;

#endif
