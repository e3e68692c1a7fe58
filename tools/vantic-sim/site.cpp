/*
 * Keeps a site's data in memory as JSON: one array of rows per model, plus mappings, system
 * properties and an event log. A site is filled from a document by from_json, read through
 * filtered rows, property paths or a tree view, and changed through write methods that return a
 * WriteOutcome naming the models they touched. Refused writes come back as false with no changed
 * models, while malformed input and unknown models throw SiteError. Property definitions are
 * themselves rows, linked by parentId up to "0", and their values sit in separate tables that
 * point back by propertyId and baseId. Row ids are strings throughout.
 */
#include "vantic-sim/site.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <set>

namespace json = boost::json;

namespace vantic_sim {

namespace {

// Every model the server offers, in the order of the observer registration.
constexpr std::array<std::string_view, 18> standard_models = {
    "Codes",          "Media",
    "Rights",         "UsersGroups",
    "UserGroupRelations", "AccessPoints",
    "AuthorizationPoints", "AuthorizationPointRelations",
    "TimeProfiles",   "TimeSlots",
    "HolidayCalendars", "Holidays",
    "Properties",     "PropertyValueSpecs",
    "UserPropertyData", "AccessPointPropertyData",
    "AuthPointPropertyData", "SystemPropertyData",
};

constexpr std::string_view properties_model = "Properties";
// Not one of the standard tables, so rows() does not find it by default. set_model redirects this
// name to the definitions table.
constexpr std::string_view tree_model = "CustomProperties";

// Ties a property owner to its two tables and to its bit in a definition's "classes" mask.
// set_property stores that bit in definitions it creates and tests it before writing a value.
struct OwnerInfo {
    std::string_view data_model;  // where the values live
    std::string_view base_model;  // where the owning objects live
    std::int64_t class_bit;
};

OwnerInfo owner_info(PropertyOwner owner) {
    switch (owner) {
    case PropertyOwner::user:
        return {"UserPropertyData", "UsersGroups", 1};
    case PropertyOwner::access_point:
        return {"AccessPointPropertyData", "AccessPoints", 8};
    case PropertyOwner::auth_point:
        return {"AuthPointPropertyData", "AuthorizationPoints", 32};
    }
    // Reached only for a value outside the enumerators; it is then treated as a user.
    return {"UserPropertyData", "UsersGroups", 1};
}

// Names are matched exactly, including case; add_property_values turns nullopt into a SiteError.
std::optional<PropertyOwner> owner_from_name(std::string_view name) {
    if (name == "user") return PropertyOwner::user;
    if (name == "accessPoint") return PropertyOwner::access_point;
    if (name == "authPoint") return PropertyOwner::auth_point;
    return std::nullopt;
}

// Fields that name a row of another model; a write that names a row that does
// not exist is refused, as the server's database would.
struct Reference {
    std::string_view model;
    std::string_view field;
    std::string_view target;
};
// Only set_model consults this table, and only for fields present in the write. A missing or null
// field passes, so a row can be written without the reference.
constexpr std::array<Reference, 9> references = {{
    {"AuthorizationPoints", "accessPointId", "AccessPoints"},
    {"Codes", "userId", "UsersGroups"},
    {"Media", "userId", "UsersGroups"},
    {"Rights", "userId", "UsersGroups"},
    {"Rights", "authorizationPointId", "AuthorizationPoints"},
    {"Rights", "timeProfileId", "TimeProfiles"},
    {"TimeSlots", "timeProfileId", "TimeProfiles"},
    {"UserGroupRelations", "parentId", "UsersGroups"},
    {"UserGroupRelations", "childId", "UsersGroups"},
}};

// Accepts text only if the whole of it is a decimal number that fits 64 bits: "12" gives 12, while
// "12a", "-1", an empty string and an overflowing number give nullopt. new_id uses this to pass
// over ids that are not numeric.
std::optional<std::uint64_t> numeric_id(std::string_view id) {
    std::uint64_t number = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), number);
    if (ec != std::errc() || end != id.data() + id.size() || id.empty()) return std::nullopt;
    return number;
}

