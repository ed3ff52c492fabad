// The module graph of src/ has one way down: no module includes, directly
// or through others, a module that includes it, and none includes main.
// A module is a .cpp with its .h; the instruction-set translation units of
// the kernel (kavrin-kernel-*.cpp, kavrin-kernel-isa.h) belong to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

std::string module_of(const std::filesystem::path& file) {
    std::string stem = file.stem().string();
    if (stem.rfind("kavrin-kernel", 0) == 0) return "kavrin-kernel";
    return stem;
}

using Graph = std::map<std::string, std::set<std::string>>;

// The file a line `#include "NAME"` names, "" for any other line.
std::string included(const std::string& line) {
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line[at] != '#') return "";
    at = line.find_first_not_of(" \t", at + 1);
    if (at == std::string::npos || line.compare(at, 7, "include") != 0) return "";
    const size_t open = line.find('"', at + 7);
    const size_t close = open == std::string::npos ? open : line.find('"', open + 1);
    return close == std::string::npos ? "" : line.substr(open + 1, close - open - 1);
}

Graph include_graph(const std::filesystem::path& src) {
    Graph graph;
    for (const auto& entry : std::filesystem::directory_iterator(src)) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".cpp" && ext != ".h") continue;
        const std::string from = module_of(entry.path());
        graph[from];
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            const std::string to = included(line);
            if (!to.empty() && module_of(to) != from) graph[from].insert(module_of(to));
        }
    }
    return graph;
}

// A path of includes that leads from a module back to itself, empty when
// there is none.
std::vector<std::string> find_cycle(const Graph& graph) {
    std::map<std::string, int> state;  // 1: on the path, 2: done
    std::vector<std::string> path, cycle;
    std::function<bool(const std::string&)> visit = [&](const std::string& m) {
        state[m] = 1;
        path.push_back(m);
        const auto found = graph.find(m);
        if (found != graph.end())
            for (const std::string& next : found->second) {
                if (state[next] == 1) {
                    cycle.assign(std::find(path.begin(), path.end(), next), path.end());
                    cycle.push_back(next);
                    return true;
                }
                if (state[next] == 0 && visit(next)) return true;
            }
        path.pop_back();
        state[m] = 2;
        return false;
    };
    for (const auto& [m, edges] : graph)
        if (state[m] == 0 && visit(m)) break;
    return cycle;
}

}  // namespace

TEST(Layers, NoModuleIncludesAModuleAboveIt) {
    const Graph graph = include_graph(std::string(KAVRIN_FIXTURES) + "/../../src");
    ASSERT_GT(graph.size(), 20u);
    for (const auto& [m, edges] : graph)
        EXPECT_EQ(edges.count("kavrin-main"), 0u) << m << " includes kavrin-main.h";
    std::string shown;
    for (const std::string& m : find_cycle(graph)) shown += (shown.empty() ? "" : " -> ") + m;
    EXPECT_EQ(shown, "") << "include cycle";
}

TEST(Layers, ACycleIsFound) {
    const Graph graph = {{"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}, {"d", {"a"}}};
    EXPECT_EQ(find_cycle(graph), (std::vector<std::string>{"a", "b", "c", "a"}));
    EXPECT_TRUE(find_cycle({{"a", {"b"}}, {"b", {}}, {"c", {"a", "b"}}}).empty());
}
