// The driver as a C-style host sees it: a table of function pointers whose
// slots have fixed meanings, called with the host compiler's convention.
#include <gtest/gtest.h>

#include <cstring>

#include "base/guids.h"
#include "host/test_host.h"
#include "host/vtable_call.h"
#include "test_backend.h"

namespace {

enum Slot {
    kQueryInterface, kAddRef, kRelease, kInit, kGetDriverName, kGetDriverVersion,
    kGetErrorMessage, kStart, kStop, kGetChannels, kGetLatencies, kGetBufferSize,
    kCanSampleRate, kGetSampleRate, kSetSampleRate, kGetClockSources, kSetClockSource,
    kGetSamplePosition, kGetChannelInfo, kCreateBuffers, kDisposeBuffers, kControlPanel,
    kFuture, kOutputReady
};

}  // namespace

#if defined(__i386__)

namespace {

int g_switches = 0;
void CountSwitch(long, ASIOBool) { ++g_switches; }

uint32_t Word(const void* pointer) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer)); }

std::vector<uint32_t> DoubleWords(double value)
{
    uint32_t words[2];
    std::memcpy(words, &value, sizeof words);
    return {words[0], words[1]};
}

}  // namespace

TEST(AsioAbi, ThiscallHostReachesEverySlotWithBalancedStack)
{
    IASIO* driver = CreateTestDriver(BackendForm::KernelStreaming);
    void* object = driver;
    auto call = [&](int slot, const std::vector<uint32_t>& args) {
        const VtableCallResult result = CallSlotThiscall(object, slot, args);
        EXPECT_EQ(0, result.stackDelta) << "slot " << slot << " left the stack unbalanced";
        return static_cast<long>(result.eax);
    };

    EXPECT_EQ(ASIOTrue, call(kInit, {0}));
    char name[32] = {};
    call(kGetDriverName, {Word(name)});
    EXPECT_STREQ("ASIO Holbrix", name);
    char error[32] = {};
    call(kGetErrorMessage, {Word(error)});
    EXPECT_STREQ("Error", error);
    long in = 0, out = 0;
    EXPECT_EQ(ASE_OK, call(kGetChannels, {Word(&in), Word(&out)}));
    EXPECT_EQ(4, in);
    EXPECT_EQ(4, out);
    long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    EXPECT_EQ(ASE_OK, call(kGetBufferSize, {Word(&minSize), Word(&maxSize), Word(&preferred),
                                            Word(&granularity)}));
    EXPECT_EQ(128, minSize);
    EXPECT_EQ(1024, maxSize);
    EXPECT_EQ(32, granularity);
    // A double argument takes two stack words.
    EXPECT_EQ(ASE_OK, call(kCanSampleRate, DoubleWords(44100.0)));
    EXPECT_EQ(ASE_NoClock, call(kCanSampleRate, DoubleWords(48000.0)));
    EXPECT_EQ(ASE_NoClock, call(kSetSampleRate, DoubleWords(22050.0)));
    double rate = 0;
    EXPECT_EQ(ASE_OK, call(kGetSampleRate, {Word(&rate)}));
    EXPECT_EQ(44100.0, rate);
    ASIOClockSource clock = {};
    long clockCount = 1;
    EXPECT_EQ(ASE_OK, call(kGetClockSources, {Word(&clock), Word(&clockCount)}));
    EXPECT_STREQ("Internal", clock.name);
    EXPECT_EQ(ASE_InvalidParameter, call(kSetClockSource, {1}));
    EXPECT_EQ(ASE_OK, call(kSetClockSource, {0}));
    ASIOSamples position = {};
    ASIOTimeStamp stamp = {};
    EXPECT_EQ(ASE_InvalidParameter, call(kGetSamplePosition, {0, 0}));
    EXPECT_EQ(ASE_SPNotAdvancing, call(kGetSamplePosition, {Word(&position), Word(&stamp)}));
    ASIOChannelInfo info = {};
    info.channel = 3;
    info.isInput = ASIOTrue;
    EXPECT_EQ(ASE_OK, call(kGetChannelInfo, {Word(&info)}));
    EXPECT_STREQ("IN 3", info.name);
    EXPECT_EQ(0, call(kGetDriverVersion, {}));

    ASIOBufferInfo buffers[2] = {{ASIOTrue, 0, {nullptr, nullptr}}, {ASIOFalse, 1, {nullptr, nullptr}}};
    ASIOCallbacks callbacks = {CountSwitch, nullptr, nullptr, nullptr};
    EXPECT_EQ(ASE_OK, call(kCreateBuffers, {Word(buffers), 2, 256, Word(&callbacks)}));
    ASSERT_NE(nullptr, buffers[1].buffers[1]);
    EXPECT_EQ(512, static_cast<char*>(buffers[1].buffers[1]) - static_cast<char*>(buffers[1].buffers[0]));
    long inputLatency = 0, outputLatency = 0;
    EXPECT_EQ(ASE_OK, call(kGetLatencies, {Word(&inputLatency), Word(&outputLatency)}));
    EXPECT_EQ(256, outputLatency);
    EXPECT_EQ(ASE_OK, call(kOutputReady, {}));
    EXPECT_EQ(ASE_NotPresent, call(kFuture, {1, 0}));
    EXPECT_EQ(ASE_OK, call(kStart, {}));
    EXPECT_EQ(2, g_switches) << "start handed both halves to the host";
    EXPECT_EQ(ASE_OK, call(kGetSamplePosition, {Word(&position), Word(&stamp)}));
    EXPECT_GE(position.lo, 256u) << "the second half handed at start is at 256";
    EXPECT_EQ(0u, position.lo % 256);
    EXPECT_EQ(ASE_OK, call(kStop, {}));
    EXPECT_EQ(ASE_OK, call(kDisposeBuffers, {}));

    // The IUnknown slots are stdcall: this is pushed and the callee pops it.
    EXPECT_EQ(2, call(kAddRef, {Word(object)}));
    void* again = nullptr;
    EXPECT_EQ(S_OK, call(kQueryInterface, {Word(object), Word(&CLSID_HolbrixASIO), Word(&again)}));
    EXPECT_EQ(object, again);
    EXPECT_EQ(2, call(kRelease, {Word(object)}));
    EXPECT_EQ(1, call(kRelease, {Word(object)}));
    EXPECT_EQ(0u, driver->Release());
}

