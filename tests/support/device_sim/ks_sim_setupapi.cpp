// The Kernel Streaming face's SetupAPI lists: the device information sets
// of present audio interfaces, their details and their aliases in the
// render and capture classes.
#include "device_sim/ks_sim_state.h"

namespace devsim {

using namespace kssim;

HDEVINFO WINAPI KsDeviceSim::State::GetClassDevs(const GUID* classGuid, PCWSTR, HWND, DWORD flags)
{
    std::lock_guard<SimLock> guard(g_sim->lock);
    if (g_sim->failClassDevs || classGuid == nullptr || (flags & DIGCF_DEVICEINTERFACE) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    InfoSet set;
    set.classGuid = *classGuid;
    for (const auto& device : g_sim->devices) {
        if ((flags & DIGCF_PRESENT) != 0 && !device->present)
            continue;
        const AliasSpec* alias = AliasOf(*device, *classGuid);
        if (alias != nullptr && alias->present)
            set.members.push_back(device.get());
    }
    HDEVINFO token = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_sim->infoSets[token] = set;
    return token;
}

const AliasSpec* KsDeviceSim::State::AliasOf(const Device& device, const GUID& classGuid)
{
    static const AliasSpec audio = {true, SPINT_ACTIVE};
    if (SameGuid(classGuid, KSCATEGORY_AUDIO))
        return &audio;
    if (SameGuid(classGuid, KSCATEGORY_RENDER))
        return &device.desc.render;
    if (SameGuid(classGuid, KSCATEGORY_CAPTURE))
        return &device.desc.capture;
    return nullptr;
}

InfoSet* KsDeviceSim::State::SetOf(HDEVINFO token)
{
    auto it = g_sim->infoSets.find(token);
    return it == g_sim->infoSets.end() ? nullptr : &it->second;
}

Device* KsDeviceSim::State::MemberOf(InfoSet* set, const SP_DEVICE_INTERFACE_DATA* data)
{
    if (set == nullptr || data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
        data->Reserved == 0 || data->Reserved > set->members.size())
        return nullptr;
    return set->members[data->Reserved - 1];
}

BOOL WINAPI KsDeviceSim::State::EnumInterfaces(HDEVINFO token, PSP_DEVINFO_DATA,
                                               const GUID* classGuid, DWORD index,
                                               PSP_DEVICE_INTERFACE_DATA data)
{
    std::lock_guard<SimLock> guard(g_sim->lock);
    InfoSet* set = SetOf(token);
    if (set == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
        classGuid == nullptr || !SameGuid(*classGuid, set->classGuid)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (index >= set->members.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    data->InterfaceClassGuid = set->classGuid;
    data->Flags = AliasOf(*set->members[index], set->classGuid)->flags;
    data->Reserved = index + 1;
    return TRUE;
}

BOOL WINAPI KsDeviceSim::State::InterfaceDetail(HDEVINFO token, PSP_DEVICE_INTERFACE_DATA data,
                                                PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                                DWORD detailSize, PDWORD requiredSize,
                                                PSP_DEVINFO_DATA info)
{
    std::lock_guard<SimLock> guard(g_sim->lock);
    Device* device = MemberOf(SetOf(token), data);
    if (device == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::wstring& path = device->desc.path;
    const DWORD required = static_cast<DWORD>(
        offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
        (path.size() + 1) * sizeof(wchar_t));
    if (requiredSize != nullptr)
        *requiredSize = required;
    if (detail != nullptr && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (info != nullptr && info->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (detail == nullptr || detailSize < required) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
    if (info != nullptr)
        info->DevInst = static_cast<DWORD>(data->Reserved);
    return TRUE;
}

BOOL WINAPI KsDeviceSim::State::InterfaceAlias(HDEVINFO token, PSP_DEVICE_INTERFACE_DATA data,
                                               const GUID* aliasClass,
                                               PSP_DEVICE_INTERFACE_DATA alias)
{
    std::lock_guard<SimLock> guard(g_sim->lock);
    Device* device = MemberOf(SetOf(token), data);
    if (device == nullptr || aliasClass == nullptr || alias == nullptr ||
        alias->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const AliasSpec* desc = AliasOf(*device, *aliasClass);
    if (desc == nullptr || !desc->present) {
        SetLastError(ERROR_NO_SUCH_DEVICE_INTERFACE);
        return FALSE;
    }
    alias->InterfaceClassGuid = *aliasClass;
    alias->Flags = desc->flags;
    alias->Reserved = data->Reserved;
    return TRUE;
}

BOOL WINAPI KsDeviceSim::State::DestroyInfoList(HDEVINFO token)
{
    std::lock_guard<SimLock> guard(g_sim->lock);
    if (g_sim->infoSets.erase(token) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    ::CloseHandle(token);
    return TRUE;
}

}  // namespace devsim
