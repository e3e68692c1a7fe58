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
        const std::uint64_t hash = hash_of(text);
        for (std::size_t slot = hash & _mask;; slot = (slot + 1) & _mask) {
            const Slot& entry = _slots[slot];
            if (entry.position == absent) return absent;
            if (entry.hash == static_cast<std::uint32_t>(hash >> 32) && text_at(entry.position) == text) {
                return entry.position;
            }
        }
    }

    // The position filed under `text`; when there is none, files `position` under it and returns `position`.
    template <class TextAt>
    std::uint32_t find_or_add(std::string_view text, std::uint32_t position, TextAt&& text_at) {
        if ((_count + 1) * 2 > _slots.size()) grow(text_at);
        const std::uint64_t hash = hash_of(text);
        for (std::size_t slot = hash & _mask;; slot = (slot + 1) & _mask) {
            Slot& entry = _slots[slot];
            if (entry.position == absent) {
                entry = Slot{static_cast<std::uint32_t>(hash >> 32), position};
                ++_count;
                return position;
            }
            if (entry.hash == static_cast<std::uint32_t>(hash >> 32) && text_at(entry.position) == text) {
                return entry.position;
            }
        }
    }

private:
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t position = absent;
    };

    static std::uint64_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

    void rebuild_for(std::size_t expected) {
        std::size_t size = 16;
        while (size < expected * 2) size *= 2;
        _slots.assign(size, Slot{});
        _mask = size - 1;
        _count = 0;
    }

    template <class TextAt>
    void grow(TextAt& text_at) {
        std::vector<Slot> old = std::move(_slots);
        rebuild_for(old.size());
        for (const Slot& entry : old) {
            if (entry.position != absent) find_or_add(text_at(entry.position), entry.position, text_at);
        }
    }

    std::vector<Slot> _slots;
    std::size_t _mask = 0;
    std::size_t _count = 0;
};

}  // namespace quarnsync
