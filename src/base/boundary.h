#pragma once
// The one rule at the DLL's edges: no C++ exception leaves an export, a COM or
// IASIO method, a window or dialog procedure, or a thread entry. Each such body
// runs through Guarded, which turns anything thrown into that operation's
// failure answer (a host cannot catch our exceptions, and an exception that
// crosses a C or COM frame ends the host's process).
#include <new>
#include <utility>

template <class Result, class Body>
Result Guarded(Result onFailure, Body&& body) noexcept
{
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return onFailure;
    }
}

template <class Body>
void GuardedVoid(Body&& body) noexcept
{
    try {
        std::forward<Body>(body)();
    } catch (...) {
    }
}
