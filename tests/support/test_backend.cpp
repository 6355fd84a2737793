#include "test_backend.h"

#include <cstring>

#include "diagnostics/log.h"
#include "base/guids.h"
#include "settings/control_panel.h"

namespace {

CControlPanel g_testPanel;

bool IsKs(BackendForm form) { return form == BackendForm::KernelStreaming; }

}  // namespace

CTestDriver::CTestDriver(BackendForm form, IUnknown* outer) : CGrenlowDriver(outer), m_form(form)
{
    AddNotifyIcon();
}

CTestDriver::~CTestDriver() = default;

ASIOBool CTestDriver::init(void*) { return ready ? ASIOTrue : ASIOFalse; }

void CTestDriver::getDriverName(char* name) { std::strcpy(name, "ASIO Holbrix"); }

ASIOError CTestDriver::start()
{
    BeginStreaming();
    running = true;
    return ASE_OK;
}

ASIOError CTestDriver::stop()
{
    ++stopCalls;
    LogLine(IsKs(m_form) ? L"KS - Stop" : L"WASAPI - Stop");
    running = false;
    return ASE_OK;
}

ASIOError CTestDriver::getLatencies(long* inputLatency, long* outputLatency)
{
    *inputLatency = 441;
    *outputLatency = bufferSize;
    return ASE_OK;
}

ASIOError CTestDriver::getBufferSize(long* minSize, long* maxSize, long* preferredSize,
                                     long* granularity)
{
    *minSize = MinBufferSize();
    *maxSize = 1024;
    *preferredSize = 512;
    *granularity = 32;
    return ASE_OK;
}

ASIOError CTestDriver::controlPanel() { return g_testPanel.Show(static_cast<ISetting*>(this)); }

const wchar_t* CTestDriver::AudioPathText() const
{
    switch (m_form) {
    case BackendForm::KernelStreaming:
        return L"-KS";
    case BackendForm::WasapiShared:
        return L"-WASAPI(S)";
    default:
        return L"-WASAPI(E)";
    }
}

long CTestDriver::MinBufferSize() const { return IsKs(m_form) ? 128 : 192; }

const wchar_t* CTestDriver::CreateBuffersLogFormat() const
{
    return IsKs(m_form) ? L"KS - numChannels = %d, bufferSize = %d"
                        : L"WASAPI - numChannels = %d, bufferSize = %d";
}

int16_t* CTestDriver::AllocateBlock(size_t samples)
{
    if (allocations++ == failAllocationAt)
        return nullptr;
    return CGrenlowDriver::AllocateBlock(samples);
}

IASIO* CreateTestDriver(BackendForm form)
{
    CTestDriver* driver = new CTestDriver(form);
    IASIO* face = nullptr;
    driver->NonDelegatingQueryInterface(CLSID_HolbrixASIO, reinterpret_cast<void**>(&face));
    return face;
}
