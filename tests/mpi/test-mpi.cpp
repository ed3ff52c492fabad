// Runs under mpirun with 1 to 4 ranks write what one process without
// mpirun writes, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "similarity-test-util.h"
#include "test-util.h"

namespace {

// The rank counts every distributed run is tried with; more ranks than
// cores (CI may have two) is allowed.
const int kRanks[] = {1, 2, 3, 4};

RunResult RunRanks(const TempDir& dir, int ranks, const std::vector<std::string>& args) {
    RunOptions options;
    options.launcher = {KAVRIN_MPIEXEC, "--allow-run-as-root", "--oversubscribe", "-n",
                        std::to_string(ranks)};
    return RunKavrin(dir.path, args, "", options);
}

TEST(Mpi, ExhaustiveDocsimWritesTheLinesOfOneProcess) {
    struct Case {
        int records;
        std::vector<std::string> args;
    };
    // Clusters of near-duplicates give many ties at the slots' edge; fewer
    // records than ranks leave ranks without any.
    const Case cases[] = {
        {1500, {"-search-doc-topk", "10", "-search-doc-last", "1499", "-search-doc-threads", "3"}},
        {1500, {"-search-doc-topk", "1", "-search-doc-first", "700", "-search-doc-last", "900"}},
        {1500, {"-search-doc-topk", "40", "-search-doc-first", "1490", "-search-doc-last", "1499",
                "-search-doc-threads", "2"}},
        {3, {"-search-doc-topk", "5", "-search-doc-last", "2"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        WriteFile(dir.file("config.txt"), SimilarityConfig());
        WriteFile(dir.file("sig.bin"), SigFile(16, 256, ClusteredBits(c.records, 256, 30, 4, 7)));
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "exhaustive-docsim");
        const RunResult alone = RunKavrin(dir.path, args);
        ASSERT_EQ(alone.status, 0) << alone.err;
        ASSERT_FALSE(alone.out.empty());
        for (int ranks : kRanks) {
            SCOPED_TRACE(std::to_string(c.records) + " records, " + args[2] + " neighbours, " +
                         std::to_string(ranks) + " ranks");
            const RunResult r = RunRanks(dir, ranks, args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(r.out == alone.out);
        }
    }
}

}  // namespace
