#pragma once
#include <windows.h>

// A critical section that lives exactly as long as its owner.
class CCritSect {
public:
    CCritSect() { InitializeCriticalSection(&m_cs); }
    virtual ~CCritSect() { DeleteCriticalSection(&m_cs); }
    CCritSect(const CCritSect&) = delete;
    CCritSect& operator=(const CCritSect&) = delete;

    void Enter() { EnterCriticalSection(&m_cs); }
    bool TryEnter() { return TryEnterCriticalSection(&m_cs) != FALSE; }
    void Leave() { LeaveCriticalSection(&m_cs); }

private:
    CRITICAL_SECTION m_cs;
};

// Holds a CCritSect for one scope.
class CAutoLock {
public:
    explicit CAutoLock(CCritSect& cs) : m_cs(cs) { m_cs.Enter(); }
    ~CAutoLock() { m_cs.Leave(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

private:
    CCritSect& m_cs;
};
