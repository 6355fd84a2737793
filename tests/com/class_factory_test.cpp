// DllGetClassObject, the class factory and DllCanUnloadNow, called through
// the exports of the built DLL loaded into this process.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/guids.h"
#include "com_test_env.h"

using namespace comtest;

namespace {

// A class id that the driver does not serve.
const CLSID kOtherClsid = {
    0x5c4a1e7d, 0x32b0, 0x4f61, {0x9e, 0x0b, 0x7d, 0x44, 0x1a, 0x86, 0x2f, 0xc3}};

// An outer object for aggregation; it only counts what is done to it.
class OuterObject : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        ++calls;
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++calls); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(++calls); }
    int calls = 0;
};

// Runs body(thread index) on `threads` threads at once and waits for them all.
template <typename Body>
void OnThreadsAtOnce(int threads, Body body)
{
    std::atomic<int> ready{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < threads) {
            }
            body(t);
        });
    for (std::thread& thread : running)
        thread.join();
}

int CountApiModeLines(const std::vector<std::wstring>& texts)
{
    return static_cast<int>(std::count_if(texts.begin(), texts.end(), [](const std::wstring& t) {
        return t.find(L"APIMode") != std::wstring::npos;
    }));
}

// One private copy of the DLL per test, loaded with its own log.
class ClassObject : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(nullptr, module.Get());
        ASSERT_NE(nullptr, getClassObject);
        ASSERT_NE(nullptr, canUnloadNow);
    }

    IClassFactory* NewFactory()
    {
        void* out = nullptr;
        EXPECT_EQ(S_OK, getClassObject(CLSID_HolbrixASIO, IID_IClassFactory, &out));
        return static_cast<IClassFactory*>(out);
    }

    std::vector<std::wstring> LogTexts()
    {
        std::vector<std::wstring> texts;
        EXPECT_TRUE(ReadLogTexts(appData.File(L"Factory.log"), texts));
        return texts;
    }

    FreshAppData appData;
    DriverCopy copy{L"Factory.dll"};
    LoadedModule module{copy.Path()};
    GetClassObjectFunction getClassObject =
        module.Export<GetClassObjectFunction>("DllGetClassObject");
    CanUnloadNowFunction canUnloadNow = module.Export<CanUnloadNowFunction>("DllCanUnloadNow");
};

TEST_F(ClassObject, AnswersByClassAndInterface)
{
    const struct {
        const char* what;
        const CLSID& clsid;
        const IID& iid;
        HRESULT expected;
    } cases[] = {
        {"another class, IClassFactory", kOtherClsid, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"another class, IUnknown", kOtherClsid, IID_IUnknown, CLASS_E_CLASSNOTAVAILABLE},
        {"the null class", GUID_NULL, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"the driver class, IDispatch", CLSID_HolbrixASIO, IID_IDispatch, E_NOINTERFACE},
        {"the driver class as interface", CLSID_HolbrixASIO, CLSID_HolbrixASIO, E_NOINTERFACE},
        {"another class, IDispatch", kOtherClsid, IID_IDispatch, E_NOINTERFACE},
        {"the driver class, IClassFactory", CLSID_HolbrixASIO, IID_IClassFactory, S_OK},
        {"the driver class, IUnknown", CLSID_HolbrixASIO, IID_IUnknown, S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Whatever the caller left in *out, a failure leaves null there.
        int sentinel = 0;
        void* out = &sentinel;
        EXPECT_EQ(c.expected, getClassObject(c.clsid, c.iid, &out));
        if (c.expected == S_OK) {
            ASSERT_NE(nullptr, out);
            ASSERT_NE(static_cast<void*>(&sentinel), out);
            EXPECT_EQ(0u, static_cast<IUnknown*>(out)->Release());
        } else {
            EXPECT_EQ(nullptr, out);
        }
        // Without a place for the answer, every request is refused as such.
        EXPECT_EQ(E_POINTER, getClassObject(c.clsid, c.iid, nullptr));
    }
}

TEST_F(ClassObject, ANewFactoryHoldsOneReference)
{
    IClassFactory* factory = NewFactory();
    ASSERT_NE(nullptr, factory);
    EXPECT_EQ(2u, factory->AddRef());
    EXPECT_EQ(1u, factory->Release());
    EXPECT_EQ(0u, factory->Release());
}

// Hosts pass a factory between threads: no reference or server lock may be
// lost when several threads count at once.
TEST_F(ClassObject, CountsFromManyThreadsAtOnceAddUp)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 200000;
    IClassFactory* factory = NewFactory();
    ASSERT_NE(nullptr, factory);
    const struct {
        const char* what;
        int addRefs;   // per thread, all before its releases
        int releases;  // per thread
        bool interleaved;  // AddRef and Release in turn instead
    } cases[] = {
        {"AddRef only", kRounds, 0, false},
        {"AddRef and Release in turn", kRounds, kRounds, true},
        {"Release only", 0, kRounds, false},
    };
    // The test's own reference stays throughout; the threads' come on top.
    long expected = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OnThreadsAtOnce(kThreads, [&](int) {
            if (c.interleaved) {
                for (int k = 0; k < c.addRefs; ++k) {
                    factory->AddRef();
                    factory->Release();
                }
                return;
            }
            for (int k = 0; k < c.addRefs; ++k)
                factory->AddRef();
            for (int k = 0; k < c.releases; ++k)
                factory->Release();
        });
        if (!c.interleaved)
            expected += static_cast<long>(kThreads) * (c.addRefs - c.releases);
        ASSERT_EQ(static_cast<ULONG>(expected + 1), factory->AddRef());
        ASSERT_EQ(static_cast<ULONG>(expected), factory->Release());
    }

    // The server lock likewise: balanced from many threads, it is free again.
    OnThreadsAtOnce(kThreads, [&](int) {
        for (int k = 0; k < kRounds / 4; ++k)
            factory->LockServer(TRUE);
        for (int k = 0; k < kRounds / 4; ++k)
            factory->LockServer(FALSE);
    });
    EXPECT_EQ(0u, factory->Release());
    EXPECT_EQ(S_OK, canUnloadNow()) << "a lock is left over";
    factory = NewFactory();
    ASSERT_NE(nullptr, factory);
    EXPECT_EQ(S_OK, factory->LockServer(TRUE));
    EXPECT_EQ(0u, factory->Release());
    EXPECT_EQ(S_FALSE, canUnloadNow()) << "the lock count went below zero";
    factory = NewFactory();
    ASSERT_NE(nullptr, factory);
    EXPECT_EQ(S_OK, factory->LockServer(FALSE));
    EXPECT_EQ(0u, factory->Release());
    EXPECT_EQ(S_OK, canUnloadNow());
}

