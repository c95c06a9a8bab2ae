/*
 * Computes Koren-model valve currents together with their partial derivatives with respect to the
 * electrode voltages, so a Newton solver can add each current to a residual and its slopes to a
 * Jacobian. The triode and the pentode plate current both build an inner term z from the grid
 * voltage over a plate- or screen-dependent voltage, pass it through softplus to get e1, then
 * raise e1 to ex and scale by 2/kg1. The logistic function is the derivative of softplus and
 * carries the chain rule through z. Grid conduction is a separate term, and every function is
 * stateless.
 */
#pragma once

// Koren's valve equations with their partial derivatives, for Newton solvers.
// All voltages are relative to the cathode; currents are in amperes.

#include <cmath>

namespace valvesim
{

struct TriodeParams
{
    double mu, ex, kg1, kp, kvb;
};

struct PentodeParams
{
    double mu, ex, kg1, kg2, kp, kvb;
};

// Grid-cathode conduction above 0 V: i = k * max(v, 0)^1.5.
struct GridCurrent
{
    double k = 1.0 / 1500.0;

    double current (double vgk) const noexcept
    {
        // k * v^1.5, written as v * sqrt(v); for example vgk = 4 gives 8k, and the slope there is
        // 1.5 * k * 2 = 3k.
        return vgk > 0.0 ? k * vgk * std::sqrt (vgk) : 0.0;
    }

    double slope (double vgk) const noexcept
    {
        return vgk > 0.0 ? 1.5 * k * std::sqrt (vgk) : 0.0;
    }
};

namespace detail
{
    // log(1 + e^z), split so exp only ever sees a non-positive argument and cannot overflow; it
    // tends to z for large z and to 0 for very negative z.
    inline double softplus (double z) noexcept
    {
        return z > 0.0 ? z + std::log1p (std::exp (-z)) : std::log1p (std::exp (z));
    }

    // The derivative of softplus, split for the same reason so exp never receives a large positive
    // argument.
    inline double logistic (double z) noexcept
    {
        if (z >= 0.0)
            return 1.0 / (1.0 + std::exp (-z));
        const double e = std::exp (z);
        return e / (1.0 + e);
    }
} // namespace detail

struct TriodeCurrent
{
    double ip = 0.0;      // plate current, plate to cathode
    double dIpDvgk = 0.0;
    double dIpDvpk = 0.0;
};

inline TriodeCurrent triodeCurrent (const TriodeParams& p, double vgk, double vpk) noexcept
{
    TriodeCurrent result;
    // s stays at sqrt(kvb) at zero plate voltage and grows like |vpk| for large plate voltages.
    const double s = std::sqrt (p.kvb + vpk * vpk);
    const double z = p.kp * (1.0 / p.mu + vgk / s);
    const double sp = detail::softplus (z);
    const double e1 = vpk / p.kp * sp;

    // softplus is always positive, so the sign of e1 follows vpk / kp; in this case the current
    // and both slopes stay zero and pow never sees a non-positive base.
    if (e1 <= 0.0)
        return result;

    const double sig = detail::logistic (z);
    const double powE1 = std::pow (e1, p.ex);
    result.ip = 2.0 / p.kg1 * powE1;
    // d(e1^ex)/de1 = ex * e1^ex / e1.
    const double dIpDe1 = 2.0 / p.kg1 * p.ex * powE1 / e1;
    const double dE1Dvgk = vpk * sig / s;
    // The product rule on vpk / kp * softplus(z), where dz/dvpk = -kp * vgk * vpk / s^3.
    const double dE1Dvpk = sp / p.kp - vpk * sig * vgk * vpk / (s * s * s);
    result.dIpDvgk = dIpDe1 * dE1Dvgk;
    result.dIpDvpk = dIpDe1 * dE1Dvpk;
    return result;
}

struct PentodeCurrent
{
    double ip = 0.0;      // plate current, plate to cathode
    double dIpDvg1k = 0.0;
    double dIpDvg2k = 0.0;
    double dIpDvpk = 0.0;
    double ig2 = 0.0;     // screen current, screen to cathode
    double dIg2Dvg1k = 0.0;
    double dIg2Dvg2k = 0.0;
};

inline PentodeCurrent pentodeCurrent (const PentodeParams& p, double vg1k, double vg2k, double vpk) noexcept
{
    PentodeCurrent result;
    // Clamping to 1 V keeps the division by g2 away from zero; below the clamp the screen slope at
    // 181 is set to zero.
    const double g2 = vg2k > 1.0 ? vg2k : 1.0; // the screen never falls near the cathode here

    const double z = p.kp * (1.0 / p.mu + vg1k / g2);
    const double sp = detail::softplus (z);
    const double e1 = g2 / p.kp * sp;

    if (e1 > 0.0)
    {
        const double sig = detail::logistic (z);
        const double powE1 = std::pow (e1, p.ex);
        // The plate voltage enters only through atan(vpk / kvb), which scales the current; dKnee
        // is its derivative.
        const double knee = std::atan (vpk / p.kvb);
        const double dKnee = (1.0 / p.kvb) / (1.0 + (vpk / p.kvb) * (vpk / p.kvb));
        const double dIpDe1 = 2.0 / p.kg1 * p.ex * powE1 / e1 * knee;
        result.ip = 2.0 / p.kg1 * powE1 * knee;
        result.dIpDvg1k = dIpDe1 * sig;
        // de1/dvg2k = sp / kp - sig * vg1k / g2; the grid slope reduces to dIpDe1 * sig because g2
        // / kp and kp / g2 cancel.
        result.dIpDvg2k = vg2k > 1.0 ? dIpDe1 * (sp / p.kp - sig * vg1k / g2) : 0.0;
        result.dIpDvpk = 2.0 / p.kg1 * powE1 * dKnee;
    }

    // The screen current uses its own e2, which does not depend on the plate voltage, so the
    // result carries no dIg2Dvpk.
    const double e2 = vg2k / p.mu + vg1k;
    if (e2 > 0.0)
    {
        const double powE2 = std::pow (e2, p.ex);
        result.ig2 = powE2 / p.kg2;
        const double d = p.ex * powE2 / e2 / p.kg2;
        result.dIg2Dvg1k = d;
        result.dIg2Dvg2k = d / p.mu;
    }
    return result;
}

} // namespace valvesim
