#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "base/guids.h"
#include "base/module.h"
#include "host/test_host.h"
#include "settings/setting.h"
#include "test_backend.h"
#include "test_env.h"

namespace {

class DriverObjectTest : public ::testing::TestWithParam<BackendForm> {
protected:
    void SetUp() override
    {
        m_driver = CreateTestDriver(GetParam());
        ASSERT_NE(nullptr, m_driver);
    }
    void TearDown() override
    {
        if (m_driver != nullptr) {
            EXPECT_EQ(0u, m_driver->Release());
        }
    }
    IASIO* m_driver = nullptr;
};

INSTANTIATE_TEST_SUITE_P(BothBackEnds, DriverObjectTest,
                         ::testing::Values(BackendForm::KernelStreaming,
                                           BackendForm::WasapiExclusive));

}  // namespace

TEST_P(DriverObjectTest, ChannelsAreFourAndFour)
{
    long in = -1, out = -1;
    EXPECT_EQ(ASE_OK, m_driver->getChannels(&in, &out));
    EXPECT_EQ(4, in);
    EXPECT_EQ(4, out);
    // Either pointer missing: nothing written, still ASE_OK.
    long only = -1;
    EXPECT_EQ(ASE_OK, m_driver->getChannels(&only, nullptr));
    EXPECT_EQ(ASE_OK, m_driver->getChannels(nullptr, &only));
    EXPECT_EQ(-1, only);
}

TEST_P(DriverObjectTest, OnlyExactly44100IsARate)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double refused[] = {std::nan(""), 0.0, -1.0, inf, -inf, 44100.0000001, 44099.9999999,
                              48000.0, 88200.0};
    for (double rate : refused) {
        EXPECT_EQ(ASE_NoClock, m_driver->canSampleRate(rate)) << rate;
        EXPECT_EQ(ASE_NoClock, m_driver->setSampleRate(rate)) << rate;
    }
    EXPECT_EQ(ASE_OK, m_driver->canSampleRate(44100.0));
    EXPECT_EQ(ASE_OK, m_driver->setSampleRate(44100.0));
    ASIOSampleRate rate = 0;
    EXPECT_EQ(ASE_OK, m_driver->getSampleRate(&rate));
    EXPECT_EQ(44100.0, rate);
}

TEST_P(DriverObjectTest, OneInternalClockSource)
{
    // Room the host offers -> answer and count; an error writes nothing.
    const struct {
        long room;
        ASIOError result;
        long count;
    } cases[] = {{1, ASE_OK, 1}, {3, ASE_OK, 1}, {0, ASE_InvalidParameter, 0},
                 {-1, ASE_InvalidParameter, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.room);
        ASIOClockSource clocks[3];
        std::memset(clocks, 0x5A, sizeof clocks);
        long count = c.room;
        EXPECT_EQ(c.result, m_driver->getClockSources(clocks, &count));
        EXPECT_EQ(c.count, count);
        EXPECT_EQ(0x5A5A5A5A, clocks[1].index) << "written past the one source";
        if (c.result != ASE_OK) {
            EXPECT_EQ(0x5A5A5A5A, clocks[0].index);
            continue;
        }
        EXPECT_EQ(0, clocks[0].index);
        EXPECT_EQ(-1, clocks[0].associatedChannel);
        EXPECT_EQ(-1, clocks[0].associatedGroup);
        EXPECT_EQ(ASIOTrue, clocks[0].isCurrentSource);
        EXPECT_STREQ("Internal", clocks[0].name);
        EXPECT_EQ(0, clocks[0].name[31]) << "the whole name is cleared";
    }
    long count = 1;
    ASIOClockSource clock;
    EXPECT_EQ(ASE_InvalidParameter, m_driver->getClockSources(nullptr, &count));
    EXPECT_EQ(ASE_InvalidParameter, m_driver->getClockSources(&clock, nullptr));
    EXPECT_EQ(1, count);

    EXPECT_EQ(ASE_OK, m_driver->setClockSource(0));
    for (long reference : {1L, -1L, 2L})
        EXPECT_EQ(ASE_InvalidParameter, m_driver->setClockSource(reference)) << reference;
}

TEST_P(DriverObjectTest, PositionDoesNotAdvanceBeforeStartAndFutureIsNotPresent)
{
    ASIOSamples position = {1, 2};
    ASIOTimeStamp stamp = {3, 4};
    EXPECT_EQ(ASE_SPNotAdvancing, m_driver->getSamplePosition(&position, &stamp));
    EXPECT_EQ(1u, position.hi);
    EXPECT_EQ(2u, position.lo);
    EXPECT_EQ(3u, stamp.hi);
    EXPECT_EQ(4u, stamp.lo);
    EXPECT_EQ(ASE_InvalidParameter, m_driver->getSamplePosition(nullptr, &stamp));
    EXPECT_EQ(ASE_InvalidParameter, m_driver->getSamplePosition(&position, nullptr));
    for (long selector : {0L, 1L, 0x23111961L, 0x23111975L, -1L, 12345L})
        EXPECT_EQ(ASE_NotPresent, m_driver->future(selector, nullptr)) << selector;
}

