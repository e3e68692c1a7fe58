#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace quarnsync {

// Positions in a list of records, found by the record's key text: a flat
// open-addressing table, one slot per position, for building maps of
// hundreds of thousands of records without a node allocation per record.
class TextIndex {
public:
    static constexpr std::uint32_t absent = UINT32_MAX;

    // Room for `expected` positions without growing.
    explicit TextIndex(std::size_t expected = 0) { rebuild_for(expected); }

    // The position filed under `text`, or `absent`; `text_at(position)` gives the key text of a filed position.
    template <class TextAt>
    std::uint32_t find(std::string_view text, TextAt&& text_at) const {
        const std::uint32_t hash = hash_of(text);
        for (std::size_t slot = hash & _mask;; slot = (slot + 1) & _mask) {
            const Slot& entry = _slots[slot];
            if (entry.position == absent) return absent;
            if (entry.hash == hash && text_at(entry.position) == text) return entry.position;
        }
    }

    // The position filed under `text`; when there is none, files `position` under it and returns `position`.
    template <class TextAt>
    std::uint32_t find_or_add(std::string_view text, std::uint32_t position, TextAt&& text_at) {
        if ((_count + 1) * 2 > _slots.size()) grow();
        const std::uint32_t hash = hash_of(text);
        for (std::size_t slot = hash & _mask;; slot = (slot + 1) & _mask) {
            Slot& entry = _slots[slot];
            if (entry.position == absent) {
                entry = Slot{hash, position};
                ++_count;
                return position;
            }
            if (entry.hash == hash && text_at(entry.position) == text) return entry.position;
        }
    }

private:
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t position = absent;
    };

    // The slot a text starts from is its hash's: growing moves the slots
    // without reading a text again (texts the positions stand for may lie
    // anywhere in memory).
    static std::uint32_t hash_of(std::string_view text) {
        const std::uint64_t hash = std::hash<std::string_view>{}(text);
        return static_cast<std::uint32_t>(hash ^ (hash >> 32));
    }

    void rebuild_for(std::size_t expected) {
        std::size_t size = 16;
        while (size < expected * 2) size *= 2;
        _slots.assign(size, Slot{});
        _mask = size - 1;
        _count = 0;
    }

    void grow() {
        const std::size_t count = _count;
        std::vector<Slot> old = std::move(_slots);
        rebuild_for(old.size());
        for (const Slot& entry : old) {
            if (entry.position == absent) continue;
            std::size_t slot = entry.hash & _mask;
            while (_slots[slot].position != absent) slot = (slot + 1) & _mask;
            _slots[slot] = entry;
        }
        _count = count;
    }

    std::vector<Slot> _slots;
    std::size_t _mask = 0;
    std::size_t _count = 0;
};

}  // namespace quarnsync
