/*
 * Completes a test's partial site document with shared defaults, so that a test spells out only
 * the rows it is about. Both texts are parsed, and defaults are copied in where the test gave
 * nothing.
 */
#include "support/controller_site.hpp"

#include <boost/json/parse.hpp>

namespace testing_support {

namespace json = boost::json;

// Throws if the text is not valid JSON or not an object.
json::value controller_site(std::string_view partial_document) {
    json::value site = json::parse(partial_document);
    const json::value common = json::parse(R"json({
      "propertyTree": [{"label": "Properties", "propertyType": 0, "nodes": [
        {"label": "Controller", "propertyType": 0, "classes": 1, "changeable": 4, "nodes": [
          {"label": "ID", "classes": 8, "changeable": 4, "defaultValue": ""},
          {"label": "AOHash", "classes": 8, "changeable": 4, "hidden": true, "defaultValue": ""},
          {"label": "Host", "classes": 8, "changeable": 5, "defaultValue": ""},
          {"label": "Password", "propertyType": 9, "classes": 8, "changeable": 5, "defaultValue": ""},
          {"label": "AOID", "classes": 32, "changeable": 4, "hidden": true, "defaultValue": ""}
        ]}
      ]}],
      "mappings": {"AccessPointFunction": {"1": "Door", "2": "Controller"}},
      "systemProperties": {"Regional/Holiday Calendar": 1},
      "systemInfo": {"softwareVersion": "1.12.0"}
    })json");
    json::object& document = site.as_object();
    // Only top-level keys are compared, with no merging below them: a text with its own "mappings"
    // must list every access point function it needs.
    for (const auto& [key, value] : common.as_object()) {
        if (!document.contains(key)) document.emplace(key, value);
    }
    return site;
}

}  // namespace testing_support