TEST_P(DriverObjectTest, ErrorMessageIsError)
{
    char text[128];
    std::memset(text, 'x', sizeof text);
    m_driver->getErrorMessage(text);
    EXPECT_STREQ("Error", text);
    EXPECT_EQ('x', text[6]);
}

TEST_P(DriverObjectTest, AnErrorTextIsCutToTheHostsBuffer)
{
    // The host's buffer is 124 bytes: a longer cause must neither overrun it
    // nor lose its terminating zero.
    CTestDriver* driver = static_cast<CTestDriver*>(m_driver);
    const std::string longText(300, 'c');
    struct Case {
        const char* text;
        size_t expectedLength;
    } cases[] = {{"no render pin", 13}, {longText.c_str(), 123}, {"", 0}, {nullptr, 0}};
    for (const Case& c : cases) {
        driver->SetLastError(c.text);
        char text[124 + 8];
        std::memset(text, 'x', sizeof text);
        m_driver->getErrorMessage(text);
        EXPECT_EQ(c.expectedLength, std::strlen(text)) << c.expectedLength;
        for (size_t k = 124; k < sizeof text; ++k)
            EXPECT_EQ('x', text[k]) << "written beyond the host's buffer at " << k;
    }
}

TEST_P(DriverObjectTest, WhatABackEndThrowsIsTheCallsFailureAndItsCause)
{
    // Nothing thrown may leave an IASIO call: the call answers its failure
    // and getErrorMessage says what happened.
    CTestDriver* driver = static_cast<CTestDriver*>(m_driver);
    TestHost host(m_driver);
    m_driver->AddRef();  // the host holds its own reference
    long in = 0, out = 0;
    struct Case {
        const char* call;
        std::function<long()> run;
        long failure;
        const char* cause;
    } cases[] = {
        {"init", [&] { return m_driver->init(nullptr); }, ASIOFalse,
         "an internal failure ended the call"},
        {"start", [&] { return m_driver->start(); }, ASE_NotPresent,
         "an internal failure ended the call"},
        {"stop", [&] { return m_driver->stop(); }, ASE_OK, "an internal failure ended the call"},
        {"getLatencies", [&] { return m_driver->getLatencies(&in, &out); }, ASE_NotPresent,
         "an internal failure ended the call"},
        {"createBuffers", [&] { return host.CreateBuffers({0}, {0}, 256); }, ASE_NoMemory,
         "out of memory"},
    };
    for (const Case& c : cases) {
        driver->SetLastError("Error");
        driver->partsThrow = true;
        driver->allocationThrows = true;
        long answer = 0;
        ASSERT_NO_THROW(answer = c.run()) << c.call;
        driver->partsThrow = false;
        driver->allocationThrows = false;
        EXPECT_EQ(c.failure, answer) << c.call;
        char text[124];
        m_driver->getErrorMessage(text);
        EXPECT_STREQ(c.cause, text) << c.call;
    }
    m_driver->disposeBuffers();
}

TEST_P(DriverObjectTest, ChannelInfoBeforeAndAfterCreateBuffers)
{
    for (long input : {ASIOTrue, ASIOFalse}) {
        for (long channel : {-1L, 4L, 100L}) {
            ASIOChannelInfo info;
            std::memset(&info, 0x33, sizeof info);
            info.channel = channel;
            info.isInput = input;
            EXPECT_EQ(ASE_InvalidParameter, m_driver->getChannelInfo(&info));
            EXPECT_EQ(0x33333333, info.isActive);
            EXPECT_EQ(0x33, static_cast<unsigned char>(info.name[0]));
        }
    }
    struct Expected {
        long channel;
        ASIOBool isInput;
        const char* name;
    } names[] = {{0, ASIOTrue, "IN 0"},   {3, ASIOTrue, "IN 3"},  {0, ASIOFalse, "OUT 0"},
                 {2, ASIOFalse, "OUT 2"}, {3, ASIOFalse, "OUT 3"}};
    for (const Expected& e : names) {
        ASIOChannelInfo info;
        std::memset(&info, 0x7F, sizeof info);
        info.channel = e.channel;
        info.isInput = e.isInput;
        ASSERT_EQ(ASE_OK, m_driver->getChannelInfo(&info));
        EXPECT_STREQ(e.name, info.name);
        EXPECT_EQ(0, info.name[31]);
        EXPECT_EQ(0, info.name[std::strlen(e.name) + 1]) << "the whole name is cleared";
        EXPECT_EQ(ASIOSTInt16LSB, info.type);
        EXPECT_EQ(0, info.channelGroup);
        EXPECT_EQ(ASIOFalse, info.isActive);
    }

    TestHost host(m_driver);
    m_driver->AddRef();  // the host holds its own reference
    ASSERT_EQ(ASE_OK, host.CreateBuffers({1}, {2}, 256));
    for (long channel = 0; channel < 4; ++channel) {
        ASIOChannelInfo out = {channel, ASIOFalse, -1, -1, -1, {}};
        ASIOChannelInfo in = {channel, ASIOTrue, -1, -1, -1, {}};
        ASSERT_EQ(ASE_OK, m_driver->getChannelInfo(&out));
        ASSERT_EQ(ASE_OK, m_driver->getChannelInfo(&in));
        EXPECT_EQ(channel == 2 ? ASIOTrue : ASIOFalse, out.isActive) << channel;
        EXPECT_EQ(channel == 1 ? ASIOTrue : ASIOFalse, in.isActive) << channel;
    }
    m_driver->disposeBuffers();
    ASIOChannelInfo after = {2, ASIOFalse, -1, -1, -1, {}};
    ASSERT_EQ(ASE_OK, m_driver->getChannelInfo(&after));
    EXPECT_EQ(ASIOFalse, after.isActive);
}