// Empty labels are dropped, so "/a//b/" and "a/b" both give {"a", "b"}, and "" or "/" gives an
// empty list, which callers treat as no path.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> labels;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        // Treating the end of the text as a final slash emits the last label and moves start past
        // path.size(), which ends the loop.
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > start) labels.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return labels;
}

// The result is a view into the row, valid only while that row's field stays in place and
// unchanged. A missing field and a non-string field both read as empty, so a numeric parentId or
// baseId matches no string id.
std::string_view string_field(const json::object& row, std::string_view field) {
    if (auto* value = row.if_contains(field); value && value->is_string()) return value->get_string();
    return {};
}

// The value type a definition gets from its default value.
std::int64_t property_type_of(const json::value& value) {
    switch (value.kind()) {
    case json::kind::null:
        return 0;
    case json::kind::bool_:
        return 4;
    case json::kind::int64:
    case json::kind::uint64:
        return 2;
    case json::kind::double_:
        return 3;
    // Strings, arrays and objects share this type.
    default:
        return 1;
    }
}

// Strings go in without quotes; other values appear as their JSON text, such as 5 or true.
std::string value_text(const json::value& value) {
    if (value.is_string()) return std::string(value.get_string());
    return json::serialize(value);
}

// Fills "$name" places of an event message from its parameters.
std::string fill_placeholders(std::string_view message, const json::object& params) {
    std::string text;
    std::size_t i = 0;
    while (i < message.size()) {
        if (message[i] != '$') {
            text += message[i++];
            continue;
        }
        // The name is the longest run of letters, digits and underscores after the dollar sign, so
        // "$door_1 open" looks up "door_1". The cast to unsigned char is needed because
        // std::isalnum is undefined for negative char values.
        std::size_t end = i + 1;
        while (end < message.size() &&
               (std::isalnum(static_cast<unsigned char>(message[end])) || message[end] == '_'))
            ++end;
        auto name = message.substr(i + 1, end - i - 1);
        // An unknown name, or a "$" with no name after it, is copied as written. With {"door": 3},
        // "Door $door, $x" becomes "Door 3, $x". Inserted text is not scanned again, because i
        // moves on in the message only.
        if (auto* value = params.if_contains(name); value && !name.empty())
            text += value_text(*value);
        else
            text += message.substr(i, end - i);
        i = end;
    }
    return text;
}

// Establishes what the rest of the class relies on: every row is an object with a string "id".
// Lookups call get_object() on rows without testing their kind first. The whole array is checked
// before a copy is returned, so one bad row rejects the model.
json::array rows_of(const json::value& value, std::string_view model) {
    if (!value.is_array()) throw SiteError("model " + std::string(model) + " is not an array of rows");
    for (const auto& row : value.get_array()) {
        if (!row.is_object() || !row.get_object().contains("id") || !row.get_object().at("id").is_string())
            throw SiteError("every row of " + std::string(model) + " needs a string \"id\"");
    }
    return value.get_array();
}

}  // namespace

// Lets callers give an id as 5 or "5" and still match the string ids stored in rows. Any other
// kind, including 5.0, throws.
std::string id_text(const json::value& id) {
    if (id.is_string()) return std::string(id.get_string());
    if (id.is_int64()) return std::to_string(id.get_int64());
    if (id.is_uint64()) return std::to_string(id.get_uint64());
    throw SiteError("an id must be a string or an integer");
}

// Creates each standard table empty, so internal lookups in the definitions, owner and value
// tables do not throw on a site with no data.
Site::Site() {
    for (auto model : standard_models) _models.emplace(model, json::array());
}

