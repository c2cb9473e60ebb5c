// Table-driven dispatch of window messages and button clicks to member functions.
#pragma once

#include <windows.h>

#include <cstddef>
#include <type_traits>

class CWnd;

// Calls the handler for one message; returns the message's result.
using MessageThunk = LRESULT (*)(CWnd& wnd, WPARAM wParam, LPARAM lParam);

struct MessageMapEntry {
    UINT message;
    UINT controlId;  // WM_COMMAND only
    UINT notifyCode; // WM_COMMAND only
    MessageThunk thunk;
};

// A class's own entries and the map of its base class, searched when no entry matches.
struct MessageMap {
    const MessageMap* base;
    const MessageMapEntry* entries;
    std::size_t count;

    const MessageMapEntry* Find(UINT message, UINT controlId, UINT notifyCode) const
    {
        for (const MessageMap* map = this; map != nullptr; map = map->base) {
            for (std::size_t i = 0; i < map->count; ++i) {
                const MessageMapEntry& e = map->entries[i];
                if (e.message != message) continue;
                if (message == WM_COMMAND &&
                    (e.controlId != controlId || e.notifyCode != notifyCode))
                    continue;
                return &e;
            }
        }
        return nullptr;
    }
};

namespace framework_detail {

template <class>
struct HandlerClass;
template <class C, class R, class... A>
struct HandlerClass<R (C::*)(A...)> {
    using type = C;
};

// Adapts the handler shapes the dialogs use: f(), f() returning a handle, f(UINT, LPARAM).
template <auto Handler>
LRESULT Invoke(CWnd& wnd, WPARAM wParam, LPARAM lParam)
{
    using H = decltype(Handler);
    using C = typename HandlerClass<H>::type;
    C& self = static_cast<C&>(wnd);
    if constexpr (std::is_invocable_v<H, C&>) {
        using R = std::invoke_result_t<H, C&>;
        if constexpr (std::is_void_v<R>) {
            (self.*Handler)();
            return 0;
        } else {
            return reinterpret_cast<LRESULT>((self.*Handler)());
        }
    } else {
        (self.*Handler)(static_cast<UINT>(wParam), lParam);
        return 0;
    }
}

} // namespace framework_detail

template <UINT Message, auto Handler>
constexpr MessageMapEntry OnMessage()
{
    return {Message, 0, 0, &framework_detail::Invoke<Handler>};
}

template <UINT ControlId, auto Handler>
constexpr MessageMapEntry OnClicked()
{
    return {WM_COMMAND, ControlId, BN_CLICKED, &framework_detail::Invoke<Handler>};
}

// Declares the class's map; its source file defines messageEntries and messageMap.
#define FRAMEWORK_MESSAGE_MAP()                                                                    \
protected:                                                                                         \
    static const MessageMapEntry messageEntries[];                                                 \
    static const MessageMap messageMap;                                                            \
    const MessageMap* GetMessageMap() const override                                               \
    {                                                                                              \
        return &messageMap;                                                                        \
    }
