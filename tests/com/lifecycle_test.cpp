// The host-call paths under misuse, through the driver as the class factory
// makes it on the simulated device, for each back end: calls made inside the
// two bufferSwitch calls that start makes and inside the render thread's
// first ones, two starts at once, host threads that never joined COM, a
// bufferSwitch that does not return, and the answers to calls the protocol
// does not allow.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device_sim/ks_device_sim.h"
#include "device_sim/wasapi_device_sim.h"
#include "diagnostics/log.h"
#include "host/call_threads.h"
#include "host/factory_driver.h"
#include "host/private_driver_files.h"
#include "host/process_counts.h"
#include "host/test_host.h"
#include "ks/discovery.h"
#include "settings/setting.h"
#include "test_env.h"

namespace {

constexpr DWORD kWatchdogMs = 10000;

struct Backend {
    const char* name;
    int apiMode;
    int wasapiMode;
};
const Backend kBackends[] = {{"Kernel Streaming", 0, 0}, {"WASAPI shared", 1, 0},
                             {"WASAPI exclusive", 1, 1}};
const Backend kWasapiBackends[] = {{"WASAPI shared", 1, 0}, {"WASAPI exclusive", 1, 1}};

// The process's threads once the device is open (the simulated pins and
// endpoints keep threads of their own), with no driver object left.
size_t SettledThreads()
{
    {
        TestHost warm(CreateThroughFactory());
        if (warm.Driver() != nullptr)
            warm.Driver()->init(nullptr);
    }
    return hostcount::Threads();
}

class Lifecycle : public ::testing::Test {
protected:
    void TearDown() override
    {
        m_ks.reset();
        m_wasapi.reset();
    }
    // The simulated device of the back end, and the settings that choose it.
    void Use(const Backend& b)
    {
        ReleaseKsDevice();
        m_ks.reset();
        m_wasapi.reset();
        Write(L"APIMode", b.apiMode);
        Write(L"WASAPIMode", b.wasapiMode);
        if (b.apiMode == 0)
            m_ks = std::make_unique<devsim::KsDeviceSim>(devsim::TypicalSystem());
        else
            m_wasapi = std::make_unique<devsim::WasapiDeviceSim>(devsim::TypicalEndpoints());
    }
    void Write(const wchar_t* key, int value) { m_files.Write(key, value); }
    // Log texts containing `part`.
    size_t LogLinesWith(const std::wstring& part)
    {
        const std::wstring text = testenv::ReadUtf16(m_files.LogPath());
        size_t count = 0;
        for (const std::wstring& line : testenv::SplitLines(text))
            if (line.find(part) != std::wstring::npos)
                ++count;
        return count;
    }

    PrivateDriverFiles m_files;
    std::unique_ptr<devsim::KsDeviceSim> m_ks;
    std::unique_ptr<devsim::WasapiDeviceSim> m_wasapi;
};

// start, more than four bufferSwitch calls, stop: the object streams.
void StreamsAndStops(TestHost& host)
{
    ASSERT_EQ(ASE_OK, host.Driver()->start());
    EXPECT_TRUE(testenv::WaitUntil([&] { return host.SwitchCount() > 4; }, kWatchdogMs));
    EXPECT_EQ(ASE_OK, host.Driver()->stop());
}

// What a host may do inside a bufferSwitch to end streaming, and whether it
// leaves the host holding the object.
struct Ending {
    const char* what;
    std::function<void(TestHost&)> call;
    bool releases;
};
const Ending kEndings[] = {
    {"stop", [](TestHost& h) { h.Driver()->stop(); }, false},
    {"disposeBuffers", [](TestHost& h) { h.Driver()->disposeBuffers(); }, false},
    {"createBuffers", [](TestHost& h) { h.CreateBuffers({0, 1}, {0, 1}, 512); }, false},
    {"createBuffers with a channel that does not exist",
     [](TestHost& h) { h.CreateBuffers({0}, {4}, 512); }, false},
    {"Release",
     [](TestHost& h) {
         h.Driver()->Release();
         h.Forget();
     },
     true},
};

}  // namespace

