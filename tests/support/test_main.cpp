// The main of every test program: the tests run inside the sandbox of sandbox.h.
#include <cstdio>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sandbox.h"

int main(int argc, char** argv)
{
    // The node service runs its background jobs in a fresh image of its own program
    // ("/proc/self/exe --worker-job <job> ..."): under test that image is this test program. It
    // must not start the whole suite again in a sandbox of its own, to be killed mid-test with its
    // fixtures' temporary directories left behind; it ends at once, as an unknown job does.
    if (argc > 1 && std::string(argv[1]) == "--worker-job") {
        std::fprintf(stderr, "%s: a test program runs no worker job (%s)\n", argv[0],
                     argc > 2 ? argv[2] : "");
        return 20;
    }
    testing::InitGoogleMock(&argc, argv);
    // Test discovery (ctest, at build time) only lists the names: no namespaces needed.
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();

    pelor_test::enter_sandbox();
    int rc = RUN_ALL_TESTS();

    // ctest runs each test by its listed name; a name that is not the same from one run to the
    // next (a value-parameterized test printed as raw bytes) would otherwise pass unseen.
    const std::string filter = GTEST_FLAG_GET(filter);
    const testing::UnitTest* ut = testing::UnitTest::GetInstance();
    if (rc == 0 && filter != "*" && ut->test_to_run_count() == 0) {
        std::fprintf(stderr,
                     "no test matches --gtest_filter=%s; if it was listed by ctest, its name "
                     "changes between runs (give the parameterized test a name generator)\n",
                     filter.c_str());
        return 1;
    }
    return rc;
}
