// What hosts do out of turn while a stream runs, on each back end: calls
// from inside bufferSwitch that end streaming, a start from inside it,
// Release without stop, createBuffers while streaming. Each scenario runs on
// the common object over the test back end, and on the Kernel Streaming and
// the WASAPI object as the class factory makes them on the simulated device.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/handle.h"
#include "base/module.h"
#include "core/driver_object.h"
#include "device_sim/ks_device_sim.h"
#include "device_sim/wasapi_device_sim.h"
#include "driver_inspector.h"
#include "host/factory_driver.h"
#include "host/private_driver_files.h"
#include "host/test_host.h"
#include "ks/discovery.h"
#include "test_backend.h"
#include "test_env.h"

namespace {

constexpr DWORD kWatchdogMs = 20000;

template <typename Condition>
bool WaitUntil(Condition condition, DWORD ms = kWatchdogMs)
{
    return testenv::WaitUntil(condition, ms);
}

// A call that never returns hangs the host for good; the test reports it and
// ends the process rather than waiting for the suite's time-out.
void WaitOrDie(HANDLE event, const char* what)
{
    if (WaitForSingleObject(event, kWatchdogMs) != WAIT_OBJECT_0) {
        ADD_FAILURE() << what << " did not come within " << kWatchdogMs << " ms (a deadlock)";
        fflush(stdout);
        TerminateProcess(GetCurrentProcess(), 3);
    }
}

// The common object over the test back end: no device, the render thread
// paced by the test back end, every block fenced by a no-access page.
struct CoreBackEnd {
    explicit CoreBackEnd(PrivateDriverFiles&) {}
    static IASIO* Create() { return CreateTestDriver(BackendForm::KernelStreaming); }
    static bool Init(IASIO*) { return true; }
    static void Prepare(IASIO* driver) { static_cast<CTestDriver*>(driver)->fenceBlocks = true; }
    void ExpectAllGone() const
    {
        EXPECT_TRUE(WaitUntil([] { return CTestDriver::liveObjects == 0; }))
            << "a driver object outlived its last reference";
    }
    static constexpr long kSize = 128;
    static constexpr long kOtherSize = 256;
};

// Kernel Streaming on the simulated USB interface, through the class factory.
struct KsBackEnd {
    explicit KsBackEnd(PrivateDriverFiles& files)
    {
        files.Write(L"APIMode", 0);
        ReleaseKsDevice();
        sim = std::make_unique<devsim::KsDeviceSim>(devsim::TypicalSystem());
    }
    ~KsBackEnd()
    {
        ReleaseKsDevice();  // the pins are the process's: the next case finds its own
        sim.reset();
    }
    KsBackEnd(const KsBackEnd&) = delete;
    KsBackEnd& operator=(const KsBackEnd&) = delete;
    static IASIO* Create() { return CreateThroughFactory(); }
    static bool Init(IASIO* driver) { return driver->init(nullptr) == ASIOTrue; }
    static void Prepare(IASIO*) {}
    void ExpectAllGone() const
    {
        EXPECT_TRUE(WaitUntil([] { return g_objectCount == 0; })) << "a driver object outlived its last reference";
    }
    static constexpr long kSize = 128;
    static constexpr long kOtherSize = 256;
    std::unique_ptr<devsim::KsDeviceSim> sim;
};

// WASAPI in shared mode on the simulated endpoints, through the class factory.
struct WasapiBackEnd {
    explicit WasapiBackEnd(PrivateDriverFiles& files)
    {
        files.Write(L"APIMode", 1);
        files.Write(L"WASAPIMode", 0);
        sim = std::make_unique<devsim::WasapiDeviceSim>(devsim::TypicalEndpoints());
    }
    static IASIO* Create() { return CreateThroughFactory(); }
    static bool Init(IASIO* driver) { return driver->init(nullptr) == ASIOTrue; }
    static void Prepare(IASIO*) {}
    void ExpectAllGone() const
    {
        EXPECT_TRUE(WaitUntil([] { return g_objectCount == 0; })) << "a driver object outlived its last reference";
        EXPECT_TRUE(WaitUntil([&] { return sim->LiveObjects() == 0; })) << "the object and its clients went";
        EXPECT_EQ(0, sim->Registrations()) << "a streaming thread kept its scheduler task";
    }
    static constexpr long kSize = 192;  // the smallest WASAPI size
    static constexpr long kOtherSize = 256;
    std::unique_ptr<devsim::WasapiDeviceSim> sim;
};

// The render thread that calls bufferSwitch, as the host saw it: once it has
// ended, no late call can come.
class RenderThread {
public:
    // Called from inside bufferSwitch.
    void Note()
    {
        if (m_handle.load() != nullptr)
            return;
        HANDLE self = nullptr;
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, SYNCHRONIZE, FALSE, 0);
        HANDLE none = nullptr;
        if (!m_handle.compare_exchange_strong(none, self) && self != nullptr)
            CloseHandle(self);
    }
    ~RenderThread()
    {
        if (m_handle.load() != nullptr)
            CloseHandle(m_handle.load());
    }
    bool Ended() const
    {
        return m_handle.load() != nullptr && WaitForSingleObject(m_handle.load(), kWatchdogMs) == WAIT_OBJECT_0;
    }

private:
    std::atomic<HANDLE> m_handle{nullptr};
};

