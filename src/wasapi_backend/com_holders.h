#pragma once
// Small owners for what the WASAPI back end gets from COM: one interface
// reference, one property value, one CoTaskMem block. Each is released once,
// by a destructor that cannot fail.
#include <windows.h>
#include <objbase.h>
#include <propidl.h>

template <class Interface>
class CComRef {
public:
    CComRef() = default;
    ~CComRef() { Reset(); }
    CComRef(const CComRef&) = delete;
    CComRef& operator=(const CComRef&) = delete;

    Interface* Get() const { return m_p; }
    Interface* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    // For calls that hand out a reference: the old one goes first.
    Interface** Out()
    {
        Reset();
        return &m_p;
    }
    void** OutVoid() { return reinterpret_cast<void**>(Out()); }
    void Reset()
    {
        Interface* p = m_p;
        m_p = nullptr;
        if (p != nullptr)
            p->Release();
    }
    void Swap(CComRef& other)
    {
        Interface* p = m_p;
        m_p = other.m_p;
        other.m_p = p;
    }

private:
    Interface* m_p = nullptr;
};

class CPropVariant {
public:
    CPropVariant() { PropVariantInit(&m_value); }
    ~CPropVariant() { PropVariantClear(&m_value); }
    CPropVariant(const CPropVariant&) = delete;
    CPropVariant& operator=(const CPropVariant&) = delete;

    PROPVARIANT* Out()
    {
        PropVariantClear(&m_value);
        return &m_value;
    }
    const PROPVARIANT& Value() const { return m_value; }

private:
    PROPVARIANT m_value;
};

template <class T>
class CTaskMem {
public:
    CTaskMem() = default;
    ~CTaskMem() { CoTaskMemFree(m_p); }
    CTaskMem(const CTaskMem&) = delete;
    CTaskMem& operator=(const CTaskMem&) = delete;

    T** Out()
    {
        CoTaskMemFree(m_p);
        m_p = nullptr;
        return &m_p;
    }
    T* Get() const { return m_p; }

private:
    T* m_p = nullptr;
};
