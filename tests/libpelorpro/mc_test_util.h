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

// The node file naming the service account, and empty cluster and console-global files so
// that lookups of unset keys run quietly through the chain. `node_extra` is appended to the
// node file.
inline void write_settings(const std::string& node_extra = "")
{
    pelor_test::write_file("/var/lib/mavo/settings.node",
                           "PELOR_MC_USER=" + pelor_test::service_user() + "\n" + node_extra);
    pelor_test::write_file(pelor_test::service_home() + "/.mavo-local/settings.cluster", "");
    pelor_test::write_file(pelor_test::service_home() + "/.mavo/settings.global.mc", "");
}

using Log_lines = pelor_test::Locked_log_capture;

}  // namespace mc_test
