/* The kernel-mode face of the simulated USB interface: a root device that
 * Wine's winedevice runs, so that the unchanged driver DLL reaches it through
 * SetupAPI, CreateFileW, overlapped DeviceIoControl and KsCreatePin (the test
 * stand-in ksuser.dll). The device model (filter, answers, connection check,
 * states, pacing, loopback) is device_core; this file is only the kernel's
 * plumbing. Never shipped.
 *
 * Wine rules this file keeps (measured): import nothing from ntdll (the
 * virtual-memory calls are looked up in ntdll's export table at start); no
 * IRP_MJ_CLEANUP comes, so CLOSE ends every request of its file object; a
 * pended request always carries a cancel routine, re-checked after it is set,
 * and the pacing thread completes a request only when it took the routine back. */
#include <ntifs.h>
#include <ntimage.h>
typedef float FLOAT; /* ks.h wants it and the kernel headers lack it */
#include <ks.h>

#include "device_core/device_core.h"
#include "kmd/kmd_protocol.h"

#define HBX_TAG 0x78626848u /* "Hbhx" in pool dumps */
#define HBX_TICK_100NS (-10000LL) /* 1 ms, relative */

typedef NTSTATUS(NTAPI* VirtualMemoryFn)(HANDLE process, PVOID address, PVOID buffer, SIZE_T size,
                                         SIZE_T* done);

typedef enum { FILE_FILTER = 0, FILE_PIN = 1 } FileKind;

typedef struct Pin {
    ULONG pinId;
    BOOLEAN render;
    ULONG pointerBytes;
    ULONG state;
    BOOLEAN starved;
    /* Frames of its stream since it left STOP: played from its requests; on
     * capture, every frame since the first one a request met, lost ones too
     * (the device's clock runs on without a request). */
    uint64_t position;
    BOOLEAN begun;         /* capture: a request has met a frame this run */
    BOOLEAN discontinuity; /* capture: frames were lost since the last request was stamped */
    HANDLE process; /* the client's, for its stream data */
    LIST_ENTRY queue;
} Pin;

typedef struct FileContext {
    FileKind kind;
    Pin pin;
} FileContext;

static struct {
    PDEVICE_OBJECT device, lower;
    UNICODE_STRING links[3];
    BOOLEAN started;
    KSPIN_LOCK lock;
    Pin* pins[2]; /* render, capture: one instance each */
    ULONG instances[4];
    HbxLoop loop;
    uint64_t frameNow;
    uint64_t origin;
    KEVENT quit;
    PVOID thread;
    VirtualMemoryFn readMemory, writeMemory;
    /* faults */
    BOOLEAN disabled;
    ULONG refusedProperty;
    NTSTATUS refusedStatus;
    ULONG failStreams;
    NTSTATUS failStatus;
    HbxKmdCounters counters;
} g;

/* --- ntdll's virtual-memory calls, without importing ntdll ---------------- */

