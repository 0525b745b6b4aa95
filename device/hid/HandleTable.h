// SPDX-License-Identifier: MIT
// The open handles of a HID backend: the number handed out for each and the
// state behind it. Numbers start at 1 and are never reused, so a stale handle
// stays invalid and never reaches another interface.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "device/hid/HidPlatform.h"

// Numbers and their state, for a backend that guards them with a mutex of its
// own (the virtual bus: one mutex for its devices and handles).
template <class State>
class CHandleMap {
public:
    HidHandle Add(State state)
    {
        const HidHandle handle = m_next++;
        m_states.emplace(handle, std::move(state));
        return handle;
    }
    // Null for a handle that is not open.
    State* Find(HidHandle handle)
    {
        auto it = m_states.find(handle);
        return it == m_states.end() ? nullptr : &it->second;
    }
    // Takes the handle out; nothing for one that is not open.
    std::optional<State> Take(HidHandle handle)
    {
        auto it = m_states.find(handle);
        if (it == m_states.end())
            return std::nullopt;
        std::optional<State> state(std::move(it->second));
        m_states.erase(it);
        return state;
    }
    size_t Size() const { return m_states.size(); }

private:
    std::map<HidHandle, State> m_states;
    HidHandle m_next = 1;
};

// The handles of a backend whose calls block outside any lock (hidraw,
// Windows). A call holds its handle's state while it runs, so a Close from
// another thread never pulls the state from under it: Close takes the handle
// out of the table at once and cancels the state, which wakes the call; what
// the state owns (the descriptor, the file) goes with its last holder.
// `State::Cancel()` must wake a call blocked on the handle and fail every later
// one, from any thread, any number of times.
template <class State>
class CHandleTable {
public:
    HidHandle Add(std::shared_ptr<State> state)
    {
        std::lock_guard lock(m_mutex);
        return m_map.Add(std::move(state));
    }
    // Null for a handle that is not open (never was, or closed).
    std::shared_ptr<State> Find(HidHandle handle)
    {
        std::lock_guard lock(m_mutex);
        std::shared_ptr<State>* state = m_map.Find(handle);
        return state ? *state : nullptr;
    }
    // A call blocked on the handle, and every later one, fails; the handle stays open.
    void Cancel(HidHandle handle)
    {
        if (const auto state = Find(handle))
            state->Cancel();
    }
    // The handle is no longer open; a call still running on it fails.
    void Close(HidHandle handle)
    {
        std::optional<std::shared_ptr<State>> state;
        {
            std::lock_guard lock(m_mutex);
            state = m_map.Take(handle);
        }
        if (state)
            (*state)->Cancel();
    }
    size_t Size() const
    {
        std::lock_guard lock(m_mutex);
        return m_map.Size();
    }

private:
    mutable std::mutex m_mutex;
    CHandleMap<std::shared_ptr<State>> m_map;
};