TEST_F(Lifecycle, NoBufferSwitchAfterACallInsideStartsFirstOneEndedStreaming)
{
    for (const Backend& b : kBackends) {
        Use(b);
        for (const Ending& e : kEndings) {
            SCOPED_TRACE(std::string(b.name) + ", " + e.what);
            TestHost host(CreateThroughFactory());
            ASSERT_NE(nullptr, host.Driver());
            ASSERT_EQ(ASIOTrue, host.Driver()->init(nullptr));
            ASSERT_EQ(ASE_OK, host.CreateBuffers({0, 1, 2, 3}, {0, 1, 2, 3}, 256));
            std::atomic<size_t> returnedAt{0};
            std::atomic<bool> returned{false};
            size_t after = 0;
            host.onSwitch = [&](long, size_t n) {
                if (returned)
                    ++after;
                if (n == 0) {
                    e.call(host);
                    returnedAt = n;
                    returned = true;
                }
            };
            IASIO* driver = host.Driver();
            EXPECT_EQ(ASE_OK, driver->start());
            EXPECT_TRUE(returned);
            // Whatever the threads may still do has happened once stop (or
            // the release) has returned.
            if (!e.releases) {
                EXPECT_EQ(ASE_OK, driver->stop());
                host.onSwitch = nullptr;
            }
            EXPECT_EQ(0u, after) << "bufferSwitch calls after the call returned";
        }
    }
}

TEST_F(Lifecycle, NoBufferSwitchAfterACallInsideTheRenderThreadsFirstOnesEndedStreaming)
{
    for (const Backend& b : kBackends) {
        Use(b);
        const size_t threadsBefore = SettledThreads();
        for (long size : {256L, 512L}) {
            for (size_t which : {2u, 3u, 4u}) {  // the render thread's first, second, third
                for (const Ending& e : kEndings) {
                    SCOPED_TRACE(std::string(b.name) + ", " + e.what + " at size " +
                                 std::to_string(size) + " in switch " + std::to_string(which));
                    TestHost host(CreateThroughFactory());
                    ASSERT_NE(nullptr, host.Driver());
                    ASSERT_EQ(ASIOTrue, host.Driver()->init(nullptr));
                    ASSERT_EQ(ASE_OK, host.CreateBuffers({0, 1, 2, 3}, {0, 1, 2, 3}, size));
                    std::atomic<bool> returned{false};
                    std::atomic<size_t> after{0};
                    host.onSwitch = [&](long, size_t n) {
                        if (returned)
                            ++after;
                        else if (n == which) {
                            e.call(host);
                            returned = true;
                        }
                    };
                    IASIO* driver = host.Driver();
                    ASSERT_EQ(ASE_OK, driver->start());
                    ASSERT_TRUE(testenv::WaitUntil([&] { return returned.load(); }, kWatchdogMs));
                    if (!e.releases) {
                        // stop waits for the streaming threads: all they did is done.
                        EXPECT_EQ(ASE_OK, driver->stop());
                        EXPECT_EQ(0u, after.load()) << "bufferSwitch calls after the call returned";
                        host.onSwitch = nullptr;
                    } else {
                        // The thread that released ends on its own, and with
                        // it whatever it may still have called.
                        EXPECT_TRUE(testenv::WaitUntil(
                            [&] { return hostcount::Threads() <= threadsBefore; }, kWatchdogMs));
                        EXPECT_EQ(0u, after.load()) << "bufferSwitch calls after the release returned";
                    }
                }
            }
        }
    }
}

TEST_F(Lifecycle, TwoStartsAtOnceStreamOnceAndLeaveNoThreadAfterRelease)
{
    for (const Backend& b : kBackends) {
        Use(b);
        const size_t threadsBefore = SettledThreads();
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(std::string(b.name) + ", round " + std::to_string(round));
            TestHost host(CreateThroughFactory());
            ASSERT_NE(nullptr, host.Driver());
            ASSERT_EQ(ASIOTrue, host.Driver()->init(nullptr));
            ASSERT_EQ(ASE_OK, host.CreateBuffers({0, 1}, {0, 1}, 256));
            ASIOError first = ASE_NotPresent, second = ASE_NotPresent;
            ASSERT_TRUE(hostcall::AtOnce([&] { first = host.Driver()->start(); },
                                         [&] { second = host.Driver()->start(); }));
            EXPECT_EQ(ASE_OK, first);
            EXPECT_EQ(ASE_OK, second);
            const size_t seen = host.SwitchCount();
            EXPECT_TRUE(testenv::WaitUntil([&] { return host.SwitchCount() > seen + 4; }, kWatchdogMs))
                << "no streaming after the two starts";
            // The two start-up calls came once, on one thread.
            ASSERT_GE(host.SwitchCount(), 2u);
            EXPECT_EQ(host.Switch(0).threadId, host.Switch(1).threadId);
            EXPECT_NE(host.Switch(0).threadId, host.Switch(2).threadId);
        }
        EXPECT_TRUE(testenv::WaitUntil([&] { return hostcount::Threads() <= threadsBefore; }, kWatchdogMs))
            << hostcount::Threads() << " threads, " << threadsBefore << " before";
    }
}

