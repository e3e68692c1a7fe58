#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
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
    // The positions of the views of their own, ascending; none when not sharing.
    const std::vector<std::uint32_t>& own_positions() const { return _own_positions; }
    // The views shared, or every view when not sharing: the views of one
    // generation that held them all.
    const std::vector<View>& flat() const { return _base != nullptr ? *_base : _views; }

    // The most views of their own worth sharing the others of `views` for.
    // Views of their own are copied on into every later generation that
    // shares the rest, so many views share while a sixty-fourth at most are
    // their own, a few while a quarter.
    static std::size_t most_own(std::size_t views) {
        return std::max(views / 64, std::min<std::size_t>(views / 4, 4096));
    }

    // What views carried from others need to share them: the generation
    // that holds the views shared, and the positions of the views of their own.
    struct Carrying {
        std::shared_ptr<const void> holder;
        std::vector<std::uint32_t> own;
    };
    // Carrying views from `previous`, held by `holder` (the generation whose
    // views they are), when those at `changed` (ascending) change: the views
    // of their own are those of `previous` and the changed ones. None when
    // sharing is not worth it, or `holder` is held by no shared_ptr.
    template <class Holder>
    static std::optional<Carrying> carrying(const SharedViews& previous, const Holder& holder,
                                            std::span<const std::uint32_t> changed) {
        Carrying carrying;
        if (!previous.sharing()) {
            carrying.holder = holder.weak_from_this().lock();
            if (carrying.holder == nullptr) return std::nullopt;
        }
        carrying.own.reserve(previous._own_positions.size() + changed.size());
        std::set_union(previous._own_positions.begin(), previous._own_positions.end(), changed.begin(),
                       changed.end(), std::back_inserter(carrying.own));
        carrying.own.erase(std::unique(carrying.own.begin(), carrying.own.end()), carrying.own.end());
        if (carrying.own.size() > most_own(previous.size())) return std::nullopt;
        return carrying;
    }

    // Views sharing those `previous` share (or hold), with the views at
    // `carrying.own` their own: each a copy of previous's, which
    // `adjust(view, position)` puts right. Room for them is made first, so
    // that they stay where they are built.
    template <class Adjust>
    static SharedViews sharing(const SharedViews& previous, Carrying carrying, Adjust&& adjust) {
        SharedViews views;
        if (previous.sharing()) {
            views._base = previous._base;
            views._holder = previous._holder;
            views._own = previous._own;
        } else {
            views._base = &previous._views;
            views._holder = std::move(carrying.holder);
            views._own.assign(previous._views.size(), false);
        }
        views._views.reserve(carrying.own.size());
        for (const std::uint32_t position : carrying.own) {
            views._own[position] = true;
            adjust(views._views.emplace_back(previous[position]), position);
        }
        views._own_positions = std::move(carrying.own);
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
