// The Kernel Streaming face's handles: filters opened by path, the device
// calls on them (dispatched to properties and streams), cancel and close, and
// pin creation through KsCreatePin.
#include "device_sim/ks_sim_state.h"

namespace devsim {

using namespace kssim;

BOOL KsDeviceSim::State::Fail(DWORD error, DWORD* returned)
{
    if (returned != nullptr)
        *returned = 0;
    SetLastError(error);
    return FALSE;
}

HANDLE WINAPI KsDeviceSim::State::CreateFile(LPCWSTR path, DWORD, DWORD, LPSECURITY_ATTRIBUTES,
                                             DWORD, DWORD, HANDLE)
{
    std::lock_guard<SimLock> guard(g_sim->lock);
    Device* device = path != nullptr ? g_sim->Find(path) : nullptr;
    if (device == nullptr || !device->present) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (device->failOpen != 0) {
        SetLastError(device->failOpen);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE token = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_sim->handles[token] = Handle{Handle::Filter, device, nullptr};
    return token;
}

BOOL WINAPI KsDeviceSim::State::IoControl(HANDLE handle, DWORD code, LPVOID in, DWORD inSize,
                                          LPVOID out, DWORD outSize, LPDWORD returned,
                                          LPOVERLAPPED overlapped)
{
    DWORD holdUs = 0;
    const BOOL result = IoControlLocked(handle, code, in, inSize, out, outSize, returned, overlapped, &holdUs);
    if (holdUs != 0) {
        // Outside the lock: the device's clock goes on meanwhile. A spin, for
        // a sleep's grain is a millisecond or more.
        const DWORD error = GetLastError();
        LARGE_INTEGER now, frequency;
        QueryPerformanceFrequency(&frequency);
        QueryPerformanceCounter(&now);
        const LONGLONG until = now.QuadPart + frequency.QuadPart * holdUs / 1000000;
        while (QueryPerformanceCounter(&now) && now.QuadPart < until)
            YieldProcessor();
        SetLastError(error);
    }
    return result;
}

BOOL KsDeviceSim::State::IoControlLocked(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                                         DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped,
                                         DWORD* holdUs)
{
    std::lock_guard<SimLock> guard(g_sim->lock);
    auto it = g_sim->handles.find(handle);
    if (it == g_sim->handles.end())
        return g_sim->Fail(ERROR_INVALID_HANDLE, returned);
    if (!it->second.device->present || it->second.gone)
        return g_sim->Fail(ERROR_DEV_NOT_EXIST, returned);
    if (code == IOCTL_KS_READ_STREAM && it->second.kind == Handle::Pin && it->second.pin->mostQueued == 0 &&
        it->second.pin->state != KSSTATE_STOP)
        *holdUs = g_sim->holdAfterFirstCaptureUs;
    switch (code) {
    case IOCTL_KS_PROPERTY:
        return g_sim->Property(it->second, in, inSize, out, outSize, returned, overlapped);
    case IOCTL_KS_WRITE_STREAM:
        return g_sim->Stream(it->second, true, in, inSize, out, outSize, returned, overlapped);
    case IOCTL_KS_READ_STREAM:
        return g_sim->Stream(it->second, false, in, inSize, out, outSize, returned, overlapped);
    default:
        return g_sim->Fail(ERROR_INVALID_FUNCTION, returned);
    }
}

BOOL WINAPI KsDeviceSim::State::CancelIo(HANDLE handle)
{
    std::lock_guard<SimLock> guard(g_sim->lock);
    auto it = g_sim->handles.find(handle);
    if (it == g_sim->handles.end())
        return ::CancelIo(handle);
    if (it->second.kind == Handle::Pin)
        g_sim->CancelAll(*it->second.pin, kStatusCancelled, GetCurrentThreadId());
    return TRUE;
}

BOOL WINAPI KsDeviceSim::State::Close(HANDLE handle)
{
    std::lock_guard<SimLock> guard(g_sim->lock);
    auto it = g_sim->handles.find(handle);
    if (it == g_sim->handles.end())
        return ::CloseHandle(handle);
    if (it->second.kind == Handle::Pin) {
        PinInstance& pin = *it->second.pin;
        // Closing the last handle of a file object cancels its requests.
        g_sim->CancelAll(pin, kStatusCancelled);
        for (HeldState& held : g_sim->heldStates)
            if (held.pin == &pin)
                held.pin = nullptr;
        --it->second.device->pins[pin.pinId].instances.CurrentCount;
    }
    g_sim->handles.erase(it);
    return ::CloseHandle(handle);
}

KsCreatePinFn KsDeviceSim::State::FindKsCreatePin()
{
    std::lock_guard<SimLock> guard(g_sim->lock);
    return g_sim->ksUserPresent ? CreatePin : nullptr;
}

// Is the connection request one the pin would take? The device model decides.
DWORD KsDeviceSim::State::CheckConnect(const PinSpec& desc, const KSPIN_CONNECT& connect,
                                       const std::vector<BYTE>& request)
{
    const HbxPin pin = ViewOf(desc);
    return ErrorOf(HbxCheckConnect(
        &pin, AsIdentifiers(&connect.Interface), AsIdentifiers(&connect.Medium),
        connect.PinToHandle != nullptr, request.data() + sizeof(KSPIN_CONNECT),
        static_cast<uint32_t>(request.size() - sizeof(KSPIN_CONNECT))));
}

DWORD WINAPI KsDeviceSim::State::CreatePin(HANDLE filter, PKSPIN_CONNECT connect,
                                           ACCESS_MASK access, PHANDLE pinHandle)
{
    std::lock_guard<SimLock> guard(g_sim->lock);
    auto it = g_sim->handles.find(filter);
    if (it == g_sim->handles.end() || it->second.kind != Handle::Filter)
        return ERROR_INVALID_HANDLE;
    Device& device = *it->second.device;
    if (!device.present || it->second.gone)
        return ERROR_DEV_NOT_EXIST;
    if (connect == nullptr || pinHandle == nullptr || access == 0)
        return ERROR_INVALID_PARAMETER;
    // The request is as long as its data format says: copy exactly that.
    const BYTE* request = reinterpret_cast<const BYTE*>(connect);
    KSDATAFORMAT format;
    memcpy(&format, request + sizeof(KSPIN_CONNECT), sizeof(format));
    if (format.FormatSize < sizeof(KSDATAFORMAT) || format.FormatSize > 4096)
        return ERROR_INVALID_PARAMETER;
    g_sim->lastConnect.assign(request, request + sizeof(KSPIN_CONNECT) + format.FormatSize);
    ++g_sim->pinCreations;

    if (connect->PinId >= device.desc.filter.pins.size())
        return ERROR_INVALID_PARAMETER;
    auto failure = device.failCreate.find(connect->PinId);
    if (failure != device.failCreate.end())
        return failure->second;
    const PinSpec& desc = device.desc.filter.pins[connect->PinId];
    const DWORD check = CheckConnect(desc, *connect, g_sim->lastConnect);
    if (check != ERROR_SUCCESS)
        return check;
    KSPIN_CINSTANCES& instances = device.pins[connect->PinId].instances;
    if (instances.CurrentCount >= instances.PossibleCount)
        return ERROR_BUSY;  // the pin allows no further instance
    ++instances.CurrentCount;

    auto pin = std::make_unique<PinInstance>();
    pin->device = &device;
    pin->pinId = connect->PinId;
    pin->render = desc.dataFlow == KSPIN_DATAFLOW_IN;
    HANDLE token = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_sim->handles[token] = Handle{Handle::Pin, &device, std::move(pin)};
    *pinHandle = token;
    return ERROR_SUCCESS;
}

}  // namespace devsim
