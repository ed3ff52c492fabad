#include "kavrin-query.h"

#include "kavrin-config.h"
#include "kavrin-search.h"

void RunQuery() {
    const char* text = Config("QUERY-TEXT");
    if (!text) Fatal("QUERY-TEXT unspecified\n");
    SearchState* state = InitSearch();
    // Ten identical searches: a resident file is read by the first one only,
    // which makes the mode a simple timing run as well.
    for (int i = 0; i < 10; ++i) {
        const int32_t k = RankedEntries(state, ConfigInt("QUERY-TOP-K", 0));
        ResultList* list = SearchCollectionQuery(state, text, k);
        PrintResults(list, ConfigInt("QUERY-TOP-K-OUTPUT", 0));
        FreeResults(list);
    }
    FreeSearch(state);
}
