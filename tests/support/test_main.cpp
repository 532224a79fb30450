// The main of every test program: the tests run inside the sandbox of sandbox.h.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sandbox.h"

int main(int argc, char** argv)
{
    testing::InitGoogleMock(&argc, argv);
    // Test discovery (ctest, at build time) only lists the names: no namespaces needed.
    if (!GTEST_FLAG_GET(list_tests))
        pelor_test::enter_sandbox();
    return RUN_ALL_TESTS();
}
