#include "driver_session.h"

#include <cstring>

#include "probe_exit.h"
#include "probe_text.h"

namespace probe {

namespace {

// getErrorMessage and getDriverName write at most 124 and 32 characters;
// a larger buffer, zero-filled, keeps a driver that overruns a little from
// corrupting the probe, and the last byte always ends the text.
constexpr size_t kDriverTextBytes = 256;

}  // namespace

DriverSession::DriverSession() : m_apartment(CoInitialize(nullptr)) {}

DriverSession::~DriverSession()
{
    if (m_driver != nullptr)
        m_driver->Release();
    m_driver = nullptr;
    if (SUCCEEDED(m_apartment))
        CoUninitialize();
}

HRESULT DriverSession::Create(const AsioDriverEntry& entry)
{
    if (FAILED(m_apartment))
        return m_apartment;
    CLSID clsid;
    if (FAILED(CLSIDFromString(entry.clsidText.c_str(), &clsid)))
        return REGDB_E_CLASSNOTREG;
    // The class id doubles as the interface id of IASIO.
    void* object = nullptr;
    const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, &object);
    if (SUCCEEDED(hr) && object == nullptr)
        return E_POINTER;
    if (SUCCEEDED(hr))
        m_driver = static_cast<IASIO*>(object);
    return hr;
}

bool DriverSession::Init()
{
    // A host gives its main window; a console program has the desktop's.
    return m_driver != nullptr && m_driver->init(GetDesktopWindow()) != ASIOFalse;
}

std::string DriverSession::ErrorMessage() const
{
    char text[kDriverTextBytes] = {};
    if (m_driver != nullptr)
        m_driver->getErrorMessage(text);
    text[kDriverTextBytes - 1] = '\0';
    return text;
}

std::string LogHint(const std::wstring& name)
{
    const AsioDriverEntry* entry = FindDriver(ListAsioDrivers(), name);
    const std::wstring log = entry != nullptr ? DriverLogPath(entry->dllPath) : std::wstring();
    return log.empty() ? std::string("the driver's log") : Utf8(log);
}

int OpenDriver(DriverSession& session, const std::wstring& name)
{
    const int bits = static_cast<int>(sizeof(void*) * 8);
    const std::vector<AsioDriverEntry> drivers = ListAsioDrivers();
    const AsioDriverEntry* entry = FindDriver(drivers, name);
    if (entry == nullptr)
        return Fail(kExitNoDriver,
                    "no ASIO driver named '" + Utf8(name) + "' is registered for " +
                        std::to_string(bits) + "-bit hosts",
                    "run HolbrixASIO-setup.exe, or 'HolbrixProbe list' for the names registered");
    Print("driver:         %s\n", Utf8(entry->name).c_str());
    Print("CLSID:          %s\n", Utf8(entry->clsidText).c_str());
    Print("DLL:            %s\n", Utf8(entry->dllPath).c_str());
    const HRESULT hr = session.Create(*entry);
    if (SUCCEEDED(hr))
        return kExitOk;
    // Only now load the DLL on its own, to say why COM could not.
    const DllCheck check = CheckDll(entry->dllPath);
    if (!check.exists)
        return Fail(kExitCreateFailed,
                    entry->dllPath.empty() ? "the driver's CLSID names no DLL"
                                           : "the driver's DLL is missing",
                    "reinstall the driver with HolbrixASIO-setup.exe");
    if (!check.loads)
        return Fail(kExitCreateFailed,
                    "the driver's DLL does not load (error " + std::to_string(check.loadError) +
                        ": " + Win32Text(check.loadError) + ")",
                    "reinstall the driver; a " + std::to_string(bits) +
                        "-bit host needs the driver's " + std::to_string(bits) + "-bit DLL");
    return Fail(kExitCreateFailed, "the driver could not be created (" + HresultText(hr) + ")",
                "look at " + LogHint(name) + ", then reinstall the driver with HolbrixASIO-setup.exe");
}

int ReportInitFailure(const DriverSession& session, const std::wstring& name)
{
    const std::string message = session.ErrorMessage();
    Print("error message:  %s\n", message.c_str());
    const std::string log = LogHint(name);
    Print("log:            %s\n", log.c_str());
    return Fail(kExitInitFailed, "the driver did not start up (init: \"" + message + "\")",
                "connect the interface, close other programs that hold it, or choose another API "
                "in 'HolbrixProbe panel'; then look at " +
                    log);
}

}  // namespace probe
