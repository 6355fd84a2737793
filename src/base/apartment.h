#pragma once
// A thread's place in the multithreaded apartment for the length of a scope:
// a host call on a thread that never joined COM (COM refuses it every
// object), or a streaming thread whose streams are COM objects. A thread
// already in either apartment stays as it is.
#include <objbase.h>

class CMtaMember {
public:
    explicit CMtaMember(bool join = true)
        : m_joined(join && SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
    {
    }
    ~CMtaMember()
    {
        if (m_joined)
            CoUninitialize();
    }
    CMtaMember(const CMtaMember&) = delete;
    CMtaMember& operator=(const CMtaMember&) = delete;

private:
    bool m_joined;
};
