#pragma once

#include "quarnsync/delivery/content_digest.hpp"
#include "quarnsync/preparations/accesspoint_rights.hpp"
#include "quarnsync/preparations/grouped_entries.hpp"
#include "quarnsync/preparations/users_groups.hpp"
#include "quarnsync/records/records.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quarnsync {


// One controller's dataset: fourteen members, each an object of records keyed
// by their identifiers.
//
// The assembly builds a dataset as a view: every member lists its entries as
// pointers to the records of the prepared maps, which the dataset keeps alive
// and which nothing changes once they are emitted. A thousand datasets thus
// cost pointers, not copies of the site, and two datasets built from the same
// prepared maps compare equal without looking into shared records.
//
// A dataset can also be given as a JSON object (as the controller sees it);
// its members are then read from that object.
class ControllerDataset {
public:
    // The members in the order of the dataset's format.
    static constexpr std::array<std::string_view, 14> MEMBERS = {
        "accesspoints", "authpoints", "rights",     "timeprofiles",   "holidays",
        "users",        "groups",     "codes",      "media",          "properties",
        "userproperties", "groupproperties", "accesspointproperties", "authpointproperties"};

    // The place of a member in MEMBERS; MEMBERS.size() for a name that is none.
    static constexpr std::size_t index_of(std::string_view name) {
        std::size_t index = 0;
        while (index < MEMBERS.size() && MEMBERS[index] != name) ++index;
        return index;
    }
    // The members found by position (see placed()).
    static constexpr std::size_t RIGHTS = 2;
    static constexpr std::size_t USERS = 5;
    static constexpr std::size_t GROUPS = 6;
    static constexpr std::size_t CODES = 7;
    static constexpr std::size_t MEDIA = 8;

    // The nine prepared inputs of an assembly. A dataset finds its records in
    // them, so it shares them and keeps them alive.
    struct Inputs {
        Records accesspoints;
        Records accesspoint_authpoints;
        GroupedRights accesspoint_rights;
        Records time_profiles;
        Records holidays;
        SharedUsersGroups users_groups;
        GroupedRecords user_codes;
        GroupedRecords user_media;
        Records properties;
    };

    // One entry of a member: the record's key and the record, both owned by a
    // prepared map or by the dataset's own JSON object.
    using Entry = RecordEntry;
    using Members = std::array<std::vector<Entry>, MEMBERS.size()>;

    // Where the records of the members found by position stand in the
    // inputs: users and groups among the users and groups, rights among the
    // prepared rights, codes and media among the views of their groupings.
    // Positions stay valid in later inputs that keep every record at its
    // place, so that a dataset those inputs change nothing in is carried to
    // them as it is.
    using Positions = std::array<std::vector<std::uint32_t>, MEMBERS.size()>;

    // A member's entries in order, looked up by position or listed.
    class MemberEntries {
    public:
        class iterator {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = Entry;
            using difference_type = std::ptrdiff_t;
            using pointer = void;
            using reference = Entry;

            iterator() = default;
            iterator(const MemberEntries* entries, std::size_t index) : _entries(entries), _index(index) {}
            Entry operator*() const { return (*_entries)[_index]; }
            iterator& operator++() {
                ++_index;
                return *this;
            }
            iterator operator++(int) {
                iterator before = *this;
                ++_index;
                return before;
            }
            friend bool operator==(const iterator& left, const iterator& right) { return left._index == right._index; }

        private:
            const MemberEntries* _entries = nullptr;
            std::size_t _index = 0;
        };

        MemberEntries() = default;
        explicit MemberEntries(std::span<const Entry> entries) : _entries(entries.data()), _size(entries.size()) {}
        // Users and groups among the entries of their record list, codes and
        // media among the views of their grouping, rights among the prepared rights.
        MemberEntries(const Inputs& inputs, std::size_t member, std::span<const std::uint32_t> positions);

        std::size_t size() const { return _size; }
        bool empty() const { return _size == 0; }
        Entry operator[](std::size_t index) const {
            if (_positions == nullptr) return _entries[index];
            if (_list != nullptr) return _list->at(_positions[index]);
            if (_grouped != nullptr) return _grouped->view_entry(_positions[index]);
            return _rights->entry(_positions[index]);
        }
        iterator begin() const { return iterator(this, 0); }
        iterator end() const { return iterator(this, _size); }

    private:
        // The entries listed, or (with positions) those found by position.
        const Entry* _entries = nullptr;
        const std::uint32_t* _positions = nullptr;
        std::size_t _size = 0;
        const RecordList* _list = nullptr;
        const GroupedEntries* _grouped = nullptr;
        const AccesspointRights* _rights = nullptr;
    };

    // The empty object: no members at all.
    ControllerDataset() = default;
    // A view over records of the inputs of an assembly, which it keeps alive:
    // the members found by position (see placed()) in `positions`, the
    // others in `members`.
    ControllerDataset(std::shared_ptr<const Inputs> inputs, Members members, Positions positions);

    // Whether the member at `index` is found by position: users, groups,
    // rights, codes and media.
    static bool placed(std::size_t index);

