/*
 * Hands out program paths that macros fix when the tests are compiled.
 */
#include "support/paths.hpp"

namespace testing_support {

std::string quarnsync_binary() { return QUARNSYNC_BINARY; }
std::string vantic_sim_binary() { return VANTIC_SIM_BINARY; }

}  // namespace testing_support