TEST_F(Lifecycle, AStopInsideBufferSwitchBesideAHostThreadsStopEndsOnceAndLeavesNoThread)
{
    // Both stops close the same thread handles unless one waits for the other:
    // rounds in which the render thread's stop and the host's come together.
    for (const Backend& b : kBackends) {
        Use(b);
        const size_t threadsBefore = SettledThreads();
        for (int round = 0; round < 30; ++round) {
            SCOPED_TRACE(std::string(b.name) + ", round " + std::to_string(round));
            TestHost host(CreateThroughFactory());
            ASSERT_NE(nullptr, host.Driver());
            IASIO* driver = host.Driver();
            ASSERT_EQ(ASIOTrue, driver->init(nullptr));
            ASSERT_EQ(ASE_OK, host.CreateBuffers({0, 1}, {0, 1}, 256));
            std::atomic<bool> inside{false};
            std::atomic<int> stopsInside{0};
            host.onSwitch = [&](long, size_t n) {
                if (n >= 3 && !inside.exchange(true)) {
                    driver->stop();
                    ++stopsInside;
                }
            };
            ASSERT_EQ(ASE_OK, driver->start());
            ASSERT_TRUE(testenv::WaitUntil([&] { return host.SwitchCount() >= 3; }, kWatchdogMs));
            EXPECT_EQ(ASE_OK, driver->stop());
            const size_t atStop = host.SwitchCount();
            EXPECT_EQ(ASE_OK, driver->disposeBuffers());
            EXPECT_EQ(atStop, host.SwitchCount()) << "bufferSwitch after both stops returned";
            EXPECT_LE(stopsInside.load(), 1);
        }
        EXPECT_TRUE(testenv::WaitUntil([&] { return hostcount::Threads() <= threadsBefore; }, kWatchdogMs))
            << hostcount::Threads() << " threads, " << threadsBefore << " before";
    }
}

TEST_F(Lifecycle, HostThreadsThatNeverJoinedComInitAndRestart)
{
    using hostcall::Apartment;
    for (const Backend& b : kWasapiBackends) {
        SCOPED_TRACE(b.name);
        Use(b);
        TestHost host(CreateThroughFactory());
        ASSERT_NE(nullptr, host.Driver());
        IASIO* driver = host.Driver();
        ASIOBool inited = ASIOFalse;
        hostcall::OnThread(Apartment::None, [&] { inited = driver->init(nullptr); });
        EXPECT_EQ(ASIOTrue, inited);
        ASIOError created = ASE_NotPresent;
        hostcall::OnThread(Apartment::None,
                           [&] { created = host.CreateBuffers({0, 1}, {0, 1}, 256); });
        ASSERT_EQ(ASE_OK, created);
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE(run);
            ASIOError started = ASE_NotPresent;
            host.ClearSwitches();
            // A restart needs fresh clients: found on a thread without COM.
            hostcall::OnThread(Apartment::None, [&] { started = driver->start(); });
            EXPECT_EQ(ASE_OK, started);
            EXPECT_TRUE(testenv::WaitUntil([&] { return host.SwitchCount() > 4; }, kWatchdogMs));
            hostcall::OnThread(Apartment::None, [&] { driver->stop(); });
        }
    }
}

TEST_F(Lifecycle, AFailedInitKeepsTheEndpointsAnEarlierOneFound)
{
    for (const Backend& b : kWasapiBackends) {
        SCOPED_TRACE(b.name);
        Use(b);
        TestHost host(CreateThroughFactory());
        ASSERT_NE(nullptr, host.Driver());
        IASIO* driver = host.Driver();
        ASSERT_EQ(ASIOTrue, driver->init(nullptr));
        // Once with no COM on the calling thread, once with the system's
        // enumerator refusing.
        ASIOBool again = ASIOTrue;
        m_wasapi->FailEnumerator(E_FAIL);
        again = driver->init(nullptr);
        EXPECT_EQ(ASIOFalse, again);
        m_wasapi->FailEnumerator(S_OK);
        ASSERT_EQ(ASE_OK, host.CreateBuffers({0, 1}, {0, 1}, 256))
            << "the endpoints found first went with the failed init";
        ASSERT_NO_FATAL_FAILURE(StreamsAndStops(host));
        // A restart that cannot find fresh clients fails, and leaves the
        // object ready for one that can.
        m_wasapi->FailEnumerator(E_FAIL);
        EXPECT_EQ(ASE_NotPresent, driver->start());
        m_wasapi->FailEnumerator(S_OK);
        host.ClearSwitches();
        ASSERT_NO_FATAL_FAILURE(StreamsAndStops(host));
    }
}