TEST_F(ClassObject, FactoryQueryInterface)
{
    IClassFactory* factory = NewFactory();
    ASSERT_NE(nullptr, factory);
    EXPECT_EQ(E_POINTER, factory->QueryInterface(IID_IClassFactory, nullptr));

    for (const IID* iid : {&IID_IUnknown, &IID_IClassFactory}) {
        void* out = nullptr;
        EXPECT_EQ(S_OK, factory->QueryInterface(*iid, &out));
        EXPECT_EQ(static_cast<void*>(factory), out);
        EXPECT_EQ(1u, factory->Release());  // the reference that QueryInterface added
    }
    int sentinel = 0;
    void* out = &sentinel;
    EXPECT_EQ(E_NOINTERFACE, factory->QueryInterface(IID_IDispatch, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(0u, factory->Release());
}

TEST_F(ClassObject, CreateInstanceAggregatesOnlyThroughIUnknown)
{
    IClassFactory* factory = NewFactory();
    ASSERT_NE(nullptr, factory);
    OuterObject outer;
    EXPECT_EQ(E_POINTER, factory->CreateInstance(nullptr, CLSID_HolbrixASIO, nullptr));

    // Whether the creator ran shows in the log: it writes the API mode first.
    // With no settings file the mode is Kernel Streaming, whose object is made.
    const struct {
        const char* what;
        IUnknown* outer;
        const IID& iid;
        HRESULT expected;
        bool creatorCalled;
    } cases[] = {
        {"outer, the driver's interface", &outer, CLSID_HolbrixASIO, E_NOINTERFACE, false},
        {"outer, IClassFactory", &outer, IID_IClassFactory, E_NOINTERFACE, false},
        {"outer, IUnknown", &outer, IID_IUnknown, S_OK, true},
        {"no outer, the driver's interface", nullptr, CLSID_HolbrixASIO, S_OK, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = CountApiModeLines(LogTexts());
        int sentinel = 0;
        void* out = &sentinel;
        EXPECT_EQ(c.expected, factory->CreateInstance(c.outer, c.iid, &out));
        if (c.expected == S_OK) {
            ASSERT_NE(nullptr, out);
            // The object's own (inner) face when aggregated: its last release ends it.
            EXPECT_EQ(0u, static_cast<IUnknown*>(out)->Release());
        } else {
            EXPECT_EQ(nullptr, out);
        }
        EXPECT_EQ(before + (c.creatorCalled ? 1 : 0), CountApiModeLines(LogTexts()));
    }
    EXPECT_EQ(0, outer.calls);
    EXPECT_EQ(0u, factory->Release());
}

TEST_F(ClassObject, CanUnloadNowFollowsTheServerLockAndLiveFactories)
{
    EXPECT_EQ(S_OK, canUnloadNow());
    IClassFactory* factory = NewFactory();
    ASSERT_NE(nullptr, factory);
    // A host may hold a factory without LockServer: it keeps the server.
    EXPECT_EQ(S_FALSE, canUnloadNow());
    IClassFactory* second = NewFactory();
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(0u, second->Release());
    EXPECT_EQ(S_FALSE, canUnloadNow());

    // A lock outlives the factory that took it.
    EXPECT_EQ(S_OK, factory->LockServer(TRUE));
    EXPECT_EQ(S_OK, factory->LockServer(TRUE));
    EXPECT_EQ(S_OK, factory->LockServer(FALSE));
    EXPECT_EQ(0u, factory->Release());
    EXPECT_EQ(S_FALSE, canUnloadNow());
    factory = NewFactory();
    ASSERT_NE(nullptr, factory);
    EXPECT_EQ(S_OK, factory->LockServer(FALSE));

    // A live object keeps the server; once it is gone, only the factory does.
    void* out = nullptr;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, CLSID_HolbrixASIO, &out));
    EXPECT_EQ(0u, factory->Release());
    EXPECT_EQ(S_FALSE, canUnloadNow()) << "the object is alive";
    EXPECT_EQ(0u, static_cast<IUnknown*>(out)->Release());
    EXPECT_EQ(S_OK, canUnloadNow());
}

}  // namespace
