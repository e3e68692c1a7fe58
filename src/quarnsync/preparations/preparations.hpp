#pragma once

// The preparations: pure functions from fetched rows (and other prepared
// inputs) to the record maps the controller assembly combines. None changes
// its inputs; each failure is a DataError.
#include "quarnsync/data_error.hpp"
#include "quarnsync/preparations/accesspoint_rights.hpp"
#include "quarnsync/preparations/accesspoints.hpp"
#include "quarnsync/preparations/authpoints.hpp"
#include "quarnsync/preparations/credentials.hpp"
#include "quarnsync/preparations/holidays.hpp"
#include "quarnsync/preparations/property_data.hpp"
#include "quarnsync/preparations/property_types.hpp"
#include "quarnsync/preparations/rights.hpp"
#include "quarnsync/preparations/time_profiles.hpp"
#include "quarnsync/preparations/users_groups.hpp"
#include "quarnsync/records/records.hpp"