TEST_F(Lifecycle, CreateBuffersRefusesNullCallbacksAndChangesNothing)
{
    for (const Backend& b : kBackends) {
        SCOPED_TRACE(b.name);
        Use(b);
        TestHost host(CreateThroughFactory());
        ASSERT_NE(nullptr, host.Driver());
        IASIO* driver = host.Driver();
        ASSERT_EQ(ASIOTrue, driver->init(nullptr));
        ASSERT_EQ(ASE_OK, host.CreateBuffers({0}, {0}, 256));
        ASIOBufferInfo infos[2] = {{ASIOTrue, 1, {nullptr, nullptr}},
                                   {ASIOFalse, 1, {nullptr, nullptr}}};
        EXPECT_EQ(ASE_InvalidParameter, driver->createBuffers(infos, 2, 256, nullptr));
        EXPECT_EQ(nullptr, infos[0].buffers[0]);
        // The buffers of the first createBuffers still stream to their host.
        ASSERT_NO_FATAL_FAILURE(StreamsAndStops(host));
    }
}

TEST_F(Lifecycle, StopAndReleaseReturnWhileABufferSwitchDoesNotAndKeepWhatItUses)
{
    for (const Backend& b : kBackends) {
        SCOPED_TRACE(b.name);
        Use(b);
        const size_t threadsBefore = SettledThreads();
        for (bool release : {false, true}) {
            SCOPED_TRACE(release ? "Release" : "stop and disposeBuffers");
            TestHost host(CreateThroughFactory());
            ASSERT_NE(nullptr, host.Driver());
            IASIO* driver = host.Driver();
            ASSERT_EQ(ASIOTrue, driver->init(nullptr));
            ASSERT_EQ(ASE_OK, host.CreateBuffers({0}, {0}, 256));
            HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            std::atomic<bool> stuck{false}, wrote{false};
            std::atomic<size_t> afterReturn{0};
            std::atomic<bool> returned{false};
            host.onSwitch = [&](long index, size_t n) {
                if (returned && !stuck)
                    ++afterReturn;
                if (n == 3) {
                    stuck = true;
                    WaitForSingleObject(go, INFINITE);
                    // The buffers the host was handed are still there.
                    host.SetSample(1, index, 0, 1234);
                    wrote = host.Sample(1, index, 0) == 1234;
                    stuck = false;
                }
            };
            ASSERT_EQ(ASE_OK, driver->start());
            ASSERT_TRUE(testenv::WaitUntil([&] { return stuck.load(); }, kWatchdogMs));
            if (release) {
                driver->Release();
                host.Forget();
            } else {
                EXPECT_EQ(ASE_OK, driver->stop());
                EXPECT_EQ(ASE_OK, driver->disposeBuffers());
            }
            returned = true;
            EXPECT_TRUE(stuck) << "the call waited for the bufferSwitch";
            EXPECT_LE(1u, LogLinesWith(L"a streaming thread did not end within 5000 ms"));
            SetEvent(go);
            ASSERT_TRUE(testenv::WaitUntil([&] { return !stuck.load(); }, kWatchdogMs));
            EXPECT_TRUE(testenv::WaitUntil([&] { return hostcount::Threads() <= threadsBefore; },
                                           kWatchdogMs))
                << "the streaming threads did not end once the bufferSwitch returned";
            EXPECT_TRUE(wrote);
            EXPECT_EQ(0u, afterReturn.load());
            if (!release) {
                // The next host call finds the thread gone and frees what it kept.
                EXPECT_EQ(ASE_OK, driver->disposeBuffers());
                EXPECT_EQ(ASE_OK, host.CreateBuffers({0}, {0}, 256));
            }
            CloseHandle(go);
            // Each case counts its own line.
            m_files.StartLogAfresh();
        }
    }
}

TEST_F(Lifecycle, StartWithoutBuffersStreamsWithoutCallingTheHost)
{
    // Start before createBuffers, after disposeBuffers and after a refused
    // createBuffers: the streams run, and no host is called.
    for (const Backend& b : kBackends) {
        Use(b);
        const struct {
            const char* what;
            std::function<void(TestHost&)> before;
        } cases[] = {
            {"before createBuffers", [](TestHost&) {}},
            {"after disposeBuffers",
             [](TestHost& h) {
                 h.CreateBuffers({0}, {0}, 256);
                 h.Driver()->disposeBuffers();
             }},
            {"after a refused createBuffers", [](TestHost& h) { h.CreateBuffers({0}, {4}, 256); }},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(b.name) + ", " + c.what);
            TestHost host(CreateThroughFactory());
            ASSERT_NE(nullptr, host.Driver());
            ASSERT_EQ(ASIOTrue, host.Driver()->init(nullptr));
            c.before(host);
            EXPECT_EQ(ASE_OK, host.Driver()->start());
            EXPECT_EQ(ASE_OK, host.Driver()->stop());
            EXPECT_EQ(0u, host.SwitchCount());
        }
    }
}
