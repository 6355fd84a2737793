#pragma once
// A pin's stream position (KSPROPERTY_AUDIO_POSITION), read from a streaming
// thread: the request's memory and event are made once, before the stream
// runs, so a read allocates nothing. For a streaming (not looped) pin the
// position counts bytes from the start of the pin's stream: played on a
// render pin, captured on a capture pin.
#include <windows.h>

#include <cstdint>
#include <memory>

class CKsPositionQuery {
public:
    CKsPositionQuery();
    ~CKsPositionQuery();
    CKsPositionQuery(const CKsPositionQuery&) = delete;
    CKsPositionQuery& operator=(const CKsPositionQuery&) = delete;

    // False when its memory or event could not be had, or once the device
    // kept a request (it is not asked again).
    bool Usable() const { return m_block != nullptr && !m_kept; }
    // The pin's PlayOffset in bytes. False when the device does not answer
    // the property within a few milliseconds, or refuses it.
    bool Read(HANDLE pin, uint64_t* bytes);

private:
    struct Block;
    std::unique_ptr<Block> m_block;
    bool m_kept = false;
};
