/*
 * Supplies a ready-made site for the simulator: one JSON text held in the program and the function
 * that turns it into a Site. Rows refer to each other by id strings that are counted per table, so
 * id "1" is a different thing in each table, and a changed id must be followed through the rows
 * that name it. Property values name their definition by a path of labels instead, such as
 * "/Properties/Controller/Host", so a label renamed in the tree no longer matches the paths that
 * contain it.
 */
#include "vantic-sim/site.hpp"

#include <boost/json/parse.hpp>

namespace vantic_sim {

namespace {

// A small office: two controller access points (main building, warehouse) and
// a plain door, three users in two nested groups, codes, media, rights on the
// authorization points, two time profiles, a default holiday calendar, and the
// controller property definitions an operator sets up by hand (Host, Password).
// The synchronizer creates the remaining controller definitions itself.
constexpr const char* demo_document = R"json({
  "models": {
    "AccessPoints": [
      {"id": "1", "label": "Main building controller", "function": 2},
      {"id": "2", "label": "Warehouse controller", "function": 2},
      {"id": "3", "label": "Side entrance", "function": 1}
    ],
    "AuthorizationPoints": [
      {"id": "1", "label": "Front door", "accessPointId": "1"},
      {"id": "2", "label": "Server room", "accessPointId": "1"},
      {"id": "3", "label": "Loading bay", "accessPointId": "2"}
    ],
    "AuthorizationPointRelations": [],
    "UsersGroups": [
      {"id": "1", "label": "Alice Archer", "class": 1},
      {"id": "2", "label": "Bob Baker", "class": 1},
      {"id": "3", "label": "Carol Clark", "class": 1},
      {"id": "10", "label": "Staff", "class": 2},
      {"id": "11", "label": "IT", "class": 2}
    ],
    "UserGroupRelations": [
      {"id": "1", "parentId": "10", "childId": "11"},
      {"id": "2", "parentId": "10", "childId": "2"},
      {"id": "3", "parentId": "11", "childId": "3"}
    ],
    "Codes": [
      {"id": "1", "userId": "1", "code": "482913", "description": "Alice PIN",
       "validFrom": "2024-01-01T00:00:00", "validTo": "2030-12-31T23:59:59"},
      {"id": "2", "userId": "2", "code": "775120", "description": "Bob PIN",
       "validFrom": null, "validTo": null}
    ],
    "Media": [
      {"id": "1", "userId": "1", "uid": "04A1B2C3D4E5F6", "publicMediaLabel": "A-0001",
       "description": "Alice badge", "brenkoMedium": false,
       "validFrom": "2024-01-01T00:00:00", "validTo": null, "technicalMediaId": "1001"},
      {"id": "2", "userId": "3", "uid": "04C3D4E5F6A1B2", "publicMediaLabel": "A-0003",
       "description": "Carol badge", "brenkoMedium": false,
       "validFrom": null, "validTo": null, "technicalMediaId": "1003"}
    ],
    "TimeProfiles": [
      {"id": "1", "label": "Office hours"},
      {"id": "2", "label": "Weekend mornings"}
    ],
    "TimeSlots": [
      {"id": "1", "timeProfileId": "1", "startTime": "07:00:00", "endTime": "19:00:00",
       "monday": true, "tuesday": true, "wednesday": true, "thursday": true, "friday": true,
       "saturday": false, "sunday": false, "holiday": false},
      {"id": "2", "timeProfileId": "2", "startTime": "08:00:00", "endTime": "12:30:00",
       "monday": false, "tuesday": false, "wednesday": false, "thursday": false, "friday": false,
       "saturday": true, "sunday": true, "holiday": false}
    ],
    "Rights": [
      {"id": "1", "userId": "1", "authorizationPointId": "1", "timeProfileId": "0",
       "validFrom": null, "validTo": null},
      {"id": "2", "userId": "10", "authorizationPointId": "1", "timeProfileId": "1",
       "validFrom": "2024-01-01T00:00:00", "validTo": null},
      {"id": "3", "userId": "11", "authorizationPointId": "2", "timeProfileId": "1",
       "validFrom": null, "validTo": null},
      {"id": "4", "userId": "2", "authorizationPointId": "3", "timeProfileId": "2",
       "validFrom": null, "validTo": "2030-12-31T23:59:59"}
    ],
    "HolidayCalendars": [
      {"id": "1", "label": "Default"},
      {"id": "2", "label": "Bavaria"}
    ],
    "Holidays": [
      {"id": "1", "label": "New Year", "startDate": "2025-01-01T00:00:00Z", "endDate": "2025-01-02T00:00:00Z",
       "Default": true, "Bavaria": true},
      {"id": "2", "label": "Epiphany", "startDate": "2025-01-06T00:00:00Z", "endDate": "2025-01-07T00:00:00Z",
       "Default": false, "Bavaria": true},
      {"id": "3", "label": "Christmas", "startDate": "2025-12-25T00:00:00Z", "endDate": "2025-12-27T00:00:00Z",
       "Default": true, "Bavaria": true}
    ],
    "PropertyValueSpecs": [
      {"id": "1", "value": 3}
    ],
    "SystemPropertyData": []
  },
  "propertyTree": [
    {"id": "1", "label": "Properties", "propertyType": 0, "classes": 65535, "changeable": 4, "nodes": [
      {"id": "2", "label": "Controller", "propertyType": 0, "classes": 1, "changeable": 4, "nodes": [
        {"id": "3", "label": "Host", "propertyType": 1, "classes": 8, "changeable": 5, "defaultValue": ""},
        {"id": "4", "label": "Password", "propertyType": 9, "classes": 8, "changeable": 5, "defaultValue": ""},
        {"id": "5", "label": "Floor", "propertyType": 2, "classes": 1, "changeable": 1, "valueSpecId": "1",
         "defaultValue": 0}
      ]},
      {"id": "6", "label": "Person", "propertyType": 0, "classes": 1, "changeable": 4, "nodes": [
        {"id": "7", "label": "Department", "propertyType": 1, "classes": 1, "changeable": 1, "defaultValue": ""}
      ]}
    ]}
  ],
  "propertyValues": [
    {"owner": "accessPoint", "path": "/Properties/Controller/Host", "id": "1", "value": "127.0.0.1:18443"},
    {"owner": "accessPoint", "path": "/Properties/Controller/Password", "id": "1", "value": "demo-controller-1"},
    {"owner": "accessPoint", "path": "/Properties/Controller/Host", "id": "2", "value": "127.0.0.1:18444"},
    {"owner": "user", "path": "/Properties/Controller/Floor", "id": "1", "value": 2},
    {"owner": "user", "path": "/Properties/Person/Department", "id": "2", "value": "Logistics"}
  ],
  "mappings": {
    "AccessPointFunction": {"0": "None", "1": "Door", "2": "Controller", "3": "Elevator"}
  },
  "systemProperties": {
    "Regional/Holiday Calendar": 1
  },
  "systemInfo": {
    "softwareVersion": "1.12.0",
    "productName": "Vantic (simulated)"
  }
})json";

}  // namespace

Site Site::demo() { return from_json(boost::json::parse(demo_document)); }

}  // namespace vantic_sim