static int SameAscii(const char* a, const char* b)
{
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

/* The process environment block, from the thread's (gs: 0x60). Read here
   rather than with the header's __readgsqword, whose constant-address access
   GCC takes for an out-of-bounds one. */
static const UCHAR* CurrentPeb(void)
{
    const UCHAR* peb;
    __asm__ __volatile__("movq %%gs:0x60, %0" : "=r"(peb));
    return peb;
}

/* The driver runs inside winedevice, a process whose loader list holds ntdll. */
static PVOID NtdllExport(const char* name)
{
    const UCHAR* peb = CurrentPeb();
    const UCHAR* ldr = *(const UCHAR* const*)(peb + 0x18);
    const LIST_ENTRY* head = (const LIST_ENTRY*)(ldr + 0x10); /* InLoadOrderModuleList */
    for (const LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
        const UCHAR* entry = (const UCHAR*)e;
        const UCHAR* base = *(const UCHAR* const*)(entry + 0x30);
        const UNICODE_STRING* baseName = (const UNICODE_STRING*)(entry + 0x58);
        static const WCHAR ntdll[] = L"ntdll.dll";
        if (baseName->Length != sizeof(ntdll) - sizeof(WCHAR))
            continue;
        int same = 1;
        for (USHORT i = 0; i < baseName->Length / 2; ++i) {
            WCHAR c = baseName->Buffer[i];
            if (c >= L'A' && c <= L'Z')
                c = (WCHAR)(c - L'A' + L'a');
            if (c != ntdll[i])
                same = 0;
        }
        if (!same)
            continue;
        const IMAGE_NT_HEADERS64* nt =
            (const IMAGE_NT_HEADERS64*)(base + ((const IMAGE_DOS_HEADER*)base)->e_lfanew);
        const IMAGE_DATA_DIRECTORY* dir = &nt->OptionalHeader.DataDirectory[0];
        const IMAGE_EXPORT_DIRECTORY* exports = (const IMAGE_EXPORT_DIRECTORY*)(base + dir->VirtualAddress);
        const ULONG* names = (const ULONG*)(base + exports->AddressOfNames);
        const USHORT* ordinals = (const USHORT*)(base + exports->AddressOfNameOrdinals);
        const ULONG* functions = (const ULONG*)(base + exports->AddressOfFunctions);
        for (ULONG i = 0; i < exports->NumberOfNames; ++i)
            if (SameAscii((const char*)(base + names[i]), name))
                return (PVOID)(base + functions[ordinals[i]]);
        return NULL;
    }
    return NULL;
}

/* --- requests ------------------------------------------------------------- */

static NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

static ULONG HeaderBytes(const Pin* pin)
{
    return pin->pointerBytes == 4 ? 48 : 56; /* KSSTREAM_HEADER of the client's bitness */
}

/* Stream header fields of both layouts: FrameExtent 32, DataUsed 36, Data 40. */
static ULONG HeaderU32(PIRP irp, ULONG offset)
{
    ULONG v;
    RtlCopyMemory(&v, (UCHAR*)irp->UserBuffer + offset, sizeof(v));
    return v;
}

static ULONG64 HeaderData(PIRP irp, const Pin* pin)
{
    ULONG64 v = 0;
    RtlCopyMemory(&v, (UCHAR*)irp->UserBuffer + 40, pin->pointerBytes);
    return v;
}

/* DriverContext: [0] frames done, [1] frames the request holds. */
#define DONE(irp) ((irp)->Tail.Overlay.DriverContext[0])
#define TOTAL(irp) ((irp)->Tail.Overlay.DriverContext[1])

static VOID NTAPI CancelRequest(PDEVICE_OBJECT device, PIRP irp)
{
    KIRQL irql;
    UNREFERENCED_PARAMETER(device);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KeAcquireSpinLock(&g.lock, &irql);
    /* Taken off its queue here; a queue that dropped it first left it self-linked. */
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
    ++g.counters.cancelled;
    KeReleaseSpinLock(&g.lock, irql);
    Finish(irp, STATUS_CANCELLED, 0);
}

/* Takes a queued request off for completion (lock held). FALSE: its cancel
 * routine runs and completes it; it is only unlinked. */
static BOOLEAN Claim(PIRP irp)
{
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
    return IoSetCancelRoutine(irp, NULL) != NULL;
}

/* Every request of a pin ends with `status`, newest first, as the system cancels. */
static void EndAll(Pin* pin, LIST_ENTRY* done)
{
    while (!IsListEmpty(&pin->queue)) {
        PIRP irp = CONTAINING_RECORD(pin->queue.Blink, IRP, Tail.Overlay.ListEntry);
        if (Claim(irp))
            InsertTailList(done, &irp->Tail.Overlay.ListEntry);
    }
}

static void CompleteList(LIST_ENTRY* done, NTSTATUS status)
{
    while (!IsListEmpty(done)) {
        PLIST_ENTRY e = RemoveHeadList(done);
        PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
        Finish(irp, status, 0);
    }
}

/* --- the clock ------------------------------------------------------------ */

/* Stream data crosses into the client with one memory call per request and
 * tick (each call is a round trip to the Wine server: one per frame cannot
 * keep up with 44.1 kHz). A tick moves at most this many frames per pass. */
#define HBX_BLOCK_FRAMES 4096u
static int16_t gBlock[HBX_BLOCK_FRAMES][HBX_CHANNELS];

/* Plays device frames [first, first + count) from the pin's requests in order. */
static void PlayFrames(Pin* pin, uint64_t first, ULONG count, LIST_ENTRY* done)
{
    while (count != 0) {
        if (IsListEmpty(&pin->queue)) {
            for (ULONG i = 0; i < count; ++i)
                HbxLoopSilence(&g.loop, first + i);
            g.counters.starvedFrames += count;
            pin->starved = TRUE;
            return;
        }
        PIRP irp = CONTAINING_RECORD(pin->queue.Flink, IRP, Tail.Overlay.ListEntry);
        const ULONG_PTR at = (ULONG_PTR)DONE(irp);
        ULONG take = (ULONG)((ULONG_PTR)TOTAL(irp) - at);
        if (take > count)
            take = count;
        SIZE_T got = 0;
        const ULONG64 data = HeaderData(irp, pin) + (ULONG64)at * HBX_FRAME_BYTES;
        if (!NT_SUCCESS(g.readMemory(pin->process, (PVOID)(ULONG_PTR)data, gBlock,
                                     (SIZE_T)take * HBX_FRAME_BYTES, &got)))
            got = 0;
        /* What could not be read plays as silence rather than stale samples. */
        if (got < (SIZE_T)take * HBX_FRAME_BYTES)
            RtlZeroMemory((UCHAR*)gBlock + got, (SIZE_T)take * HBX_FRAME_BYTES - got);
        for (ULONG i = 0; i < take; ++i)
            HbxLoopPlay(&g.loop, first + i, gBlock[i]);
        g.counters.renderFrames += take;
        pin->position += take;
        first += take;
        count -= take;
        DONE(irp) = (PVOID)(at + take);
        if (at + take == (ULONG_PTR)TOTAL(irp) && Claim(irp)) {
            irp->IoStatus.Information = HeaderBytes(pin);
            ++g.counters.renderCompleted;
            InsertTailList(done, &irp->Tail.Overlay.ListEntry);
        }
    }
}

/* A capture request's first frame: its stream time (100 ns units) and flags
 * go into the client's header (PresentationTime at 8, OptionsFlags after Data). */
static void StampCapture(PIRP irp, Pin* pin)
{
    const LONGLONG time = (LONGLONG)(pin->position * 10000000ull / HBX_SAMPLE_RATE);
    const ULONG scale[2] = {1, 1};
    UCHAR* header = (UCHAR*)irp->UserBuffer;
    const ULONG flagsAt = 40 + pin->pointerBytes;
    ULONG flags;
    RtlCopyMemory(&flags, header + flagsAt, sizeof(flags));
    flags |= KSSTREAM_HEADER_OPTIONSF_TIMEVALID;
    if (pin->discontinuity)
        flags |= KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY;
    pin->discontinuity = FALSE;
    RtlCopyMemory(header + 8, &time, sizeof(time));
    RtlCopyMemory(header + 16, scale, sizeof(scale));
    RtlCopyMemory(header + flagsAt, &flags, sizeof(flags));
}

/* Fills the pin's requests in order with device frames [first, first + count). */
static void CaptureFrames(Pin* pin, uint64_t first, ULONG count, LIST_ENTRY* done)
{
    while (count != 0) {
        if (IsListEmpty(&pin->queue)) {
            g.counters.lostFrames += count;
            if (pin->begun) {
                pin->position += count;
                pin->discontinuity = TRUE;
            }
            return;
        }
        pin->begun = TRUE;
        PIRP irp = CONTAINING_RECORD(pin->queue.Flink, IRP, Tail.Overlay.ListEntry);
        const ULONG_PTR at = (ULONG_PTR)DONE(irp);
        if (at == 0)
            StampCapture(irp, pin);
        ULONG take = (ULONG)((ULONG_PTR)TOTAL(irp) - at);
        if (take > count)
            take = count;
        for (ULONG i = 0; i < take; ++i)
            HbxLoopCapture(&g.loop, first + i, gBlock[i]);
        SIZE_T put = 0;
        const ULONG64 data = HeaderData(irp, pin) + (ULONG64)at * HBX_FRAME_BYTES;
        g.writeMemory(pin->process, (PVOID)(ULONG_PTR)data, gBlock, (SIZE_T)take * HBX_FRAME_BYTES, &put);
        g.counters.captureFrames += take;
        pin->position += take;
        first += take;
        count -= take;
        DONE(irp) = (PVOID)(at + take);
        if (at + take == (ULONG_PTR)TOTAL(irp)) {
            const ULONG used = (ULONG)(at + take) * HBX_FRAME_BYTES;
            RtlCopyMemory((UCHAR*)irp->UserBuffer + 36, &used, sizeof(used)); /* DataUsed */
            if (Claim(irp)) {
                irp->IoStatus.Information = HeaderBytes(pin);
                ++g.counters.captureCompleted;
                InsertTailList(done, &irp->Tail.Overlay.ListEntry);
            }
        }
    }
}

static uint64_t DueFrame(void)
{
    /* Interrupt time counts 100 ns units (and lives in ntoskrnl, not hal). */
    return HbxFramesDue(KeQueryInterruptTime() - g.origin, 10000000u);
}

static VOID NTAPI ClockThread(PVOID context)
{
    LARGE_INTEGER tick;
    UNREFERENCED_PARAMETER(context);
    tick.QuadPart = HBX_TICK_100NS;
    while (KeWaitForSingleObject(&g.quit, Executive, KernelMode, FALSE, &tick) == STATUS_TIMEOUT) {
        LIST_ENTRY done;
        KIRQL irql;
        InitializeListHead(&done);
        KeAcquireSpinLock(&g.lock, &irql);
        const uint64_t until = DueFrame();
        while (g.frameNow < until) {
            const ULONG count = until - g.frameNow > HBX_BLOCK_FRAMES ? HBX_BLOCK_FRAMES
                                                                       : (ULONG)(until - g.frameNow);
            /* Render first: a loopback reads what was played in the same frames. */
            if (!g.disabled && g.pins[0] != NULL && g.pins[0]->state == KSSTATE_RUN)
                PlayFrames(g.pins[0], g.frameNow, count, &done);
            if (!g.disabled && g.pins[1] != NULL && g.pins[1]->state == KSSTATE_RUN)
                CaptureFrames(g.pins[1], g.frameNow, count, &done);
            g.frameNow += count;
        }
        KeReleaseSpinLock(&g.lock, irql);
        while (!IsListEmpty(&done)) {
            PIRP irp = CONTAINING_RECORD(RemoveHeadList(&done), IRP, Tail.Overlay.ListEntry);
            Finish(irp, STATUS_SUCCESS, irp->IoStatus.Information);
        }
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

/* --- property requests ---------------------------------------------------- */

static NTSTATUS Answered(PIRP irp, NTSTATUS status, ULONG needed, ULONG outSize)
{
    uint32_t returned = 0;
    if (status == STATUS_SUCCESS)
        status = (NTSTATUS)HbxAnswerStatus(needed, outSize, &returned);
    return Finish(irp, status, returned);
}

static NTSTATUS PinStateRequest(PIRP irp, Pin* pin, const KSPROPERTY* property, ULONG outSize)
{
    if (property->Flags == KSPROPERTY_TYPE_GET) {
        if (outSize >= sizeof(ULONG))
            RtlCopyMemory(irp->UserBuffer, &pin->state, sizeof(ULONG));
        return Answered(irp, STATUS_SUCCESS, sizeof(ULONG), outSize);
    }
    if (property->Flags != KSPROPERTY_TYPE_SET)
        return Finish(irp, STATUS_INVALID_PARAMETER, 0);
    if (outSize < sizeof(ULONG))
        return Finish(irp, STATUS_BUFFER_TOO_SMALL, 0);
    ULONG state;
    RtlCopyMemory(&state, irp->UserBuffer, sizeof(state));
    if (!HbxStateValid(state))
        return Finish(irp, STATUS_INVALID_PARAMETER, 0);
    LIST_ENTRY done;
    KIRQL irql;
    InitializeListHead(&done);
    KeAcquireSpinLock(&g.lock, &irql);
    pin->state = state;
    /* A stopped pin ends what it holds; a paused one keeps it. */
    if (state == KSSTATE_STOP) {
        EndAll(pin, &done);
        pin->starved = FALSE;
        pin->position = 0;
        pin->begun = FALSE;
        pin->discontinuity = FALSE;
    }
    KeReleaseSpinLock(&g.lock, irql);
    CompleteList(&done, STATUS_CANCELLED);
    return Finish(irp, STATUS_SUCCESS, 0);
}

/* KSAUDIO_POSITION: PlayOffset, then WriteOffset (what the device holds beyond it). */
static NTSTATUS PositionRequest(PIRP irp, Pin* pin, const KSPROPERTY* property, ULONG outSize)
{
    if (property->Flags != KSPROPERTY_TYPE_GET)
        return Finish(irp, STATUS_INVALID_PARAMETER, 0);
    if (outSize < 2 * sizeof(uint64_t))
        return Answered(irp, STATUS_SUCCESS, 2 * sizeof(uint64_t), outSize);
    if (irp->UserBuffer == NULL)
        return Finish(irp, STATUS_INVALID_PARAMETER, 0);
    uint64_t position[2];
    KIRQL irql;
    KeAcquireSpinLock(&g.lock, &irql);
    position[0] = position[1] = pin->position;
    for (PLIST_ENTRY e = pin->queue.Flink; e != &pin->queue; e = e->Flink) {
        PIRP held = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
        position[1] += (ULONG_PTR)TOTAL(held) - (ULONG_PTR)DONE(held);
    }
    KeReleaseSpinLock(&g.lock, irql);
    position[0] *= HBX_FRAME_BYTES;
    position[1] *= HBX_FRAME_BYTES;
    RtlCopyMemory(irp->UserBuffer, position, sizeof(position));
    return Answered(irp, STATUS_SUCCESS, sizeof(position), outSize);
}

static NTSTATUS Property(PIRP irp, FileContext* file, PIO_STACK_LOCATION stack)
{
    const ULONG inSize = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outSize = stack->Parameters.DeviceIoControl.OutputBufferLength;
    const UCHAR* in = stack->Parameters.DeviceIoControl.Type3InputBuffer;
    if (in == NULL || inSize < sizeof(KSPROPERTY))
        return Finish(irp, STATUS_INVALID_PARAMETER, 0);
    KSPROPERTY property;
    RtlCopyMemory(&property, in, sizeof(property));
    const HbxGuid* set = (const HbxGuid*)&property.Set;
    if (file->kind == FILE_PIN) {
        if (HbxSameGuid(set, &kHbxPropsetAudio)) {
            if (property.Id != HBX_AUDIO_POSITION)
                return Finish(irp, STATUS_NOT_FOUND, 0);
            return PositionRequest(irp, &file->pin, &property, outSize);
        }
        if (!HbxSameGuid(set, &kHbxPropsetConnection))
            return Finish(irp, STATUS_PROPSET_NOT_FOUND, 0);
        if (property.Id != KSPROPERTY_CONNECTION_STATE)
            return Finish(irp, STATUS_NOT_FOUND, 0);
        return PinStateRequest(irp, &file->pin, &property, outSize);
    }
    if (property.Flags != KSPROPERTY_TYPE_GET)
        return Finish(irp, STATUS_INVALID_PARAMETER, 0);
    uint32_t needed = 0;
    void* out = outSize != 0 ? irp->UserBuffer : NULL;
    if (HbxSameGuid(set, &kHbxPropsetTopology)) {
        if (property.Id != KSPROPERTY_TOPOLOGY_NODES)
            return Finish(irp, STATUS_NOT_FOUND, 0);
        HbxNodesProperty(HbxHolbrixFilter(), out, outSize, &needed);
        return Answered(irp, STATUS_SUCCESS, needed, outSize);
    }
    if (!HbxSameGuid(set, &kHbxPropsetPin))
        return Finish(irp, STATUS_PROPSET_NOT_FOUND, 0);
    if (inSize < sizeof(KSP_PIN))
        return Finish(irp, STATUS_INVALID_PARAMETER, 0);
    KSP_PIN request;
    RtlCopyMemory(&request, in, sizeof(request));
    if (g.refusedStatus != 0 && g.refusedProperty == property.Id)
        return Finish(irp, g.refusedStatus, 0);
    const ULONG current = request.PinId < 4 ? g.instances[request.PinId] : 0;
    const NTSTATUS status = (NTSTATUS)HbxPinProperty(HbxHolbrixFilter(), request.PinId, property.Id,
                                                     current, out, outSize, &needed);
    return Answered(irp, status, needed, outSize);
}

/* --- streams -------------------------------------------------------------- */

static NTSTATUS Stream(PIRP irp, FileContext* file, PIO_STACK_LOCATION stack, BOOLEAN write)
{
    if (file->kind != FILE_PIN)
        return Finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    Pin* pin = &file->pin;
    if (pin->render != write)
        return Finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    const ULONG outSize = stack->Parameters.DeviceIoControl.OutputBufferLength;
    if (irp->UserBuffer == NULL || outSize != HeaderBytes(pin) || HeaderU32(irp, 0) != outSize)
        return Finish(irp, STATUS_INVALID_PARAMETER, 0);
    const ULONG extent = HeaderU32(irp, 32), used = HeaderU32(irp, 36);
    if (HeaderData(irp, pin) == 0 || extent == 0 || (write && (used > extent || used % HBX_FRAME_BYTES != 0)) ||
        (!write && extent < HBX_FRAME_BYTES))
        return Finish(irp, STATUS_INVALID_PARAMETER, 0);

    KIRQL irql;
    KeAcquireSpinLock(&g.lock, &irql);
    if (g.failStreams != 0) {
        --g.failStreams;
        const NTSTATUS status = g.failStatus;
        KeReleaseSpinLock(&g.lock, irql);
        return Finish(irp, status, 0);
    }
    if (pin->state == KSSTATE_STOP) {
        KeReleaseSpinLock(&g.lock, irql);
        return Finish(irp, STATUS_INVALID_DEVICE_STATE, 0);
    }
    DONE(irp) = 0;
    TOTAL(irp) = (PVOID)(ULONG_PTR)((write ? used : extent) / HBX_FRAME_BYTES);
    if (TOTAL(irp) == 0) {
        KeReleaseSpinLock(&g.lock, irql);
        return Finish(irp, STATUS_SUCCESS, outSize);
    }
    if (write && pin->starved) {
        ++g.counters.lateRequests;
        pin->starved = FALSE;
    }
    IoMarkIrpPending(irp);
    InsertTailList(&pin->queue, &irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(irp, CancelRequest);
    if (irp->Cancel && Claim(irp)) {
        KeReleaseSpinLock(&g.lock, irql);
        Finish(irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
    }
    KeReleaseSpinLock(&g.lock, irql);
    return STATUS_PENDING;
}

/* --- pins ----------------------------------------------------------------- */

static NTSTATUS CreatePin(PIRP irp, FileContext* file, PIO_STACK_LOCATION stack)
{
    const ULONG inSize = stack->Parameters.DeviceIoControl.InputBufferLength;
    const UCHAR* in = irp->AssociatedIrp.SystemBuffer;
    HbxKmdPinRequest request;
    if (file->kind != FILE_FILTER || in == NULL || inSize < sizeof(request))
        return Finish(irp, STATUS_INVALID_PARAMETER, 0);
    RtlCopyMemory(&request, in, sizeof(request));
    const ULONG connectBytes = request.pointerBytes == 4 ? 64 : 72; /* KSPIN_CONNECT */
    if ((request.pointerBytes != 4 && request.pointerBytes != 8) ||
        request.connectBytes > inSize - sizeof(request) || request.connectBytes < connectBytes)
        return Finish(irp, STATUS_INVALID_PARAMETER, 0);
    const UCHAR* connect = in + sizeof(request);
    ULONG pinId;
    ULONG64 pinTo = 0;
    RtlCopyMemory(&pinId, connect + 48, sizeof(pinId));
    RtlCopyMemory(&pinTo, connect + (request.pointerBytes == 4 ? 52 : 56), request.pointerBytes);
    const HbxFilter* filter = HbxHolbrixFilter();
    if (pinId >= filter->pinCount)
        return Finish(irp, STATUS_INVALID_PARAMETER, 0);
    const NTSTATUS check = (NTSTATUS)HbxCheckConnect(
        &filter->pins[pinId], (const HbxIdentifier*)connect, (const HbxIdentifier*)(connect + 24),
        pinTo != 0, connect + connectBytes, request.connectBytes - connectBytes);
    if (check != STATUS_SUCCESS)
        return Finish(irp, check, 0);
    if (pinId != HBX_RENDER_PIN && pinId != HBX_CAPTURE_PIN)
        return Finish(irp, STATUS_INVALID_PARAMETER, 0);
    HANDLE process = NULL;
    /* Under Wine a process object cannot be opened by pointer; by its id it can. */
    OBJECT_ATTRIBUTES attributes;
    CLIENT_ID client = {0};
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    client.UniqueProcess = PsGetProcessId(IoGetRequestorProcess(irp));
    NTSTATUS status = ZwOpenProcess(&process, PROCESS_ALL_ACCESS, &attributes, &client);
    if (!NT_SUCCESS(status))
        return Finish(irp, status, 0);
    KIRQL irql;
    KeAcquireSpinLock(&g.lock, &irql);
    const int slot = pinId == HBX_RENDER_PIN ? 0 : 1;
    if (g.instances[pinId] >= filter->pins[pinId].possibleInstances) {
        KeReleaseSpinLock(&g.lock, irql);
        ZwClose(process);
        return Finish(irp, STATUS_DEVICE_BUSY, 0);
    }
    ++g.instances[pinId];
    file->kind = FILE_PIN;
    file->pin.pinId = pinId;
    file->pin.render = pinId == HBX_RENDER_PIN;
    file->pin.pointerBytes = request.pointerBytes;
    file->pin.state = KSSTATE_STOP;
    file->pin.process = process;
    InitializeListHead(&file->pin.queue);
    g.pins[slot] = &file->pin;
    ++g.counters.pinCreations;
    KeReleaseSpinLock(&g.lock, irql);
    return Finish(irp, STATUS_SUCCESS, 0);
}

/* --- faults --------------------------------------------------------------- */

static void SetInterfaces(BOOLEAN enable)
{
    for (int i = 0; i < 3; ++i)
        IoSetDeviceInterfaceState(&g.links[i], enable);
}

static NTSTATUS Fault(PIRP irp, PIO_STACK_LOCATION stack)
{
    HbxKmdFault fault;
    if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(fault))
        return Finish(irp, STATUS_INVALID_PARAMETER, 0);
    RtlCopyMemory(&fault, irp->AssociatedIrp.SystemBuffer, sizeof(fault));
    LIST_ENTRY done;
    KIRQL irql;
    BOOLEAN wasDisabled;
    InitializeListHead(&done);
    KeAcquireSpinLock(&g.lock, &irql);
    wasDisabled = g.disabled;
    switch (fault.kind) {
    case HBX_KMD_FAULT_CLEAR:
        g.refusedStatus = 0;
        g.failStreams = 0;
        g.disabled = FALSE;
        break;
    case HBX_KMD_FAULT_REFUSE_PROPERTY:
        g.refusedProperty = fault.value;
        g.refusedStatus = (NTSTATUS)fault.status;
        break;
    case HBX_KMD_FAULT_FAIL_STREAMS:
        g.failStreams = fault.value;
        g.failStatus = (NTSTATUS)fault.status;
        break;
    case HBX_KMD_FAULT_DISABLE:
        g.disabled = TRUE;
        for (int i = 0; i < 2; ++i)
            if (g.pins[i] != NULL)
                EndAll(g.pins[i], &done);
        break;
    default:
        KeReleaseSpinLock(&g.lock, irql);
        return Finish(irp, STATUS_INVALID_PARAMETER, 0);
    }
    const BOOLEAN disabled = g.disabled;
    KeReleaseSpinLock(&g.lock, irql);
    CompleteList(&done, STATUS_DEVICE_DOES_NOT_EXIST);
    if (disabled != wasDisabled)
        SetInterfaces(!disabled);
    return Finish(irp, STATUS_SUCCESS, 0);
}

/* --- dispatch ------------------------------------------------------------- */

static NTSTATUS NTAPI DispatchControl(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    FileContext* file = stack->FileObject != NULL ? stack->FileObject->FsContext : NULL;
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    UNREFERENCED_PARAMETER(device);
    if (code == IOCTL_HBX_KMD_FAULT)
        return Fault(irp, stack);
    if (code == IOCTL_HBX_KMD_COUNTERS) {
        const ULONG outSize = stack->Parameters.DeviceIoControl.OutputBufferLength;
        if (outSize < sizeof(HbxKmdCounters))
            return Finish(irp, STATUS_BUFFER_TOO_SMALL, 0);
        KIRQL irql;
        KeAcquireSpinLock(&g.lock, &irql);
        HbxKmdCounters counters = g.counters;
        counters.openPins = (g.pins[0] != NULL) + (g.pins[1] != NULL);
        counters.pendingRequests = 0;
        for (int i = 0; i < 2; ++i)
            if (g.pins[i] != NULL)
                for (PLIST_ENTRY e = g.pins[i]->queue.Flink; e != &g.pins[i]->queue; e = e->Flink)
                    ++counters.pendingRequests;
        KeReleaseSpinLock(&g.lock, irql);
        RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &counters, sizeof(counters));
        return Finish(irp, STATUS_SUCCESS, sizeof(counters));
    }
    if (file == NULL)
        return Finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    if (g.disabled)
        return Finish(irp, STATUS_DEVICE_DOES_NOT_EXIST, 0);
    switch (code) {
    case IOCTL_KS_PROPERTY: return Property(irp, file, stack);
    case IOCTL_KS_WRITE_STREAM: return Stream(irp, file, stack, TRUE);
    case IOCTL_KS_READ_STREAM: return Stream(irp, file, stack, FALSE);
    case IOCTL_HBX_KMD_CREATE_PIN: return CreatePin(irp, file, stack);
    case IOCTL_HBX_KMD_PATH: {
        /* The link is "\??\root#..."; clients open "\\?\root#...". */
        const UNICODE_STRING* link = &g.links[0];
        const ULONG outSize = stack->Parameters.DeviceIoControl.OutputBufferLength;
        const ULONG bytes = link->Length + sizeof(WCHAR);
        if (outSize < bytes || link->Length < 4 * sizeof(WCHAR))
            return Finish(irp, STATUS_BUFFER_TOO_SMALL, 0);
        WCHAR* out = irp->AssociatedIrp.SystemBuffer;
        RtlCopyMemory(out, link->Buffer, link->Length);
        out[1] = L'\\';
        out[link->Length / sizeof(WCHAR)] = 0;
        return Finish(irp, STATUS_SUCCESS, bytes);
    }
    default:
        return Finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

static NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    UNREFERENCED_PARAMETER(device);
    if (g.disabled)
        return Finish(irp, STATUS_DEVICE_DOES_NOT_EXIST, 0);
    FileContext* file = ExAllocatePoolWithTag(NonPagedPool, sizeof(FileContext), HBX_TAG);
    if (file == NULL)
        return Finish(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    RtlZeroMemory(file, sizeof(*file));
    file->kind = FILE_FILTER;
    stack->FileObject->FsContext = file;
    return Finish(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    FileContext* file = stack->FileObject != NULL ? stack->FileObject->FsContext : NULL;
    UNREFERENCED_PARAMETER(device);
    if (file != NULL) {
        if (file->kind == FILE_PIN) {
            /* No CLEANUP comes under Wine: what the handle left pending ends here. */
            LIST_ENTRY done;
            KIRQL irql;
            InitializeListHead(&done);
            KeAcquireSpinLock(&g.lock, &irql);
            EndAll(&file->pin, &done);
            g.pins[file->pin.render ? 0 : 1] = NULL;
            --g.instances[file->pin.pinId];
            KeReleaseSpinLock(&g.lock, irql);
            CompleteList(&done, STATUS_CANCELLED);
            ZwClose(file->pin.process);
        }
        stack->FileObject->FsContext = NULL;
        ExFreePoolWithTag(file, HBX_TAG);
    }
    return Finish(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    UNREFERENCED_PARAMETER(device);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        SetInterfaces(TRUE);
        g.started = TRUE;
        return Finish(irp, STATUS_SUCCESS, 0);
    case IRP_MN_REMOVE_DEVICE: {
        SetInterfaces(FALSE);
        IoSkipCurrentIrpStackLocation(irp);
        const NTSTATUS status = IoCallDriver(g.lower, irp);
        IoDetachDevice(g.lower);
        IoDeleteDevice(g.device);
        return status;
    }
    default:
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(g.lower, irp);
    }
}

static NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    static const HbxGuid* const categories[3] = {&kHbxCategoryAudio, &kHbxCategoryRender,
                                                 &kHbxCategoryCapture};
    NTSTATUS status = IoCreateDevice(driver, 0, NULL, FILE_DEVICE_KS, 0, FALSE, &g.device);
    if (!NT_SUCCESS(status))
        return status;
    g.lower = IoAttachDeviceToDeviceStack(g.device, pdo);
    /* No reference string: with one, the interface cannot be enabled under Wine. */
    for (int i = 0; i < 3; ++i) {
        status = IoRegisterDeviceInterface(pdo, (const GUID*)categories[i], NULL, &g.links[i]);
        if (!NT_SUCCESS(status))
            return status;
    }
    g.device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

static VOID NTAPI Unload(PDRIVER_OBJECT driver)
{
    UNREFERENCED_PARAMETER(driver);
    KeSetEvent(&g.quit, IO_NO_INCREMENT, FALSE);
    if (g.thread != NULL) {
        KeWaitForSingleObject(g.thread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(g.thread);
    }
    if (g.loop.ring != NULL)
        ExFreePoolWithTag(g.loop.ring, HBX_TAG);
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry)
{
    UNREFERENCED_PARAMETER(registry);
    g.readMemory = (VirtualMemoryFn)NtdllExport("NtReadVirtualMemory");
    g.writeMemory = (VirtualMemoryFn)NtdllExport("NtWriteVirtualMemory");
    if (g.readMemory == NULL || g.writeMemory == NULL)
        return STATUS_PROCEDURE_NOT_FOUND;
    /* Everything the stream path touches is set up here, once. */
    g.loop.ring = ExAllocatePoolWithTag(NonPagedPool, HBX_LOOP_FRAMES * HBX_FRAME_BYTES, HBX_TAG);
    if (g.loop.ring == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(g.loop.ring, HBX_LOOP_FRAMES * HBX_FRAME_BYTES);
    g.loop.delay = 0;
    KeInitializeSpinLock(&g.lock);
    KeInitializeEvent(&g.quit, NotificationEvent, FALSE);
    g.origin = KeQueryInterruptTime();
    HANDLE thread;
    NTSTATUS status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, NULL, NULL, NULL, ClockThread, NULL);
    if (!NT_SUCCESS(status))
        return status;
    ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, NULL, KernelMode, &g.thread, NULL);
    ZwClose(thread);
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}
