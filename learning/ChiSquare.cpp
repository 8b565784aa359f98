#include "learning/ChiSquare.h"

#include <algorithm>
#include <cmath>

namespace ChiSquare {

double ChiSquareQ(double x2, int v)
{
    // For even v the tail is a finite Poisson sum: exp(-m) * sum_{i < v/2} m^i / i!.
    const double m = x2 / 2;
    double term = std::exp(-m);
    double sum = term;
    for (int i = 1; i < v / 2; ++i) {
        term *= m / i;
        const double next = sum + term;
        // Past the peak (m <= i + 1) each later term is no larger than this one, so once a term
        // leaves the sum as it is, the rest would too: the same sum, without their divisions.
        if (next == sum && m <= i + 1)
            break;
        sum = next;
    }
    return std::min(sum, 1.0);
}

double Combine(const double *probabilities, qsizetype count)
{
    if (count == 0)
        return 0.5;
    // Products of many small numbers underflow; mantissa and exponent are kept apart instead,
    // split only when the product grows small (scaling by a power of two rounds nothing, so the
    // result is the same as splitting at every step).
    constexpr double Small = 1e-200;
    double s = 1.0, h = 1.0;
    int sExponent = 0, hExponent = 0;
    int e = 0;
    for (qsizetype i = 0; i < count; ++i) {
        const double p = probabilities[i];
        s *= 1.0 - p;
        h *= p;
        if (s < Small) {
            s = std::frexp(s, &e);
            sExponent += e;
        }
        if (h < Small) {
            h = std::frexp(h, &e);
            hExponent += e;
        }
    }
    s = std::frexp(s, &e);
    sExponent += e;
    h = std::frexp(h, &e);
    hExponent += e;
    const double ln2 = std::log(2.0);
    const double lnS = std::log(s) + sExponent * ln2;
    const double lnH = std::log(h) + hExponent * ln2;
    const int v = 2 * int(count);
    const double spamSide = 1.0 - ChiSquareQ(-2.0 * lnS, v);
    const double hamSide = 1.0 - ChiSquareQ(-2.0 * lnH, v);
    return (spamSide - hamSide + 1.0) / 2.0;
}

} // namespace ChiSquare
