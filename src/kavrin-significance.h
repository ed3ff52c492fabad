// Paired significance tests over topics and the Holm correction for
// several comparisons with one baseline.
#pragma once

#include <cstdint>
#include <vector>

// Two-sided paired randomisation test of the mean difference a - b: each
// of `rounds` rounds flips the sign of every topic's difference with
// probability 1/2 (a generator seeded with `seed`, so a result repeats),
// and p is the share of rounds whose mean is at least as far from 0 as the
// observed one, counting the observed assignment once:
// (hits + 1) / (rounds + 1). Equal lists give p = 1.
double PairedRandomisationTest(const std::vector<double>& a, const std::vector<double>& b,
                               int32_t rounds, uint64_t seed);

// Two-sided paired Student t-test of a - b (n - 1 degrees of freedom).
// With no spread in the differences p is 1 when they are all 0, else 0.
double PairedTTest(const std::vector<double>& a, const std::vector<double>& b);

// The regularised incomplete beta function I_x(a, b), 0 <= x <= 1.
double RegularisedIncompleteBeta(double a, double b, double x);

// Holm's step-down adjustment: the adjusted p-values, in the input order,
// that control the family-wise error rate of all the comparisons together.
std::vector<double> HolmAdjust(const std::vector<double>& p);