// The order of the sections matters. Models load first, so that ids generated for the tree start
// above those already in the tables; the tree comes before the values, because each value finds
// its definition by path. Every section is optional.
Site Site::from_json(const json::value& document) {
    if (!document.is_object()) throw SiteError("a site document is a JSON object");
    const auto& doc = document.get_object();
    Site site;
    if (auto* models = doc.if_contains("models")) {
        if (!models->is_object()) throw SiteError("\"models\" must be an object");
        // Replaces the empty standard table, or adds a further model when the name is not a
        // standard one.
        for (const auto& [name, rows] : models->get_object()) site._models[name] = rows_of(rows, name);
    }
    if (auto* tree = doc.if_contains("propertyTree")) {
        if (!tree->is_array()) throw SiteError("\"propertyTree\" must be an array of nodes");
        site.add_property_tree(tree->get_array(), "0");
    }
    if (auto* values = doc.if_contains("propertyValues")) {
        if (!values->is_array()) throw SiteError("\"propertyValues\" must be an array");
        site.add_property_values(values->get_array());
    }
    auto take_object = [&](std::string_view key, json::object& into) {
        if (auto* value = doc.if_contains(key)) {
            if (!value->is_object()) throw SiteError("\"" + std::string(key) + "\" must be an object");
            into = value->get_object();
        }
    };
    take_object("mappings", site._mappings);
    take_object("systemProperties", site._system_properties);
    take_object("systemInfo", site._system_info);
    return site;
}

// Flattens nested nodes into definition rows, depth first, with each parent stored before its
// children. The parent's id is passed down and becomes their parentId; top-level nodes get "0".
void Site::add_property_tree(const json::array& nodes, std::string_view parent_id) {
    for (const auto& node_value : nodes) {
        if (!node_value.is_object()) throw SiteError("a property tree node must be an object");
        const auto& node = node_value.get_object();
        auto* label = node.if_contains("label");
        if (!label || !label->is_string()) throw SiteError("a property tree node needs a string \"label\"");
        auto* children = node.if_contains("nodes");
        if (children && !children->is_array()) throw SiteError("\"nodes\" of a property tree node must be an array");
        // An empty "nodes" array counts as a leaf, the same as none at all.
        const bool leaf = !children || children->get_array().empty();

        std::string id = node.contains("id") ? id_text(node.at("id")) : new_id(properties_model);
        json::value default_value = node.contains("defaultValue") ? node.at("defaultValue") : json::value();
        json::object row;
        row["id"] = id;
        row["label"] = label->get_string();
        row["classes"] = node.contains("classes") ? node.at("classes") : json::value(65535);
        row["changeable"] = node.contains("changeable") ? node.at("changeable") : json::value(1);
        row["hidden"] = node.contains("hidden") ? node.at("hidden") : json::value(false);
        // An explicit type wins, then the type of the given default, then 1 for a leaf and 0 for a
        // node with children. A default of true gives 4; a leaf without a default gives 1.
        row["propertyType"] = node.contains("propertyType")   ? node.at("propertyType")
                              : node.contains("defaultValue") ? json::value(property_type_of(default_value))
                              : json::value(leaf ? 1 : 0);
        row["parentId"] = parent_id;
        row["valueSpecId"] = node.contains("valueSpecId") ? json::value(id_text(node.at("valueSpecId"))) : "0";
        row["defaultValue"] = default_value;
        rows(properties_model).push_back(std::move(row));
        if (children) add_property_tree(children->get_array(), id);
    }
}

void Site::add_property_values(const json::array& values) {
    for (const auto& entry_value : values) {
        if (!entry_value.is_object()) throw SiteError("a property value entry must be an object");
        const auto& entry = entry_value.get_object();
        auto owner = owner_from_name(string_field(entry, "owner"));
        if (!owner) throw SiteError("a property value needs \"owner\": \"user\", \"accessPoint\" or \"authPoint\"");
        auto path = string_field(entry, "path");
        // The pointer refers to a row of the definitions table. It stays valid through the push
        // below because values go to a different table.
        const auto* definition = find_definition(split_path(path));
        if (!definition) throw SiteError("no property definition at " + std::string(path));
        if (!entry.contains("id")) throw SiteError("a property value needs the \"id\" of its object");
        json::object row;
        row["id"] = new_id(owner_info(*owner).data_model);
        row["baseId"] = id_text(entry.at("id"));
        row["propertyId"] = definition->at("id");
        row["value"] = entry.contains("value") ? entry.at("value") : json::value();
        rows(owner_info(*owner).data_model).push_back(std::move(row));
    }
}

