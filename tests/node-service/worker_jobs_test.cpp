// The command line of the worker's background jobs: what is refused before any work is done.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sandbox.h"
#include "worker_jobs.h"

namespace {

struct Command_line {
    explicit Command_line(std::vector<std::string> args) : m_args(std::move(args))
    {
        m_args.insert(m_args.begin(), "pelorprod");
        for (auto& a : m_args)
            m_argv.push_back(a.data());
        m_argv.push_back(nullptr);
    }
    int argc() const { return int(m_args.size()); }
    char** argv() { return m_argv.data(); }

private:
    std::vector<std::string> m_args;
    std::vector<char*> m_argv;
};

}  // namespace

// A job line that is not whole or not well formed ends with the usage status and leaves the
// cache as it is; a service command line is never taken for a job.
TEST(WorkerJob, MalformedJobLinesAreRefusedBeforeAnyWork)
{
    pelor_test::Temp_dir cache("cacheio");
    const std::string old = cache / ",old";
    pelor_test::write_file(old + "/.session-info", ":\n");
    setenv("MAVO_CACHEIO_DIR", cache.path().c_str(), 1);
    const std::vector<std::vector<std::string>> refused = {
        {"--worker-job", "no-such-job", "6", "1"},
        {"--worker-job", "cached-gold-cleanup"},
        {"--worker-job", "cached-gold-cleanup", "6"},
        {"--worker-job", "cached-gold-cleanup", "6", "1", "extra"},
        {"--worker-job", "cached-gold-cleanup", "7", "1"},
        {"--worker-job", "cached-gold-cleanup", "-1", "1"},
        {"--worker-job", "cached-gold-cleanup", "6x", "1"},
        {"--worker-job", "cached-gold-cleanup", "", "1"},
        {"--worker-job", "cached-gold-cleanup", "6", "yes"},
    };
    for (const auto& args : refused) {
        Command_line line(args);
        EXPECT_TRUE(Worker_job::requested(line.argc(), line.argv())) << args.size();
        EXPECT_EQ(Worker_job::run(line.argc(), line.argv()), 20) << args[1] << " " << args.size();
    }
    EXPECT_EQ(access(old.c_str(), F_OK), 0);

    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--worker-job"}, {"-nodaemonize", "--worker-job", "x"}}) {
        Command_line line(args);
        EXPECT_FALSE(Worker_job::requested(line.argc(), line.argv())) << args.size();
    }
    unsetenv("MAVO_CACHEIO_DIR");
}
