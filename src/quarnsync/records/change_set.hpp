#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quarnsync {

// What differs between a generation of a model's rows and the generation
// read before it. A row is found again by its "id" as written: in the place
// the rows before it lead to, so that rows added or removed shift the rest;
// else among the rows before not found yet, the first of its id first. A row
// without an id of its own (no record, no "id", or one that is an object or
// a list) is found only in its place. A row found again is changed when its
// bytes differ; a row not found again is added, or removed.
class ChangeSet {
public:
    // A row found again, written otherwise than before. Positions take 32
    // bits, as in the indexes of the rows, so that the changes of a model
    // rewritten whole stay small beside its rows.
    struct Changed {
        std::uint32_t position;       // among the new rows
        std::uint32_t last_position;  // among the rows before
        std::uint32_t first_column;
        std::uint32_t column_count;
    };

    // Against no generation: whoever reads it knows nothing of the rows before.
    ChangeSet() = default;
    // Against the generation `against` (RowTable::generation), nothing changed yet.
    explicit ChangeSet(std::uint64_t against) : _against(against) {}

    // Changes of rows against themselves: in place, nothing changed.
    static const ChangeSet& none();

    // The generation these are the changes against; 0 for none.
    std::uint64_t against() const { return _against; }
    // Whether the new rows stand row for row where the ones before stood: as
    // many, each with the "id" of the one before at its place (or, like it,
    // without one). Then nothing is added or removed, and every changed row
    // is at its old place.
    bool in_place() const { return _in_place; }
    // Whether every row was found again where the rows before it led (rows
    // added or removed between them), none only by its id once every row
    // was read. Then the rows before that are not removed are found again
    // one after another; when not, they may be as well.
    bool in_order() const { return _in_order; }
    // Whether no row is added, removed or changed (the rows may still stand elsewhere).
    bool unchanged() const { return _added.empty() && _removed.empty() && _changed.empty(); }

    // Positions among the new rows, ascending.
    std::span<const std::uint32_t> added() const { return _added; }
    // Positions among the rows before, ascending.
    std::span<const std::uint32_t> removed() const { return _removed; }
    // By ascending new position.
    std::span<const Changed> changed() const { return _changed; }

    // The names of the fields whose values differ in the changed row, or
    // that only one of its two forms has; none when only the order of its
    // fields differs, or when neither form is a record. The names are the
    // new generation's, which must live as long as these are read.
    std::span<const std::string_view> columns(const Changed& row) const {
        return std::span<const std::string_view>(_columns).subspan(row.first_column, row.column_count);
    }
    // Whether any of `names` is among the changed row's columns.
    bool touches(const Changed& row, std::span<const std::string_view> names) const;

    // By new position, for `count` new rows: whether the row is changed.
    std::vector<bool> changed_rows(std::size_t count) const;

    // For the reader that finds the changes: the new rows do not stand in
    // place; a row added, removed or changed.
    void set_moved() { _in_place = false; }
    // A row found again out of the order of the rows before.
    void set_out_of_order() {
        _in_place = false;
        _in_order = false;
    }
    void add_added(std::size_t position) { _added.push_back(static_cast<std::uint32_t>(position)); }
    void add_removed(std::size_t last_position) { _removed.push_back(static_cast<std::uint32_t>(last_position)); }
    void add_changed(std::size_t position, std::size_t last_position, std::span<const std::string_view> columns);
    // Puts the changed rows in the order of their new positions, after rows
    // found again out of that order.
    void sort_changed();

    // The bytes the changes take, for measurements.
    std::size_t memory_bytes() const;

private:
    std::uint64_t _against = 0;
    bool _in_place = true;
    bool _in_order = true;
    std::vector<std::uint32_t> _added;
    std::vector<std::uint32_t> _removed;
    std::vector<Changed> _changed;
    std::vector<std::string_view> _columns;
};

}  // namespace quarnsync