// Definitions and property values are written as ordinary rows inside "models", so from_json can
// read the result back without "propertyTree" or "propertyValues". The event log is not included.
json::object Site::to_json() const {
    json::object document;
    document["models"] = _models;
    document["mappings"] = _mappings;
    document["systemProperties"] = _system_properties;
    document["systemInfo"] = _system_info;
    return document;
}

bool Site::has_model(std::string_view model) const { return _models.contains(model); }

std::vector<std::string> Site::model_names() const {
    std::vector<std::string> names;
    for (const auto& [name, rows] : _models) names.emplace_back(name);
    return names;
}

// Compares two sites model by model. A model absent from one side equals an empty table on the
// other, so only real differences in rows are reported. Row order counts, because JSON arrays
// compare element by element.
std::vector<std::string> Site::changed_models(const Site& other) const {
    std::vector<std::string> changed;
    // Static because rows_in returns it by reference.
    static const json::array no_rows;
    auto rows_in = [&](const Site& site, std::string_view name) -> const json::array& {
        auto* value = site._models.if_contains(name);
        return value ? value->get_array() : no_rows;
    };
    for (const auto& [name, rows] : _models)
        if (rows_in(other, name) != rows.get_array()) changed.emplace_back(name);
    for (const auto& [name, rows] : other._models)
        if (!_models.contains(name) && !rows.get_array().empty()) changed.emplace_back(name);
    // System properties are held outside the tables but reported under this model name. The search
    // keeps the name from appearing twice when the table of that name differs too.
    if (_system_properties != other._system_properties &&
        std::find(changed.begin(), changed.end(), "SystemPropertyData") == changed.end())
        changed.emplace_back("SystemPropertyData");
    return changed;
}

// Returns the live table, not a copy. Adding a row may move the others, so pointers from find_row
// or find_definition must not be used after a push to the same table.
json::array& Site::rows(std::string_view model) {
    auto* value = _models.if_contains(model);
    if (!value) throw SiteError("Unknown model: " + std::string(model));
    return value->get_array();
}

const json::array& Site::rows(std::string_view model) const {
    auto* value = _models.if_contains(model);
    if (!value) throw SiteError("Unknown model: " + std::string(model));
    return value->get_array();
}

// The first call for a model scans for its highest numeric id; later calls only count up. Rows
// "3", "7" and "x" give "8", then "9", and an empty table starts at "1". Deleting a row does not
// lower the counter, so its id is not handed out again while the counter is kept.
std::string Site::new_id(std::string_view model) {
    auto it = _next_ids.find(model);
    if (it == _next_ids.end()) {
        std::uint64_t highest = 0;
        for (const auto& row : rows(model))
            if (auto number = numeric_id(string_field(row.get_object(), "id"))) highest = std::max(highest, *number);
        it = _next_ids.emplace(std::string(model), highest + 1).first;
    }
    return std::to_string(it->second++);
}

json::object* Site::find_row(std::string_view model, std::string_view id) {
    for (auto& row : rows(model))
        if (string_field(row.get_object(), "id") == id) return &row.get_object();
    return nullptr;
}

// Walks down from parent "0", one label per level. For {"a", "b"} it finds "a" under "0", takes
// its id, say "5", then looks for "b" with parentId "5". A label missing at any level gives
// nullptr, never the deepest match. Among siblings with the same label the first row wins.
const json::object* Site::find_definition(const std::vector<std::string>& labels) const {
    if (labels.empty()) return nullptr;
    std::string parent = "0";
    const json::object* found = nullptr;
    for (const auto& label : labels) {
        found = nullptr;
        for (const auto& row : rows(properties_model)) {
            const auto& object = row.get_object();
            if (string_field(object, "parentId") == parent && string_field(object, "label") == label) {
                found = &object;
                break;
            }
        }
        if (!found) return nullptr;
        parent = string_field(*found, "id");
    }
    return found;
}