TEST_P(DriverObjectTest, QueryInterfaceIdentityAndCounts)
{
    EXPECT_EQ(2u, m_driver->AddRef());
    EXPECT_EQ(1u, m_driver->Release());

    void* again = nullptr;
    ASSERT_EQ(S_OK, m_driver->QueryInterface(CLSID_HolbrixASIO, &again));
    EXPECT_EQ(static_cast<void*>(m_driver), again);
    EXPECT_EQ(3u, m_driver->AddRef()) << "QueryInterface added one";
    m_driver->Release();
    m_driver->Release();

    ISetting* setting = nullptr;
    ASSERT_EQ(S_OK, m_driver->QueryInterface(IID_ISetting, reinterpret_cast<void**>(&setting)));
    ASSERT_NE(nullptr, setting);
    EXPECT_NE(static_cast<void*>(m_driver), static_cast<void*>(setting));
    // The ISetting face counts on the same object and leads back to IASIO.
    void* back = nullptr;
    ASSERT_EQ(S_OK, setting->QueryInterface(CLSID_HolbrixASIO, &back));
    EXPECT_EQ(static_cast<void*>(m_driver), back);
    EXPECT_EQ(4u, setting->AddRef());
    EXPECT_EQ(3u, m_driver->Release());
    EXPECT_EQ(2u, setting->Release());
    EXPECT_EQ(1u, setting->Release());

    IUnknown* unknown = nullptr;
    ASSERT_EQ(S_OK, m_driver->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)));
    EXPECT_EQ(1u, unknown->Release());

    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, m_driver->QueryInterface(IID_IClassFactory, &none));
    EXPECT_EQ(nullptr, none);
    EXPECT_EQ(E_POINTER, m_driver->QueryInterface(CLSID_HolbrixASIO, nullptr));
    EXPECT_EQ(E_POINTER, m_driver->QueryInterface(IID_ISetting, nullptr));
    EXPECT_EQ(E_POINTER, m_driver->QueryInterface(IID_IUnknown, nullptr));
}

TEST(DriverObject, IasioFaceIsTheObjectAndCountsObjects)
{
    const LONG before = g_objectCount;
    CTestDriver* driver = new CTestDriver(BackendForm::KernelStreaming);
    EXPECT_EQ(before + 1, g_objectCount);
    EXPECT_EQ(static_cast<void*>(driver), static_cast<void*>(static_cast<IASIO*>(driver)));
    IASIO* face = nullptr;
    ASSERT_EQ(S_OK, driver->NonDelegatingQueryInterface(CLSID_HolbrixASIO,
                                                        reinterpret_cast<void**>(&face)));
    EXPECT_EQ(static_cast<void*>(driver), static_cast<void*>(face));
    EXPECT_EQ(0u, face->Release());
    EXPECT_EQ(before, g_objectCount);
}

TEST(DriverObject, VersionComesFromTheModulesResource)
{
    // The test program has no version resource.
    const HINSTANCE saved = g_hModule;
    g_hModule = GetModuleHandleW(nullptr);
    IASIO* driver = CreateTestDriver(BackendForm::KernelStreaming);
    EXPECT_EQ(0, driver->getDriverVersion());

    HMODULE dll = LoadLibraryW(testenv::DllPath().c_str());
    ASSERT_NE(nullptr, dll);
    g_hModule = dll;
    EXPECT_EQ(0x0100000A, driver->getDriverVersion());
    driver->Release();
    FreeLibrary(dll);
    g_hModule = saved;
}

TEST(DriverObject, DefaultBufferSizeThroughTheSettingFace)
{
    testenv::TempFolder folder;
    const std::wstring saved = g_pSetting->Path();
    g_pSetting->SetPath(folder.File(L"driver.ini"));
    IASIO* driver = CreateTestDriver(BackendForm::WasapiShared);
    ISetting* setting = nullptr;
    ASSERT_EQ(S_OK, driver->QueryInterface(IID_ISetting, reinterpret_cast<void**>(&setting)));
    int size = 0;
    EXPECT_EQ(S_OK, setting->GetDefSampleSize(&size));
    EXPECT_EQ(512, size);
    EXPECT_EQ(S_OK, setting->SetDefSampleSize(320));
    EXPECT_EQ(E_INVALIDARG, setting->SetDefSampleSize(1025));
    EXPECT_EQ(S_OK, setting->GetDefSampleSize(&size));
    EXPECT_EQ(320, size);
    setting->Release();
    driver->Release();
    g_pSetting->SetPath(saved);
}
