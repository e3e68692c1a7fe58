#pragma once

#include <string>

namespace testing_support {

// Absolute paths of the programs built beside the tests.
std::string quarnsync_binary();
std::string vantic_sim_binary();

}  // namespace testing_support
