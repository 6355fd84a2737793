#pragma once
// One driver object created as a host creates it: a single-threaded
// apartment on this thread, CoCreateInstance with the CLSID as the interface
// id, and init with a window handle. Released before the apartment ends.
#include <windows.h>

#include <string>

#include "asio/asio.h"
#include "asio_registry.h"

namespace probe {

class DriverSession {
public:
    DriverSession();
    ~DriverSession();
    DriverSession(const DriverSession&) = delete;
    DriverSession& operator=(const DriverSession&) = delete;

    HRESULT Create(const AsioDriverEntry& entry);
    IASIO* Driver() const { return m_driver; }
    // init with this session's window; false when the driver answers ASIOFalse.
    bool Init();
    std::string ErrorMessage() const;  // getErrorMessage, bounded

private:
    HRESULT m_apartment;
    IASIO* m_driver = nullptr;
};

// The steps every command that needs a driver takes first: find the entry
// (by name in this view), create the object. On failure the result is the
// exit code with its message printed; on success kExitOk.
int OpenDriver(DriverSession& session, const std::wstring& name);
// After init answered ASIOFalse: prints the driver's error message and the
// log to look at; returns kExitInitFailed.
int ReportInitFailure(const DriverSession& session, const std::wstring& name);

// The log file of the named driver, for the messages that point at it.
std::string LogHint(const std::wstring& name);

}  // namespace probe
