#include "ks/position.h"

#include <ks.h>
#include <ksmedia.h>

#include <cstring>
#include <new>

#include "base/handle.h"
#include "diagnostics/log.h"
#include "platform/device_calls.h"

namespace {

// A device answers a position at once or nearly (under Wine a request to a
// kernel driver makes a round trip through the server). One that holds it
// longer is not asked again: waiting would hold the stream's thread.
constexpr DWORD kPositionWaitMs = 10;

}  // namespace

// KS property requests are METHOD_NEITHER: the device reads and writes these
// very bytes, so they live on the heap and outlive a request it keeps.
struct CKsPositionQuery::Block {
    KSPROPERTY property = {};
    KSAUDIO_POSITION position = {};
    OVERLAPPED overlapped = {};
    CHandle event;
};

CKsPositionQuery::CKsPositionQuery()
{
    std::unique_ptr<Block> block(new (std::nothrow) Block);
    if (block == nullptr)
        return;
    block->event.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (block->event)
        m_block = std::move(block);
}

CKsPositionQuery::~CKsPositionQuery()
{
    // A kept request may still be written into: its block and event stay.
    if (m_kept)
        static_cast<void>(m_block.release());
}

bool CKsPositionQuery::Read(HANDLE pin, uint64_t* bytes)
{
    if (!Usable())
        return false;
    Block& b = *m_block;
    std::memset(&b.property, 0, sizeof b.property);
    b.property.Set = KSPROPSETID_Audio;
    b.property.Id = KSPROPERTY_AUDIO_POSITION;
    b.property.Flags = KSPROPERTY_TYPE_GET;
    std::memset(&b.position, 0, sizeof b.position);
    std::memset(&b.overlapped, 0, sizeof b.overlapped);
    ResetEvent(b.event.Get());
    // The low bit keeps the completion off any completion port of the handle.
    b.overlapped.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(b.event.Get()) | 1);
    DWORD got = 0;
    if (!Device().deviceIoControl(pin, IOCTL_KS_PROPERTY, &b.property, sizeof b.property, &b.position,
                                  sizeof b.position, &got, &b.overlapped)) {
        if (GetLastError() != ERROR_IO_PENDING)
            return false;
        // No cancel: CancelIo would end this thread's stream requests on the
        // pin as well. A request not answered in time keeps its block.
        if (WaitForSingleObject(b.event.Get(), kPositionWaitMs) != WAIT_OBJECT_0) {
            m_kept = true;
            LogLine(L"KS - the device did not answer a stream position in %u ms, positions not asked again",
                    kPositionWaitMs);
            return false;
        }
        if (!GetOverlappedResult(pin, &b.overlapped, &got, FALSE))
            return false;
    }
    if (got < sizeof b.position)
        return false;
    *bytes = b.position.PlayOffset;
    return true;
}