json::array Site::get_model(std::string_view model, const json::object& filter,
                            const std::vector<std::string>& columns) const {
    json::array result;
    for (const auto& row_value : rows(model)) {
        const auto& row = row_value.get_object();
        // Every filter entry must equal the row's field, kind included: 5 does not match "5", and
        // a null filter does not match a missing field. An empty filter selects all rows.
        bool matches = std::all_of(filter.begin(), filter.end(), [&](const auto& entry) {
            auto* value = row.if_contains(entry.key());
            return value && *value == entry.value();
        });
        if (!matches) continue;
        if (columns.empty()) {
            result.push_back(row);
            continue;
        }
        // The id is returned even if it was not asked for, and a column the row lacks is given as
        // null, so all selected rows have the same fields.
        json::object selected;
        selected["id"] = row.at("id");
        for (const auto& column : columns) {
            if (column == "id") continue;
            auto* value = row.if_contains(column);
            selected[column] = value ? *value : json::value();
        }
        result.push_back(std::move(selected));
    }
    return result;
}

json::array Site::custom_properties() const {
    const auto& definitions = rows(properties_model);
    std::set<std::string> visited;
    // The lambda receives itself as a parameter because a lambda cannot otherwise call itself by
    // name here.
    auto children_of = [&](auto& self, const std::string& parent) -> json::array {
        json::array nodes;
        for (const auto& row_value : definitions) {
            const auto& row = row_value.get_object();
            if (string_field(row, "parentId") != parent) continue;
            std::string id(string_field(row, "id"));
            if (!visited.insert(id).second) continue;  // a broken tree must not loop
            json::object node;
            node["id"] = id;
            node["label"] = row.contains("label") ? row.at("label") : json::value("");
            node["nodes"] = self(self, id);
            nodes.push_back(std::move(node));
        }
        return nodes;
    };
    json::array tree;
    for (const auto& row_value : definitions) {
        const auto& row = row_value.get_object();
        // The top-level "Properties" row is only the anchor: its children become the roots of the
        // result and it does not appear as a node. Marking it visited stops a cycle that leads
        // back to it.
        if (string_field(row, "parentId") == "0" && string_field(row, "label") == "Properties") {
            std::string id(string_field(row, "id"));
            visited.insert(id);
            for (auto& node : children_of(children_of, id)) tree.push_back(std::move(node));
        }
    }
    return tree;
}

// The shape of the fields chooses the operation: no "id" inserts, "id" alone deletes, "id" with
// other fields updates. So {"id": "7"} removes row 7, and {"id": "7", "label": "x"} changes one
// field. References are checked before any of these, so a refused write leaves the tables
// untouched.
WriteOutcome Site::set_model(std::string_view model, const json::object& fields) {
    if (model == tree_model) {
        // The tree is a view of the definitions: only their fields can change here.
        if (!fields.contains("id") || fields.size() < 2) return {false, {}};
        return set_model(properties_model, fields);
    }
    auto& table = rows(model);
    for (const auto& reference : references) {
        if (reference.model != model) continue;
        auto* value = fields.if_contains(reference.field);
        if (!value || value->is_null()) continue;
        if (!value->is_string() && !value->is_int64() && !value->is_uint64()) return {false, {}};
        auto target = id_text(*value);
        if (reference.target == "TimeProfiles" && target == "0") continue;  // the built-in always-profile
        if (!find_row(reference.target, target)) return {false, {}};
    }

    if (!fields.contains("id")) {
        // The generated id goes in first, and fields holds no "id" on this path, so the loop
        // cannot overwrite it. The outcome carries the whole new row, which is how the caller
        // learns the id.
        json::object row;
        row["id"] = new_id(model);
        for (const auto& [key, value] : fields) row[key] = value;
        table.push_back(row);
        return {row, {std::string(model)}};
    }

    auto id = id_text(fields.at("id"));
    auto position = std::find_if(table.begin(), table.end(),
                                 [&](const json::value& row) { return string_field(row.get_object(), "id") == id; });
    if (position == table.end()) return {false, {}};

    if (fields.size() == 1) {
        WriteOutcome outcome{true, {std::string(model)}};
        // A definition that still has children cannot be deleted, as they would lose their parent.
        // This is tested before the erase, so children must be removed first.
        if (model == properties_model) {
            for (const auto& row : table)
                if (string_field(row.get_object(), "parentId") == id) return {false, {}};
        }
        table.erase(position);
        // Values go with the object (or the definition) they belong to.
        for (auto owner : {PropertyOwner::user, PropertyOwner::access_point, PropertyOwner::auth_point}) {
            auto info = owner_info(owner);
            // Deleting a definition clears its values in all three value tables by propertyId.
            // Deleting an owning object clears only its own value table by baseId: removing user
            // "7" drops the UserPropertyData rows with baseId "7". Other models skip every pass.
            std::string_view key = model == properties_model ? "propertyId" : "baseId";
            if (model != properties_model && model != info.base_model) continue;
            auto& data = rows(info.data_model);
            auto end = std::remove_if(data.begin(), data.end(),
                                      [&](const json::value& row) { return string_field(row.get_object(), key) == id; });
            // A value table is named as changed only if it really lost rows.
            if (end != data.end()) {
                data.erase(end, data.end());
                outcome.changed_models.emplace_back(info.data_model);
            }
        }
        return outcome;
    }

    // Fields not named in the write keep their values, and a null is stored as null rather than
    // removing the field. If nothing differs, the write succeeds with an empty list, so there is
    // no change to announce.
    auto& row = position->get_object();
    bool changed = false;
    for (const auto& [key, value] : fields) {
        if (key == "id") continue;
        auto* current = row.if_contains(key);
        if (current && *current == value) continue;
        row[key] = value;
        changed = true;
    }
    if (!changed) return {true, {}};
    return {true, {std::string(model)}};
}