#else

// 64-bit hosts call the same slots with the platform's one convention: this
// first, then the arguments (a double in its floating-point register).
TEST(AsioAbi, CStyleHostReachesEverySlot)
{
    IASIO* driver = CreateTestDriver(BackendForm::WasapiShared);
    void** table = *reinterpret_cast<void***>(driver);
    auto slot = [&](int index, auto type) { return reinterpret_cast<decltype(type)>(table[index]); };

    EXPECT_EQ(ASIOTrue, slot(kInit, static_cast<ASIOBool (*)(void*, void*)>(nullptr))(driver, nullptr));
    long in = 0, out = 0;
    EXPECT_EQ(ASE_OK, slot(kGetChannels, static_cast<ASIOError (*)(void*, long*, long*)>(nullptr))(
                          driver, &in, &out));
    EXPECT_EQ(4, in);
    auto canRate = slot(kCanSampleRate, static_cast<ASIOError (*)(void*, double)>(nullptr));
    EXPECT_EQ(ASE_OK, canRate(driver, 44100.0));
    EXPECT_EQ(ASE_NoClock, canRate(driver, 44100.5));
    ASIOChannelInfo info = {};
    info.channel = 1;
    EXPECT_EQ(ASE_OK, slot(kGetChannelInfo, static_cast<ASIOError (*)(void*, ASIOChannelInfo*)>(nullptr))(
                          driver, &info));
    EXPECT_STREQ("OUT 1", info.name);
    long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    EXPECT_EQ(ASE_OK, slot(kGetBufferSize, static_cast<ASIOError (*)(void*, long*, long*, long*, long*)>(nullptr))(
                          driver, &minSize, &maxSize, &preferred, &granularity));
    EXPECT_EQ(192, minSize);
    ASIOBufferInfo buffers[1] = {{ASIOFalse, 3, {nullptr, nullptr}}};
    ASIOCallbacks callbacks = {[](long, ASIOBool) {}, nullptr, nullptr, nullptr};
    EXPECT_EQ(ASE_OK, slot(kCreateBuffers, static_cast<ASIOError (*)(void*, ASIOBufferInfo*, long, long, ASIOCallbacks*)>(nullptr))(
                          driver, buffers, 1, 192, &callbacks));
    EXPECT_EQ(384, static_cast<char*>(buffers[0].buffers[1]) - static_cast<char*>(buffers[0].buffers[0]));
    EXPECT_EQ(ASE_NotPresent, slot(kFuture, static_cast<ASIOError (*)(void*, long, void*)>(nullptr))(driver, 3, nullptr));
    EXPECT_EQ(ASE_OK, slot(kOutputReady, static_cast<ASIOError (*)(void*)>(nullptr))(driver));
    EXPECT_EQ(ASE_OK, slot(kDisposeBuffers, static_cast<ASIOError (*)(void*)>(nullptr))(driver));
    EXPECT_EQ(2u, slot(kAddRef, static_cast<ULONG (*)(void*)>(nullptr))(driver));
    EXPECT_EQ(1u, slot(kRelease, static_cast<ULONG (*)(void*)>(nullptr))(driver));
    EXPECT_EQ(0u, driver->Release());
}

#endif
