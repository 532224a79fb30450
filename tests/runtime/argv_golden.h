// Command lines against golden files in tests/data/runtime/argv: one element a line, the
// optional groups after them as "[group]" and their elements. PELOR_WRITE_GOLDEN rewrites them.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "kvm_args.h"
#include "sandbox.h"

namespace runtime_test {

inline std::string render(const Runtime::Qemu_args& a)
{
    std::ostringstream out;
    for (const std::string& arg : a.args())
        out << arg << "\n";
    for (const auto& [group, list] : a.optional_args()) {
        out << "[" << group << "]\n";
        for (const std::string& arg : list)
            out << arg << "\n";
    }
    return out.str();
}

inline void expect_golden(const std::string& name, const std::string& text)
{
    const std::string path = std::string(PELOR_TEST_DATA_DIR) + "/runtime/argv/" + name + ".argv";
    if (getenv("PELOR_WRITE_GOLDEN"))
        pelor_test::write_file(path, text);
    EXPECT_EQ(pelor_test::try_read_file(path).value_or("<missing " + path + ">"), text) << name;
}

}  // namespace runtime_test