WriteOutcome Site::replace_model(std::string_view model, const json::array& new_rows) {
    // Validation comes before _models[model], which would otherwise create an entry for an unknown
    // name even when the rows are rejected.
    auto checked = rows_of(new_rows, model);
    auto& table = _models[model];
    // An entry just created is null, not an array, so the kind is tested before the comparison. A
    // new model therefore counts as changed even with no rows.
    if (table.is_array() && table.get_array() == checked) return {true, {}};
    table = std::move(checked);
    // The counter belonged to the old rows; dropping it makes new_id scan the new ones.
    _next_ids.erase(std::string(model));
    return {true, {std::string(model)}};
}

// Has two modes. Object id "0" with a JSON object as value creates a definition at the path,
// adding missing parents; anything else writes a value for an existing definition.
WriteOutcome Site::set_property(PropertyOwner owner, std::string_view path, const json::value& value,
                                std::string_view object_id) {
    const auto info = owner_info(owner);
    const auto labels = split_path(path);
    if (labels.empty()) return {false, {}};

    if (object_id == "0" && value.is_object()) {
        const auto& spec = value.get_object();
        if (find_definition(labels)) return {false, {}};
        std::string parent = "0";
        for (std::size_t i = 0; i < labels.size(); ++i) {
            // Tries each prefix of the path in turn. For "a/b/c" with only "a" present, "a"
            // supplies the parent id, then "b" is created under it and "c" under "b".
            std::vector<std::string> prefix(labels.begin(), labels.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            if (const auto* existing = find_definition(prefix)) {
                parent = std::string(string_field(*existing, "id"));
                continue;
            }
            const bool leaf = i + 1 == labels.size();
            // Only the last label takes its settings from the spec. Parents created on the way get
            // a null default, type 0 and changeable 0.
            json::value default_value = leaf && spec.contains("value") ? spec.at("value") : json::value();
            json::object row;
            row["id"] = new_id(properties_model);
            row["label"] = labels[i];
            // A new definition admits only the owner it was created for, whereas the default of
            // 65535 in add_property_tree admits all three.
            row["classes"] = info.class_bit;
            row["changeable"] = leaf && spec.contains("changeable") ? spec.at("changeable") : json::value(leaf ? 1 : 0);
            row["hidden"] = leaf && spec.contains("hidden") ? spec.at("hidden") : json::value(false);
            row["propertyType"] = property_type_of(default_value);
            row["parentId"] = parent;
            row["valueSpecId"] = "0";
            row["defaultValue"] = default_value;
            // The id must be read before the row is moved into the table.
            parent = std::string(row.at("id").get_string());
            rows(properties_model).push_back(std::move(row));
        }
        return {true, {std::string(properties_model)}};
    }

    const auto* definition = find_definition(labels);
    if (!definition) return {false, {}};
    auto* classes = definition->if_contains("classes");
    // Classes 40, which is 8 + 32, admits access points and authorization points but refuses
    // users, since 40 & 1 is 0. A definition whose "classes" is missing or not an integer is open
    // to every owner.
    if (classes && classes->is_int64() && (classes->get_int64() & info.class_bit) == 0) return {false, {}};
    if (object_id != "0" && !find_row(info.base_model, object_id)) return {false, {}};

    const std::string definition_id(string_field(*definition, "id"));
    for (auto& row_value : rows(info.data_model)) {
        auto& row = row_value.get_object();
        if (string_field(row, "propertyId") != definition_id || string_field(row, "baseId") != object_id) continue;
        // Unlike set_model, writing the value already stored answers false.
        if (row.contains("value") && row.at("value") == value) return {false, {}};
        row["value"] = value;
        return {true, {std::string(info.data_model)}};
    }
    // No row for this object and definition yet, so its first value adds one.
    json::object row;
    row["id"] = new_id(info.data_model);
    row["baseId"] = object_id;
    row["propertyId"] = definition_id;
    row["value"] = value;
    rows(info.data_model).push_back(std::move(row));
    return {true, {std::string(info.data_model)}};
}

// Object id "0" returns the whole definition row. Otherwise the object's own value is used, then
// the definition's default, then null. The object is not looked up, so an unknown id reads as the
// default.
json::value Site::get_property(PropertyOwner owner, std::string_view path, std::string_view object_id) const {
    const auto* definition = find_definition(split_path(path));
    if (!definition) return nullptr;
    if (object_id == "0") return *definition;
    const auto definition_id = string_field(*definition, "id");
    for (const auto& row_value : rows(owner_info(owner).data_model)) {
        const auto& row = row_value.get_object();
        if (string_field(row, "propertyId") == definition_id && string_field(row, "baseId") == object_id)
            return row.contains("value") ? row.at("value") : json::value();
    }
    return definition->contains("defaultValue") ? definition->at("defaultValue") : json::value();
}

json::value Site::mapping(std::string_view name) const {
    auto* value = _mappings.if_contains(name);
    return value ? *value : json::value();
}

json::value Site::system_property(std::string_view name) const {
    auto* value = _system_properties.if_contains(name);
    return value ? *value : json::value();
}

// Creates the property if the name is new. An equal value succeeds with no changed models, and a
// real change is reported under the same model name that changed_models uses.
WriteOutcome Site::set_system_property(std::string_view name, const json::value& value) {
    auto* current = _system_properties.if_contains(name);
    if (current && *current == value) return {true, {}};
    _system_properties[name] = value;
    return {true, {"SystemPropertyData"}};
}

std::int64_t Site::log_event(const json::value& message, std::string_view params_text, const json::value& level,
                             const json::value& source, const json::value& source_id, const json::value& flags) {
    // The error code overload keeps a parse failure from throwing its own exception, so bad JSON
    // and JSON that is no object both end in the same SiteError. This happens before the entry is
    // added, so a failed call leaves the log as it was.
    boost::system::error_code ec;
    auto params = json::parse(params_text, ec);
    if (ec || !params.is_object()) throw SiteError("event parameters must be the JSON text of an object");
    // Numbers start at 1 and follow the log's length, so they stay unique only as long as entries
    // are appended and not removed.
    const auto sequence = static_cast<std::int64_t>(_events.size()) + 1;
    json::object entry;
    entry["seq"] = sequence;
    entry["message"] = message;
    entry["params"] = params;
    entry["level"] = level;
    entry["source"] = source;
    entry["sourceId"] = source_id;
    entry["flags"] = flags;
    // A message that is no template (a controller's message passed on as it
    // came) reads as its JSON text.
    entry["text"] = message.is_string() ? fill_placeholders(message.get_string(), params.get_object())
                                        : json::serialize(message);
    _events.push_back(std::move(entry));
    return sequence;
}

}  // namespace vantic_sim
