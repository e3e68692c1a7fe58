#pragma once

#include "quarnsync/records/content_digest.hpp"
#include "quarnsync/records/record_entry.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <cstddef>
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

struct AssemblyInputs;

// One controller's dataset: fourteen members, each an object of records keyed
// by their identifiers.
//
// The assembly builds a dataset as a view: every member lists its entries as
// pointers to the records of the prepared maps, which the dataset keeps alive
// and which nothing changes once they are emitted. A thousand datasets thus
// cost pointers, not copies of the site, and two datasets built from the same
// prepared maps compare equal without looking into shared records.
//
// Beside the views stands the empty object, without any members: what a
// controller has confirmed before its first confirmation. It differs from
// every dataset the assembly builds, one of fourteen empty members included.
class ControllerDataset {
public:
    // The members in the order of the dataset's format.
    static constexpr std::array<std::string_view, 14> MEMBERS = {
        "accesspoints", "authpoints", "rights",     "timeprofiles",   "holidays",
        "users",        "groups",     "codes",      "media",          "properties",
        "userproperties", "groupproperties", "accesspointproperties", "authpointproperties"};

    // One entry of a member: the record's key and the record, both owned by a
    // prepared map.
    using Entry = RecordEntry;
    using Members = std::array<std::vector<Entry>, MEMBERS.size()>;

    // The empty object: no members at all.
    ControllerDataset() = default;
    // A view over records of the inputs of an assembly, which it keeps alive.
    ControllerDataset(std::shared_ptr<const AssemblyInputs> inputs, Members members);

    // The entries of a member, in order; `index` counts in MEMBERS. None for the empty object.
    std::span<const Entry> member(std::size_t index) const { return entries(index); }
    // As above by name; empty for a name that is no member.
    std::span<const Entry> member(std::string_view name) const;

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
    const std::shared_ptr<const AssemblyInputs>& inputs() const { return _inputs; }

    // A view (this one must be a view) of the same content over the records
    // of later inputs. Each of
    // `replaced` gives a member's entries anew: entry for entry, records of
    // equal content to this view's (the records at the same places in a
    // later generation, found unchanged). The other members are shared with
    // this view, their records with the later inputs. The two views, and the
    // copies of either, are then equal at a glance, and the digest known for
    // this one holds for the other.
    struct Replaced {
        std::size_t index;
        std::vector<Entry> entries;
    };
    ControllerDataset carried_over(std::shared_ptr<const AssemblyInputs> inputs, std::vector<Replaced> replaced) const;

    // Whether the two are known to hold the same content without a look at
    // it: copies of one dataset (a table given again, a controller's
    // confirmed copy), and views carried over from it.
    bool known_equal(const ControllerDataset& other) const;
    // Whether the member's records may stand in many datasets (users, groups,
    // their codes, media and values, time profiles, holidays, property
    // types), so that comparisons and digests of them are worth remembering.
    static bool is_shared_member(std::size_t index);
    // The digest of the content once change detection has computed it,
    // shared with the copies and the views carried over.
    std::optional<ContentDigest>& known_digest() const { return _digest; }

private:
    // What the entries of a view point into; null for the empty object.
    std::shared_ptr<const AssemblyInputs> _inputs;
    // Shared by the copies, which the updater keeps for every controller: a
    // copy costs no copy of the entries, and two copies are equal at a glance.
    // A view carried over shares the members it keeps as they stand.
    using SharedMembers = std::array<std::shared_ptr<const std::vector<Entry>>, MEMBERS.size()>;
    static std::shared_ptr<const SharedMembers> share(Members members);
    const std::vector<Entry>& entries(std::size_t index) const;

    // Null for the empty object.
    std::shared_ptr<const SharedMembers> _members;
    // Shared by the views known to hold the same content: copies, and views
    // carried over to later inputs. Null for the empty object.
    struct SameContent {};
    std::shared_ptr<const SameContent> _same_content;
    mutable std::optional<ContentDigest> _digest;
};

}  // namespace quarnsync
