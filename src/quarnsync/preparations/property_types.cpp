/*
 * Turns property definitions into the controller's property types, each with its path of labels
 * and its value specification. The definitions are keyed by id, and a path is worked out for every
 * one of them by position in that map. Only then are the types filtered by their propertyType and
 * path, since the filter needs the finished paths. The records are local copies, so the ones kept
 * can be moved into the result.
 */
#include "quarnsync/preparations/property_types.hpp"
#include "quarnsync/records/json_values.hpp"

#include "quarnsync/codes.hpp"
#include "quarnsync/data_error.hpp"
#include "quarnsync/service/log.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quarnsync {

namespace json = boost::json;

namespace {

const std::string_view types_model = wire_name(Models::properties);
const std::string_view specs_model = wire_name(Models::property_value_specs);

// Accepts a zero given as a number or written as text. Null, booleans and texts that are no number
// are not zero, so the type holding them is not dropped on this account.
bool is_number_zero(const json::value& value) {
    switch (value.kind()) {
    case json::kind::int64: return value.get_int64() == 0;
    case json::kind::uint64: return value.get_uint64() == 0;
    case json::kind::double_: return value.get_double() == 0.0;
    case json::kind::string: {
        const auto written = written_number_text(value);
        if (!written) return false;
        const WrittenValue number = written_value(*written);
        // A number out of range does not count as zero, whatever its value reads.
        return number.in_range && number.value == 0.0;
    }
    default: return false;
    }
}

bool is_text(const json::value& value, std::string_view text) {
    const auto* string = value.if_string();
    return string != nullptr && std::string_view(*string) == text;
}

// Paths of all property types, by position in the keyed map. Each type's
// parent chain is walked once; a type met again on the walk under way closes a cycle.
std::vector<json::array> resolve_paths(const RecordMap& types) {
    // on_walk marks the types of the climb under way, resolved those whose path is final; only the
    // former reveal a cycle.
    enum class Mark : std::uint8_t { unvisited, on_walk, resolved };
    std::vector<Mark> marks(types.size(), Mark::unvisited);
    std::vector<json::array> paths(types.size());
    std::vector<std::size_t> walk;

    for (std::size_t start = 0; start < types.size(); ++start) {
        // Climb until the root or an already resolved type.
        std::optional<std::size_t> resolved_parent;
        std::size_t current = start;
        while (marks[current] == Mark::unvisited) {
            marks[current] = Mark::on_walk;
            walk.push_back(current);
            const json::object& type = types.begin()[current].value().get_object();
            // Checked on the way up, so that the descent can read the label with at().
            required_field(type, "label", types_model);
            const json::value& parent_value = required_field(type, "parentId", types_model);
            const IdText parent(parent_value);
            // Parent 0 means the root and is tested before the look-up, so it needs no row of its
            // own.
            if (parent.is_identifier() && parent.text() == "0") {
                break;
            }
            const auto parent_entry = parent.is_identifier() ? types.find(parent.text()) : types.end();
            if (parent_entry == types.end()) {
                throw DataError(types_model, row_id_of(type), "parentId",
                                fmt::format("field 'parentId' names {}, which is not a property",
                                            json_text(parent_value)));
            }
            const auto parent_index = static_cast<std::size_t>(parent_entry - types.begin());
            // With 5 under 7 and 7 under 5, a walk from 5 marks both and fails at row 7, naming
            // '5'. A type that is its own parent fails here too.
            if (marks[parent_index] == Mark::on_walk) {
                throw DataError(types_model, row_id_of(type), "parentId",
                                fmt::format("field 'parentId' closes a cycle of parents at '{}'",
                                            parent_entry->key()));
            }
            if (marks[parent_index] == Mark::resolved) {
                resolved_parent = parent_index;
                break;
            }
            current = parent_index;
        }
        // Descend the walk, each path its parent's plus its own label.
        while (!walk.empty()) {
            // The walk is taken from its end, so a parent's path is ready before its child's. If 3
            // "Door" is under 2 "Controller" and that under 1 "Properties", the walk 3, 2, 1 gives
            // 1 the path [Properties], 2 [Properties, Controller] and 3 [Properties, Controller,
            // Door].
            const std::size_t index = walk.back();
            walk.pop_back();
            // The parent's path is copied, not moved, as its other children and its own record
            // still need it.
            json::array path = resolved_parent ? paths[*resolved_parent] : json::array();
            path.push_back(types.begin()[index].value().get_object().at("label"));
            paths[index] = std::move(path);
            marks[index] = Mark::resolved;
            resolved_parent = index;
        }
    }
    return paths;
}

}  // namespace

RecordMap prepare_property_types(const RowTable& property_types, const RowTable& value_specs) {
    log::debug("prepare_property_types");
    RecordMap types = key_by_id(property_types, types_model);

    // Points at the rows of `value_specs` without copying them; the table outlives this map.
    std::unordered_map<std::string, const Row*> specs;
    for (std::size_t index = 0; index < value_specs.size(); ++index) {
        const Row& spec = row_at(value_specs, index, specs_model);
        // Later specifications with the same id replace earlier ones.
        specs.insert_or_assign(required_id(spec, "id", specs_model), &spec);
    }

    std::vector<json::array> paths = resolve_paths(types);

    RecordMap controller_types;
    std::size_t index = 0;
    for (auto& entry : types) {
        json::object& type = entry.value().get_object();
        // Advanced before any type is skipped, so that paths and types stay in step.
        json::array& path = paths[index++];
        const IdText spec_id(required_field(type, "valueSpecId", types_model));
        const json::value& property_type = required_field(type, "propertyType", types_model);

        // The size is tested before path[0] and path[1] are read. A type whose path is just
        // Properties, Controller passes as well.
        if (is_number_zero(property_type) || path.size() < 2 || !is_text(path[0], "Properties") ||
            !is_text(path[1], "Controller")) {
            continue;
        }
        // Stays null when the type names no specification, the id is unknown, or the specification
        // has no set value; none of these is a failure.
        json::value value_spec;
        if (spec_id.is_identifier()) {
            if (const auto spec = specs.find(std::string(spec_id.text())); spec != specs.end()) {
                const auto* value = spec->second->if_contains("value");
                if (value != nullptr && is_set(*value)) {
                    value_spec = *value;
                }
            }
        }
        type.insert_or_assign("path", std::move(path));
        type.insert_or_assign("valueSpec", std::move(value_spec));
        controller_types.emplace(entry.key(), std::move(type));
    }
    return controller_types;
}

}  // namespace quarnsync
