#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace quarnsync {

// The views of one generation of a prepared model, by position: every view
// its own, or the views of an earlier generation with a few of its own
// standing in their places. A generation seen through rows changed in place
// (or renamed) thus costs the views that changed, not a copy of every view.
//
// The shared views point into what their generation holds (its rows, its
// names), so whoever shares them keeps that generation alive with them.
template <class View>
class SharedViews {
public:
    SharedViews() = default;
    explicit SharedViews(std::vector<View> views) : _views(std::move(views)) {}

    // Moving keeps every view where it is; a copy would move the views of
    // its own, at which others may point.
    SharedViews(const SharedViews&) = delete;
    SharedViews& operator=(const SharedViews&) = delete;
    SharedViews(SharedViews&&) = default;
    SharedViews& operator=(SharedViews&&) = default;

    std::size_t size() const { return _base != nullptr ? _base->size() : _views.size(); }
    const View& operator[](std::size_t position) const {
        if (_base == nullptr) return _views[position];
        if (!_own[position]) return (*_base)[position];
        const auto found = std::lower_bound(_own_positions.begin(), _own_positions.end(), position);
        return _views[static_cast<std::size_t>(found - _own_positions.begin())];
    }

    // Whether these share the views of an earlier generation.
    bool sharing() const { return _base != nullptr; }
    // Every view when not sharing; else the views of their own, in the
    // order of own_positions().
    std::vector<View>& own_views() { return _views; }
    const std::vector<View>& own_views() const { return _views; }
    // The positions of the views of their own, ascending; none when not sharing.
    const std::vector<std::uint32_t>& own_positions() const { return _own_positions; }
    // The views shared, or every view when not sharing: the views of one
    // generation that held them all.
    const std::vector<View>& flat() const { return _base != nullptr ? *_base : _views; }

    // The positions views carried from `previous` hold of their own when
    // those at `changed` (ascending) change: those of `previous` too.
    static std::vector<std::uint32_t> own_after(const SharedViews& previous,
                                                std::span<const std::uint32_t> changed) {
        std::vector<std::uint32_t> own;
        own.reserve(previous._own_positions.size() + changed.size());
        std::set_union(previous._own_positions.begin(), previous._own_positions.end(), changed.begin(),
                       changed.end(), std::back_inserter(own));
        own.erase(std::unique(own.begin(), own.end()), own.end());
        return own;
    }

    // Whether views can share those of `previous`: when these share views
    // themselves, or are held by `holder` (the generation that holds them;
    // null when that is not held by a shared_ptr).
    static bool can_share(const SharedViews& previous, const std::shared_ptr<const void>& holder) {
        return previous.sharing() || holder != nullptr;
    }
    // The most views of their own worth sharing the others of `views` for.
    // Views of their own are copied on into every later generation that
    // shares the rest, so many views share while a sixty-fourth at most are
    // their own, a few while a quarter.
    static std::size_t most_own(std::size_t views) {
        return std::max(views / 64, std::min<std::size_t>(views / 4, 4096));
    }

    // Views sharing those `previous` share (or hold, when not sharing:
    // `holder` is then the generation that holds them), with the views at
    // `own` (ascending) their own: each a copy of previous's, which
    // `adjust(view, position)` puts right. Room for them is made first, so
    // that they stay where they are built.
    template <class Adjust>
    static SharedViews sharing(const SharedViews& previous, std::shared_ptr<const void> holder,
                               std::vector<std::uint32_t> own, Adjust&& adjust) {
        SharedViews views;
        if (previous.sharing()) {
            views._base = previous._base;
            views._holder = previous._holder;
            views._own = previous._own;
        } else {
            views._base = &previous._views;
            views._holder = std::move(holder);
            views._own.assign(previous._views.size(), false);
        }
        views._views.reserve(own.size());
        for (const std::uint32_t position : own) {
            views._own[position] = true;
            adjust(views._views.emplace_back(previous[position]), position);
        }
        views._own_positions = std::move(own);
        return views;
    }

private:
    std::vector<View> _views;
    const std::vector<View>* _base = nullptr;
    std::shared_ptr<const void> _holder;
    std::vector<std::uint32_t> _own_positions;
    std::vector<bool> _own;
};

}  // namespace quarnsync
