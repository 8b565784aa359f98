#pragma once

// Robinson's token probability and Fisher's chi-square combining, with the maths beside them.

#include <QList>

#include <algorithm>

namespace ChiSquare {

// Tuned on the first half of the SpamAssassin corpus, headers only, online (bench/BenchLearning):
// 1-AUC 0.81 % with s = 0.45 and distance 0.1 (SpamBayes' defaults for whole messages), 0.52 %
// with 0.1 and 0.375, 0.31 % with 0.05 and 0.45 (the tokens of that day). Headers give few
// tokens, and the weak ones only dilute the strong.
struct TParams
{
    // Robinson's s and x: a token seen n times has the probability (s*x + n*p) / (s + n), so a
    // rare token stays near x until the evidence grows.
    double UnknownStrength = 0.05;
    double UnknownProbability = 0.5;
    // Tokens closer than this to 0.5 say too little to be counted. With s = 0.05 a token seen
    // once, in one kind of mail only, still counts (0.976); one seen on both sides mostly does
    // not (first-half 1-AUC 0.219 % with 0.45, 0.206 % with 0.465, 0.239 % with 0.47; spam
    // ticked 856, 862 and 864 of 902, good mail ticked 17, 17 and 18 of 1,621).
    double MinDistance = 0.465;
    // At most this many tokens, the strongest, are combined.
    int MaxTokens = 150;
    // A token's probability is kept this far from 0 and 1: one token seen only in spam so far
    // must not outweigh a dozen that say otherwise (first-half 1-AUC 0.301 % without, 0.259 %
    // with 0.01; 0.302 % with 0.005, 0.315 % with 0.02).
    double MinProbability = 0.01;
};

// p(w) of a token counted in spam of spamMessages and in ham of hamMessages (both above 0).
// Inline: a score asks for it once per known token.
inline double TokenProbability(double spam, double ham, double spamMessages, double hamMessages,
                               const TParams &params)
{
    // With p = spamRatio / (spamRatio + hamRatio), spamRatio = spam / spamMessages and hamRatio =
    // ham / hamMessages, the value below is (s*x + n*p) / (s + n) over one common denominator: one
    // division instead of four, for every known token of every header scored.
    const double s = params.UnknownStrength, x = params.UnknownProbability;
    const double n = spam + ham;
    const double spamWeight = spam * hamMessages;
    const double total = spamWeight + ham * spamMessages;
    if (!(total > 0))
        return (s * x + n * x) / (s + n);
    const double p = (s * x * total + n * spamWeight) / ((s + n) * total);
    return std::clamp(p, params.MinProbability, 1.0 - params.MinProbability);
}

// Probability that a chi-square variable with v degrees of freedom (v even) exceeds x2.
double ChiSquareQ(double x2, int v);

// Fisher's method on the token probabilities, once for the spam and once for the ham side:
// S = 1 - Q(-2 sum ln(1-p), 2n), H = 1 - Q(-2 sum ln p, 2n), result (1 + S - H) / 2. Near 1 for
// spam, near 0 for ham, near 0.5 when the evidence is weak or points both ways.
double Combine(const double *probabilities, qsizetype count);
inline double Combine(const QList<double> &probabilities)
{
    return Combine(probabilities.constData(), probabilities.size());
}

} // namespace ChiSquare