template <class BackEnd>
class HostMisbehaviour : public ::testing::Test {
protected:
    // One host of a fresh object, init done where the back end has a device.
    std::unique_ptr<TestHost> NewHost(BackEnd& backEnd)
    {
        IASIO* driver = backEnd.Create();
        EXPECT_NE(nullptr, driver);
        auto host = std::make_unique<TestHost>(driver);
        if (driver != nullptr) {
            EXPECT_TRUE(backEnd.Init(driver));
            backEnd.Prepare(driver);
        }
        return host;
    }
    static CGrenlowDriver* Object(TestHost& host) { return static_cast<CGrenlowDriver*>(host.Driver()); }

    PrivateDriverFiles m_files;
};

}  // namespace

using BackEnds = ::testing::Types<CoreBackEnd, KsBackEnd, WasapiBackEnd>;
class BackEndNames {
public:
    template <typename T>
    static std::string GetName(int)
    {
        if (std::is_same<T, CoreBackEnd>())
            return "Core";
        if (std::is_same<T, KsBackEnd>())
            return "KernelStreaming";
        return "Wasapi";
    }
};
TYPED_TEST_SUITE(HostMisbehaviour, BackEnds, BackEndNames);

// Each call that must leave streaming, made from inside a streaming
// bufferSwitch, returns, the host is never called again and the thread ends.
TYPED_TEST(HostMisbehaviour, CallsFromInsideBufferSwitchReturnAndEndStreaming)
{
    enum class Call { Stop, DisposeBuffers, CreateBuffers, Release };
    const struct {
        Call call;
        const char* name;
    } cases[] = {
        {Call::Stop, "stop"},
        {Call::DisposeBuffers, "disposeBuffers"},
        {Call::CreateBuffers, "createBuffers"},
        {Call::Release, "Release"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TypeParam backEnd(this->m_files);
        {
            std::unique_ptr<TestHost> host = this->NewHost(backEnd);
            ASSERT_NE(nullptr, host->Driver());
            ASSERT_EQ(ASE_OK, host->CreateBuffers({0, 1}, {0, 1, 2, 3}, TypeParam::kSize));

            CHandle returned(CreateEventW(nullptr, TRUE, FALSE, nullptr));
            std::atomic<ASIOError> result{ASE_NotPresent};
            std::atomic<size_t> callAt{0};
            std::atomic<int> callsAfter{0};
            // Made once start has returned: inside start the call is the
            // other host call that runs (a fast device switches at once).
            std::atomic<bool> started{false};
            IASIO* driver = host->Driver();
            CGrenlowDriver* object = TestFixture::Object(*host);
            TestHost* self = host.get();
            std::vector<ASIOBufferInfo> fresh = {{ASIOFalse, 0, {nullptr, nullptr}}};
            ASIOCallbacks* callbacks = host->Callbacks();
            host->onSwitch = [&](long, size_t n) {
                if (callAt != 0) {
                    ++callsAfter;
                    return;
                }
                if (n < 8 || !started.load())
                    return;
                callAt = n;
                switch (c.call) {
                case Call::Stop:
                    result = driver->stop();
                    break;
                case Call::DisposeBuffers:
                    result = driver->disposeBuffers();
                    break;
                case Call::CreateBuffers:
                    result = driver->createBuffers(fresh.data(), 1, TypeParam::kOtherSize, callbacks);
                    break;
                case Call::Release:
                    self->Forget();
                    result = driver->Release() == 0 ? ASE_OK : ASE_InvalidMode;
                    break;
                }
                SetEvent(returned.Get());
            };
            ASSERT_EQ(ASE_OK, driver->start());
            started = true;
            WaitOrDie(returned.Get(), c.name);
            EXPECT_EQ(ASE_OK, result.load());

            if (c.call == Call::Release) {
                backEnd.ExpectAllGone();
                EXPECT_EQ(0, callsAfter.load()) << "bufferSwitch came again after " << c.name;
                continue;
            }
            // The host's next call from its own thread waits for the ended thread.
            EXPECT_EQ(ASE_OK, driver->stop());
            EXPECT_FALSE(CDriverInspector::HasRenderThread(*object));
            EXPECT_FALSE(CDriverInspector::HasCaptureThread(*object));
            if (c.call == Call::CreateBuffers) {
                ASSERT_NE(nullptr, fresh[0].buffers[0]);
                EXPECT_EQ(TypeParam::kOtherSize, object->BufferSize());
                EXPECT_EQ(1, CDriverInspector::OutputCount(*object));
            }
            host->onSwitch = nullptr;
            EXPECT_EQ(0, callsAfter.load()) << "bufferSwitch came again after " << c.name;
        }
        backEnd.ExpectAllGone();
    }
}

// A start inside bufferSwitch, before or after a stop there, is refused;
// nothing comes after the inner stop, and a start from the host's thread
// waits for the old thread and streams anew.
TYPED_TEST(HostMisbehaviour, StartFromInsideBufferSwitchIsRefusedAndAStopLaterRestarts)
{
    const struct {
        const char* what;
        bool stopFirst;
    } cases[] = {
        {"stop, then start", true},
        {"start while running, then stop", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TypeParam backEnd(this->m_files);
        {
            std::unique_ptr<TestHost> host = this->NewHost(backEnd);
            ASSERT_NE(nullptr, host->Driver());
            ASSERT_EQ(ASE_OK, host->CreateBuffers({0}, {0}, TypeParam::kSize));
            CHandle returned(CreateEventW(nullptr, TRUE, FALSE, nullptr));
            std::atomic<ASIOError> inner{ASE_OK};
            RenderThread renderThread;
            IASIO* driver = host->Driver();
            CGrenlowDriver* object = TestFixture::Object(*host);
            host->onSwitch = [&](long, size_t n) {
                if (n >= 2)
                    renderThread.Note();
                if (n == 8) {
                    if (c.stopFirst) {
                        driver->stop();
                        inner = driver->start();
                    } else {
                        inner = driver->start();
                        driver->stop();
                    }
                    SetEvent(returned.Get());
                }
            };
            ASSERT_EQ(ASE_OK, driver->start());
            WaitOrDie(returned.Get(), "stop and start inside bufferSwitch");
            EXPECT_TRUE(WaitUntil([&] { return !CDriverInspector::Running(*object); }));
            EXPECT_EQ(ASE_InvalidMode, inner.load());
            // bufferSwitch comes on the render thread only: once it has
            // ended, no late call can come.
            EXPECT_TRUE(renderThread.Ended()) << "the render thread ended";
            EXPECT_EQ(9u, host->SwitchCount()) << "nothing after the inner stop";
            host->onSwitch = nullptr;

            host->ClearSwitches();
            ASSERT_EQ(ASE_OK, driver->start());  // waits for the old thread, then streams again
            EXPECT_TRUE(WaitUntil([&] { return host->SwitchCount() >= 6; }));
            EXPECT_EQ(ASE_OK, driver->stop());
        }
        backEnd.ExpectAllGone();
    }
}

TYPED_TEST(HostMisbehaviour, ReleaseWithoutStopEndsStreamingAndNeverCallsTheHostAgain)
{
    TypeParam backEnd(this->m_files);
    std::unique_ptr<TestHost> host = this->NewHost(backEnd);
    ASSERT_NE(nullptr, host->Driver());
    ASSERT_EQ(ASE_OK, host->CreateBuffers({0}, {0}, TypeParam::kSize));
    RenderThread renderThread;
    host->onSwitch = [&](long, size_t n) {
        if (n >= 2)
            renderThread.Note();
    };
    ASSERT_EQ(ASE_OK, host->Driver()->start());
    ASSERT_TRUE(WaitUntil([&] { return host->SwitchCount() >= 10; }));
    IASIO* driver = host->Driver();
    host->Forget();
    EXPECT_EQ(0u, driver->Release());
    EXPECT_EQ(0, g_objectCount) << "the last Release deleted the object before it returned";
    EXPECT_TRUE(renderThread.Ended());
    const size_t atRelease = host->SwitchCount();
    backEnd.ExpectAllGone();
    EXPECT_EQ(atRelease, host->SwitchCount()) << "the host was called after Release returned";
}

// Calls that are refused leave the run as it was: a createBuffers with no
// callbacks while streaming, then a start from inside bufferSwitch, then the
// last Release without stop. Nothing reaches the host once Release returned.
TYPED_TEST(HostMisbehaviour, RefusedCallsWhileStreamingThenReleaseNeverCallTheHostAgain)
{
    TypeParam backEnd(this->m_files);
    std::unique_ptr<TestHost> host = this->NewHost(backEnd);
    ASSERT_NE(nullptr, host->Driver());
    IASIO* driver = host->Driver();
    ASSERT_EQ(ASE_OK, host->CreateBuffers({0, 1}, {0, 1}, TypeParam::kSize));
    ASSERT_EQ(ASE_OK, driver->start());
    ASSERT_TRUE(WaitUntil([&] { return host->SwitchCount() >= 4; }));

    std::vector<ASIOBufferInfo> infos = {{ASIOTrue, 0, {nullptr, nullptr}}, {ASIOFalse, 0, {nullptr, nullptr}}};
    EXPECT_EQ(ASE_InvalidParameter, driver->createBuffers(infos.data(), 2, TypeParam::kSize, nullptr));

    CHandle returned(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<ASIOError> inner{ASE_OK};
    std::atomic<bool> released{false};
    std::atomic<int> callsAfter{0};
    RenderThread renderThread;
    host->onSwitch = [&](long, size_t) {
        if (released.load()) {
            ++callsAfter;
            return;
        }
        renderThread.Note();
        if (WaitForSingleObject(returned.Get(), 0) == WAIT_OBJECT_0)
            return;
        inner = driver->start();
        SetEvent(returned.Get());
    };
    WaitOrDie(returned.Get(), "start inside bufferSwitch");
    EXPECT_EQ(ASE_InvalidMode, inner.load());

    host->Forget();
    EXPECT_EQ(0u, driver->Release());
    released = true;
    EXPECT_TRUE(renderThread.Ended());
    backEnd.ExpectAllGone();
    Sleep(50);  // a late call would come within a few periods
    EXPECT_EQ(0, callsAfter.load()) << "bufferSwitch came after Release returned";
}

// The host's last Release, made inside the render thread's first bufferSwitch
// while start has not yet returned on the host's thread (start holds the
// object until it does): Release answers what start still holds, and the host
// is never called again once it has returned.
TEST(HostMisbehaviourOnTheCore, ReleaseInsideBufferSwitchWhileStartIsStillReturning)
{
    IASIO* driver = CreateTestDriver(BackendForm::KernelStreaming);
    CTestDriver* object = static_cast<CTestDriver*>(driver);
    CHandle startMayReturn(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    object->holdStartAfterLaunch = startMayReturn.Get();
    {
        TestHost host(driver);
        ASSERT_EQ(ASE_OK, host.CreateBuffers({0}, {0}, 128));
        std::atomic<bool> released{false};
        std::atomic<int> callsAfter{0};
        std::atomic<ULONG> answer{99};
        host.onSwitch = [&](long, size_t n) {
            if (released.load()) {
                ++callsAfter;
                return;
            }
            if (n == 2) {  // the render thread's first
                host.Forget();
                answer = driver->Release();
                released = true;
            }
        };
        std::thread letStartGo([&] {
            WaitUntil([&] { return released.load(); });
            Sleep(100);  // many render periods
            SetEvent(startMayReturn.Get());
        });
        EXPECT_EQ(ASE_OK, driver->start());
        letStartGo.join();
        EXPECT_TRUE(released.load());
        EXPECT_EQ(1u, answer.load()) << "start's own hold was left";
        EXPECT_TRUE(WaitUntil([] { return CTestDriver::liveObjects == 0; })) << "gone once start returned";
        EXPECT_EQ(0, callsAfter.load()) << "bufferSwitch came after the host's last Release returned";
    }
}

// createBuffers while streaming stops the stream before it changes anything;
// the next start streams on the new buffers.
TYPED_TEST(HostMisbehaviour, CreateBuffersAndDisposeBuffersWhileStreaming)
{
    TypeParam backEnd(this->m_files);
    {
        std::unique_ptr<TestHost> host = this->NewHost(backEnd);
        ASSERT_NE(nullptr, host->Driver());
        IASIO* driver = host->Driver();
        ASSERT_EQ(ASE_OK, host->CreateBuffers({0}, {0}, TypeParam::kSize));
        ASSERT_EQ(ASE_OK, driver->start());
        EXPECT_TRUE(WaitUntil([&] { return host->SwitchCount() >= 10; }));
        EXPECT_EQ(ASE_OK, host->CreateBuffers({1}, {1}, TypeParam::kOtherSize));
        EXPECT_FALSE(CDriverInspector::Running(*TestFixture::Object(*host)));
        EXPECT_EQ(TypeParam::kOtherSize, TestFixture::Object(*host)->BufferSize());
        host->ClearSwitches();
        EXPECT_EQ(ASE_OK, driver->start());
        EXPECT_TRUE(WaitUntil([&] { return host->SwitchCount() >= 6; })) << "streams on the new buffers";
        EXPECT_EQ(ASE_OK, driver->disposeBuffers());
        EXPECT_FALSE(CDriverInspector::Running(*TestFixture::Object(*host)));
    }
    backEnd.ExpectAllGone();
}
