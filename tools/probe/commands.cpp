#include "commands.h"

#include <cstdio>
#include <vector>

#include "asio/asio.h"
#include "asio_registry.h"
#include "driver_session.h"
#include "probe_exit.h"
#include "probe_text.h"

namespace probe {

namespace {

constexpr long kMaxClockSources = 32;
// The rates a host asks about; the answer shows which the driver accepts.
constexpr double kAskedRates[] = {8000, 11025, 16000, 22050, 32000, 44100,
                                  48000, 88200, 96000, 176400, 192000};

void PrintChannels(IASIO* driver, bool isInput, long count)
{
    for (long i = 0; i < count; ++i) {
        ASIOChannelInfo info = {};
        info.channel = i;
        info.isInput = isInput ? ASIOTrue : ASIOFalse;
        const ASIOError result = driver->getChannelInfo(&info);
        info.name[sizeof info.name - 1] = '\0';
        if (result != ASE_OK) {
            Print("  %s %ld: getChannelInfo %s\n", isInput ? "in " : "out", i,
                  AsioErrorText(result).c_str());
            continue;
        }
        Print("  %s %ld: \"%s\"  %s  group %ld\n", isInput ? "in " : "out", i, info.name,
              SampleTypeText(info.type).c_str(), info.channelGroup);
    }
}

void PrintDriverIdentity(IASIO* driver)
{
    char name[256] = {};
    driver->getDriverName(name);
    name[sizeof name - 1] = '\0';
    Print("driver name:    %s\n", name);
    const long version = driver->getDriverVersion();
    Print("driver version: %ld (0x%08lX)\n", version, static_cast<unsigned long>(version));
}

}  // namespace

int RunList()
{
    const int bits = static_cast<int>(sizeof(void*) * 8);
    const std::vector<AsioDriverEntry> drivers = ListAsioDrivers();
    Print("ASIO drivers for %d-bit hosts (HKLM\\SOFTWARE\\ASIO, %d-bit registry view): %u\n", bits,
          bits, static_cast<unsigned>(drivers.size()));
    for (const AsioDriverEntry& entry : drivers) {
        const DllCheck check = CheckDll(entry.dllPath);
        std::string state;
        if (entry.dllPath.empty())
            state = "no DLL registered for the CLSID";
        else if (!check.exists)
            state = "missing";
        else if (!check.loads)
            state = "present, does not load (error " + std::to_string(check.loadError) + ": " +
                    Win32Text(check.loadError) + ")";
        else if (!check.exportsClassObject)
            state = "present, loads, exports no DllGetClassObject";
        else
            state = "present, loads";
        Print("%s\n", Utf8(entry.name).c_str());
        Print("  CLSID:        %s\n", Utf8(entry.clsidText).c_str());
        Print("  description:  %s\n", Utf8(entry.description).c_str());
        Print("  DLL:          %s\n", Utf8(entry.dllPath).c_str());
        Print("  DLL state:    %s\n", state.c_str());
    }
    if (drivers.empty())
        return Fail(kExitNoDriver,
                    "no ASIO driver is registered for " + std::to_string(bits) + "-bit hosts",
                    "run HolbrixASIO-setup.exe");
    return kExitOk;
}

int RunInfo(const std::wstring& name)
{
    DriverSession session;
    if (const int failed = OpenDriver(session, name))
        return failed;
    IASIO* driver = session.Driver();
    const bool ready = session.Init();
    Print("init:           %s\n", ready ? "ASIOTrue" : "ASIOFalse");
    PrintDriverIdentity(driver);
    if (!ready)
        return ReportInitFailure(session, name);

    long inputs = 0, outputs = 0;
    const ASIOError channels = driver->getChannels(&inputs, &outputs);
    if (channels != ASE_OK)
        Print("channels:       getChannels %s\n", AsioErrorText(channels).c_str());
    else
        Print("channels:       %ld in, %ld out\n", inputs, outputs);
    PrintChannels(driver, true, inputs);
    PrintChannels(driver, false, outputs);

    long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    const ASIOError sizes = driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
    if (sizes == ASE_OK)
        Print("buffer sizes:   %ld..%ld frames, preferred %ld, granularity %ld\n", minSize,
              maxSize, preferred, granularity);
    else
        Print("buffer sizes:   getBufferSize %s\n", AsioErrorText(sizes).c_str());

    ASIOSampleRate rate = 0;
    const ASIOError current = driver->getSampleRate(&rate);
    if (current == ASE_OK)
        Print("sample rate:    %.0f Hz\n", rate);
    else
        Print("sample rate:    getSampleRate %s\n", AsioErrorText(current).c_str());
    std::string accepted, refused;
    for (double asked : kAskedRates) {
        std::string& list = driver->canSampleRate(asked) == ASE_OK ? accepted : refused;
        list += (list.empty() ? "" : " ") + std::to_string(static_cast<long>(asked));
    }
    Print("rates, yes:     %s\n", accepted.empty() ? "none" : accepted.c_str());
    Print("rates, no:      %s\n", refused.empty() ? "none" : refused.c_str());

    long inLatency = 0, outLatency = 0;
    const ASIOError latencies = driver->getLatencies(&inLatency, &outLatency);
    if (latencies == ASE_OK)
        Print("latencies:      %ld in, %ld out (frames, before createBuffers)\n", inLatency,
              outLatency);
    else
        Print("latencies:      getLatencies %s\n", AsioErrorText(latencies).c_str());

    std::vector<ASIOClockSource> clocks(kMaxClockSources);
    long clockCount = kMaxClockSources;
    const ASIOError clockResult = driver->getClockSources(clocks.data(), &clockCount);
    if (clockResult != ASE_OK) {
        Print("clock sources:  none reported (getClockSources %s)\n",
              AsioErrorText(clockResult).c_str());
    } else {
        if (clockCount < 0 || clockCount > kMaxClockSources)
            clockCount = 0;
        Print("clock sources:  %ld\n", clockCount);
        for (long i = 0; i < clockCount; ++i) {
            ASIOClockSource& clock = clocks[static_cast<size_t>(i)];
            clock.name[sizeof clock.name - 1] = '\0';
            Print("  %ld: \"%s\"%s\n", clock.index, clock.name,
                  clock.isCurrentSource ? "  (current)" : "");
        }
    }
    return kExitOk;
}

int RunPanel(const std::wstring& name)
{
    DriverSession session;
    if (const int failed = OpenDriver(session, name))
        return failed;
    // The panel is where a user picks another API when this one finds no
    // device, so it opens whatever init answers.
    const bool ready = session.Init();
    Print("init:           %s\n", ready ? "ASIOTrue" : "ASIOFalse");
    Print("control panel:  open (the probe waits until it closes)\n");
    std::fflush(stdout);
    const ASIOError result = session.Driver()->controlPanel();
    Print("controlPanel:   %s\n", AsioErrorText(result).c_str());
    if (result != ASE_OK)
        return Fail(kExitPanelFailed, "the driver's control panel did not open",
                    "look at " + LogHint(name));
    return kExitOk;
}

}  // namespace probe