    // The entries of a member, in order; `index` counts in MEMBERS. None for the empty object.
    MemberEntries member(std::size_t index) const;
    // As above by name; empty for a name that is no member.
    MemberEntries member(std::string_view name) const;
    // The positions of a member found by position; empty for any other.
    std::span<const std::uint32_t> positions(std::size_t index) const;

    // True for the empty object.
    bool empty() const;

    // The dataset as one JSON object (the fourteen members in order; none
    // for the empty object), in storage of its own: an arena, given back as
    // a whole when the object and everything moved out of it are gone.
    boost::json::object to_json() const;
    // Only the named members, those that it has, in the order named.
    boost::json::object to_json(std::initializer_list<std::string_view> names) const;

    // Appends the text of to_json() as boost::json::serialize writes it,
    // without building the JSON object.
    void append_json(std::string& out) const;

    // The inputs of the assembly a view was built from; null for the empty object.
    const std::shared_ptr<const Inputs>& inputs() const { return _inputs; }

    // The positions, by member found by position, whose records changed
    // from one generation of inputs to the next: few, listed in ascending
    // order, or every position of a member. Kept by the datasets rebound
    // with them, a controller's confirmed copy among them.
    struct ChangedPositions {
        std::array<std::vector<std::uint32_t>, MEMBERS.size()> positions;
        std::array<bool, MEMBERS.size()> every{};
        // Members whose positions a rebound view may list otherwise (see
        // replace_positions): compared whole. Those of a member replaced are
        // listed as every position.
        std::array<bool, MEMBERS.size()> replaced{};

        bool any(std::size_t member) const { return every[member] || !positions[member].empty(); }
        bool contains(std::size_t member, std::uint32_t position) const {
            return every[member] ||
                   std::binary_search(positions[member].begin(), positions[member].end(), position);
        }
    };

    // Puts the contents of `datasets` into one block: those that are views
    // holding the only reference to their content, as an assembly makes
    // them. A table of them is then copied (with every pass) without a trip
    // to memory for each dataset. The block stays while any of them does.
    static void keep_together(std::span<ControllerDataset* const> datasets);

    // The same view (this one must be a view) over later inputs in which
    // every record it finds by position stands at the same place, and which
    // share the inputs of its other members. Without `changed`, of the same
    // content: equal to this one at a glance, with the digest known for it.
    // With it (the positions whose records are written otherwise there, of
    // which this view holds some), a content of its own that differs from
    // this one's at most in those records.
    ControllerDataset rebound(std::shared_ptr<const Inputs> inputs,
                              std::shared_ptr<const ChangedPositions> changed = nullptr) const;
    // The same, in place: this dataset becomes the view rebound from itself.
    void rebind(std::shared_ptr<const Inputs> inputs, std::shared_ptr<const ChangedPositions> changed = nullptr);
    // The member found by position lists `positions` instead, the others
    // stay as they are: after rebind() with changes that mark `member`
    // replaced, its records added, removed or moved to other owners; after
    // rebind() without changes, the same records at their places among the
    // new inputs.
    void replace_positions(std::size_t member, std::vector<std::uint32_t> positions);
    // When this view was rebound with changes from `other` (or from a copy of
    // it): the positions that may differ between the two; null otherwise.
    const ChangedPositions* changed_since(const ControllerDataset& other) const;

    // Whether the two are known to hold the same content without a look at
    // it: copies of one dataset (a table given again, a controller's
    // confirmed copy), and views rebound from it without changes.
    bool known_equal(const ControllerDataset& other) const;
    // Whether the member's records may stand in many datasets (users, groups,
    // their codes, media and values, time profiles, holidays, property
    // types), so that comparisons and digests of them are worth remembering.
    static bool is_shared_member(std::size_t index);
    // The digest of the content once change detection has computed it,
    // shared with the copies and the views rebound without changes.
    std::optional<ContentDigest>& known_digest() const { return _digest; }

private:
    // What the entries of a view point into; null for the empty object.
    std::shared_ptr<const Inputs> _inputs;
    // Shared by the copies, which the updater keeps for every controller, and
    // by the views rebound to later inputs: neither costs a copy of the
    // entries.
    struct Content {
        Members members;
        Positions positions;
    };

    // Null for the empty object.
    std::shared_ptr<const Content> _content;
    // A token of the content, the same for the views known to hold the same
    // content: copies, and views rebound to later inputs. A number rather
    // than a shared object, so that a copy of a table of a thousand datasets
    // reads nothing outside it. None (0) for the empty object.
    static std::uint64_t new_content_token();
    std::uint64_t _same_content = 0;
    // After a rebinding with changes: the content rebound from, and the
    // positions whose records changed since.
    std::uint64_t _rebound_from = 0;
    std::shared_ptr<const ChangedPositions> _changed;
    mutable std::optional<ContentDigest> _digest;
};

static_assert(ControllerDataset::index_of("rights") == ControllerDataset::RIGHTS &&
              ControllerDataset::index_of("users") == ControllerDataset::USERS &&
              ControllerDataset::index_of("groups") == ControllerDataset::GROUPS &&
              ControllerDataset::index_of("codes") == ControllerDataset::CODES &&
              ControllerDataset::index_of("media") == ControllerDataset::MEDIA);

}  // namespace quarnsync
