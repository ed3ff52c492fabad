/*
 * Turns paired per-topic scores into p-values and adjusts a group of them for multiple
 * comparisons. Both tests start from the element-wise differences of their lists. The
 * randomisation test re-signs those differences with a seeded generator, while the t-test turns
 * their mean and spread into t and gets its tail probability from the incomplete beta function,
 * evaluated here as a continued fraction. No state is kept between calls.
 */
#include "kavrin-significance.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

uint64_t splitmix64(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Pairs by position; when the lengths differ, the tail of the longer list is ignored.
std::vector<double> differences(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> d(std::min(a.size(), b.size()));
    for (size_t i = 0; i < d.size(); ++i) d[i] = a[i] - b[i];
    return d;
}

// The continued fraction of the incomplete beta function, evaluated by the
// modified Lentz method; converges fast for x < (a + 1) / (a + b + 2).
double beta_fraction(double a, double b, double x) {
    // A denominator that vanishes is replaced by tiny so that the next division stays finite; eps
    // ends the loop once a step no longer changes h noticeably.
    const double tiny = 1e-300, eps = 1e-15;
    double c = 1, d = 1 - (a + b) * x / (a + 1);
    if (std::fabs(d) < tiny) d = tiny;
    d = 1 / d;
    double h = d;
    for (int m = 1; m <= 10000; ++m) {
        const double m2 = 2.0 * m;
        double num = m * (b - m) * x / ((a + m2 - 1) * (a + m2));
        d = 1 + num * d;
        if (std::fabs(d) < tiny) d = tiny;
        c = 1 + num / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1 / d;
        h *= d * c;
        num = -(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1));
        d = 1 + num * d;
        if (std::fabs(d) < tiny) d = tiny;
        c = 1 + num / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1 / d;
        const double step = d * c;
        h *= step;
        if (std::fabs(step - 1) < eps) break;
    }
    return h;
}

}  // namespace

double PairedRandomisationTest(const std::vector<double>& a, const std::vector<double>& b,
                               int32_t rounds, uint64_t seed) {
    const std::vector<double> d = differences(a, b);
    if (d.empty() || rounds < 1) return 1;
    const double observed = std::fabs(std::accumulate(d.begin(), d.end(), 0.0));
    // Sums of the same terms in another order differ in their last bits;
    // a round that ties the observed sum must count as reaching it.
    const double slack = 1e-9 * (1 + observed);
    uint64_t state = seed;
    int64_t hits = 0;
    for (int32_t round = 0; round < rounds; ++round) {
        double sum = 0;
        uint64_t bits = 0;
        for (size_t i = 0; i < d.size(); ++i) {
            // One generator word supplies 64 signs, lowest bit first, so 70 topics draw two words
            // a round.
            if (i % 64 == 0) bits = splitmix64(state);
            sum += (bits & 1) ? -d[i] : d[i];
            bits >>= 1;
        }
        if (std::fabs(sum) >= observed - slack) ++hits;
    }
    // The added 1 keeps p above 0: no hits in 999 rounds give 1/1000.
    return double(hits + 1) / double(rounds + 1);
}

double RegularisedIncompleteBeta(double a, double b, double x) {
    if (x <= 0) return 0;
    if (x >= 1) return 1;
    // Worked in logarithms because the gamma values themselves overflow for large a and b.
    const double front = std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) +
                                  a * std::log(x) + b * std::log1p(-x));
    // The fraction converges on one side of the mean; the symmetry
    // I_x(a, b) = 1 - I_{1-x}(b, a) covers the other.
    if (x < (a + 1) / (a + b + 2)) return front * beta_fraction(a, b, x) / a;
    return 1 - front * beta_fraction(b, a, 1 - x) / b;
}

double PairedTTest(const std::vector<double>& a, const std::vector<double>& b) {
    const std::vector<double> d = differences(a, b);
    const size_t n = d.size();
    if (n < 2) return 1;
    const double mean = std::accumulate(d.begin(), d.end(), 0.0) / double(n);
    double squares = 0;
    for (const double x : d) squares += (x - mean) * (x - mean);
    const double sd = std::sqrt(squares / double(n - 1));
    // Rounding can leave a tiny spread in equal differences, so sd is compared relative to the
    // mean; this also keeps the division below away from 0.
    if (sd <= 1e-12 * (1 + std::fabs(mean))) return std::fabs(mean) <= 1e-12 ? 1 : 0;
    const double t = mean / (sd / std::sqrt(double(n)));
    const double df = double(n - 1);
    // The two-sided tail of t is I_x(df/2, 1/2) at x = df / (df + t * t): t = 0 gives p = 1, and a
    // large t drives p toward 0.
    return RegularisedIncompleteBeta(df / 2, 0.5, df / (df + t * t));
}

std::vector<double> HolmAdjust(const std::vector<double>& p) {
    std::vector<size_t> order(p.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return p[x] < p[y]; });
    std::vector<double> adjusted(p.size());
    double running = 0;
    // For p = {0.01, 0.04, 0.03} the sorted values times 3, 2 and 1 are 0.03, 0.06 and 0.04; the
    // running maximum lifts the last to 0.06, giving {0.03, 0.06, 0.06}.
    for (size_t rank = 0; rank < order.size(); ++rank) {
        const double scaled = std::min(1.0, double(p.size() - rank) * p[order[rank]]);
        running = std::max(running, scaled);
        adjusted[order[rank]] = running;
    }
    return adjusted;
}
