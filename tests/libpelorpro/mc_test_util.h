// Helpers of the console-client tests: log capture and standard-error capture.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "mavo/debug.h"
#include "log_capture.h"
#include "sandbox.h"

namespace mc_test {

// The settings every console test starts from (see pelor_test::write_service_settings).
inline void write_settings(const std::string& node_extra = "") { pelor_test::write_service_settings(node_extra); }

using Log_lines = pelor_test::Locked_log_capture;

}  // namespace mc_test
