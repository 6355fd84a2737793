// The class factory linked in, with creators of the test's own: nothing that
// a creator throws may leave CreateInstance (it would cross into the host).
#include <gtest/gtest.h>
#include <windows.h>

#include <new>
#include <stdexcept>

#include "base/guids.h"
#include "com/class_factory.h"

namespace {

CUnknown* ThrowsBadAlloc(IUnknown*, HRESULT*) { throw std::bad_alloc(); }
CUnknown* ThrowsRuntimeError(IUnknown*, HRESULT*) { throw std::runtime_error("creator"); }
CUnknown* ThrowsInt(IUnknown*, HRESULT*) { throw 7; }

TEST(ClassFactoryBoundary, WhatACreatorThrowsBecomesAFailedCreation)
{
    const struct {
        const char* what;
        CreatorFunction create;
    } cases[] = {
        {"out of memory", ThrowsBadAlloc},
        {"a standard exception", ThrowsRuntimeError},
        {"anything else", ThrowsInt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const FactoryTemplate entry = {&CLSID_HolbrixASIO, c.create};
        CClassFactory* factory = new CClassFactory(&entry);
        factory->AddRef();
        int sentinel = 0;
        void* out = &sentinel;
        EXPECT_EQ(E_OUTOFMEMORY, factory->CreateInstance(nullptr, CLSID_HolbrixASIO, &out));
        EXPECT_EQ(nullptr, out);
        EXPECT_EQ(0u, factory->Release());
    }
}

}  // namespace
