#include "kavrin-query.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "kavrin-config.h"
#include "kavrin-search.h"

void RunQuery() {
    const char* text = Config("QUERY-TEXT");
    if (!text) Fatal("QUERY-TEXT unspecified\n");
    const SearchPtr owner(InitSearch());
    SearchState* state = owner.get();
    if (ServeRanking(state)) return;
    // Ten identical searches: a resident file is read by the first one only,
    // which makes the mode a simple timing run as well.
    std::string times;
    double total = 0;
    for (int i = 0; i < 10; ++i) {
        const int32_t k = RankedEntries(state, ConfigInt("QUERY-TOP-K", 0));
        const auto start = std::chrono::steady_clock::now();
        ResultList* list = SearchCollectionQuery(state, text, k);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        PrintResults(list, ConfigInt("QUERY-TOP-K-OUTPUT", 0));
        FreeResults(list);
        char time[32];
        snprintf(time, sizeof time, " %.2f", ms);
        times += time;
        total += ms;
    }
    EndRanking();
    fprintf(stderr, "Search times (ms):%s; mean %.2f ms\n", times.c_str(), total / 10);
}
