// LstmModel: model file loading, the LSTM step against an independent double
// precision LSTM, the sigmoid / tanh approximations, the block operations and the
// repairs for rejected files and non-finite state.

#include "LstmModel.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <immintrin.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace
{
    using Json = nlohmann::json;

    constexpr int hiddenSize = 40;

    std::string readFixtureText (int numInputs)
    {
        const std::string path = std::string (QUENVARA2_SOURCE_DIR) + "/tests/fixtures/lstm/lstm-"
                                 + std::to_string (numInputs) + "-input.json";
        std::ifstream stream (path, std::ios::binary);
        std::stringstream text;
        text << stream.rdbuf();

        if (text.str().empty())
            ADD_FAILURE() << "cannot read " << path;

        return text.str();
    }

    juce::MemoryBlock toBlock (const std::string& text)
    {
        return { text.data(), text.size() };
    }

    juce::MemoryBlock fixtureBlock (int numInputs)
    {
        return toBlock (readFixtureText (numInputs));
    }

    std::unique_ptr<LstmModel> makeSlot()
    {
        return std::make_unique<LstmModel>();
    }

    std::unique_ptr<LstmModel> makeLoadedSlot (int numInputs)
    {
        auto slot = makeSlot();
        slot->loadFromJson (fixtureBlock (numInputs));
        return slot;
    }

    std::vector<float> noise (size_t numSamples, unsigned seed, float low = -1.0f, float high = 1.0f)
    {
        std::mt19937 generator (seed);
        std::uniform_real_distribution<float> distribution (low, high);
        std::vector<float> samples (numSamples);

        for (auto& s : samples)
            s = distribution (generator);

        return samples;
    }

    bool sameBits (const std::vector<float>& a, const std::vector<float>& b)
    {
        return a.size() == b.size() && std::memcmp (a.data(), b.data(), a.size() * sizeof (float)) == 0;
    }

    template <typename T>
    bool sameBytes (const T& a, const T& b)
    {
        return std::memcmp (&a, &b, sizeof (T)) == 0;
    }

    template <int N>
    bool isAllZero (const LstmNetwork<N>& network)
    {
        const auto* bytes = reinterpret_cast<const unsigned char*> (&network);

        for (size_t i = 0; i < sizeof (network); ++i)
            if (bytes[i] != 0)
                return false;

        return true;
    }

    template <int N>
    bool stateIsZero (const LstmNetwork<N>& network)
    {
        for (int v = 0; v < 10; ++v)
            for (int l = 0; l < 4; ++l)
                if (network.lstm.hidden[v].lane[l] != 0.0f || network.lstm.cell[v].lane[l] != 0.0f)
                    return false;

        return true;
    }

    template <int N>
    bool sameState (const LstmNetwork<N>& a, const LstmNetwork<N>& b)
    {
        return sameBytes (a.lstm.hidden, b.lstm.hidden) && sameBytes (a.lstm.cell, b.lstm.cell);
    }

    //==============================================================================
    /** A plain double precision LSTM + linear layer + skip, straight from PyTorch's
        documented equations and parameter layout:
            i = sigma (W_ii x + b_ii + W_hi h + b_hi)     rows   0.. 39
            f = sigma (W_if x + b_if + W_hf h + b_hf)     rows  40.. 79
            g = tanh  (W_ig x + b_ig + W_hg h + b_hg)     rows  80..119
            o = sigma (W_io x + b_io + W_ho h + b_ho)     rows 120..159
            c' = f c + i g,   h' = o tanh (c'),   y = W_lin h' + b_lin + x[0]
        Parameters are taken as the float values the plug-in reads.
    */
    class ReferenceLstm
    {
    public:
        explicit ReferenceLstm (const Json& document)
        {
            const auto& sd = document.at ("state_dict");
            numInputs = document.at ("model_data").at ("input_size").get<int>();
            weightIh = asFloatMatrix (sd.at ("rec.weight_ih_l0"));
            weightHh = asFloatMatrix (sd.at ("rec.weight_hh_l0"));
            biasIh = asFloatVector (sd.at ("rec.bias_ih_l0"));
            biasHh = asFloatVector (sd.at ("rec.bias_hh_l0"));
            linWeight = asFloatMatrix (sd.at ("lin.weight"))[0];
            linBias = asFloatVector (sd.at ("lin.bias"))[0];
            h.assign (hiddenSize, 0.0);
            c.assign (hiddenSize, 0.0);
        }

        double step (const std::vector<double>& x)
        {
            std::vector<double> gates (4 * hiddenSize);

            for (size_t r = 0; r < 4 * hiddenSize; ++r)
            {
                double sum = biasIh[r] + biasHh[r];

                for (size_t k = 0; k < (size_t) numInputs; ++k)
                    sum += weightIh[r][k] * x[k];

                for (size_t j = 0; j < hiddenSize; ++j)
                    sum += weightHh[r][j] * h[j];

                gates[r] = sum;
            }

            auto sigma = [] (double z) { return 1.0 / (1.0 + std::exp (-z)); };
            double y = linBias;

            for (size_t u = 0; u < hiddenSize; ++u)
            {
                const double i = sigma (gates[u]);
                const double f = sigma (gates[40 + u]);
                const double g = std::tanh (gates[80 + u]);
                const double o = sigma (gates[120 + u]);
                c[u] = f * c[u] + i * g;
                h[u] = o * std::tanh (c[u]);
                y += linWeight[u] * h[u];
            }

            return y + x[0];
        }

    private:
        static std::vector<double> asFloatVector (const Json& array)
        {
            std::vector<double> values;

            for (const auto& v : array)
                values.push_back ((double) (float) v.get<double>());

            return values;
        }

        static std::vector<std::vector<double>> asFloatMatrix (const Json& rows)
        {
            std::vector<std::vector<double>> matrix;

            for (const auto& row : rows)
                matrix.push_back (asFloatVector (row));

            return matrix;
        }

        int numInputs = 1;
        std::vector<std::vector<double>> weightIh, weightHh;
        std::vector<double> biasIh, biasHh, linWeight, h, c;
        double linBias = 0.0;
    };

    /** Runs one of the three block operations; the param arguments are ignored by
        the operations that do not take them. */
    void runOperation (LstmModel& slot, int numInputs, const float* in, float* out, int n, float p1 = 0.25f, float p2 = 0.75f)
    {
        if (numInputs == 1)
            slot.process (in, out, n);
        else if (numInputs == 2)
            slot.processWithParam (in, p1, out, n);
        else
            slot.processWithTwoParams (in, p1, p2, out, n);
    }

    struct ReferenceRun
    {
        double largestDifference = 0.0;
        double largestEffect = 0.0;   // how far the model moves the signal
    };

    /** 10,000 samples of full-scale noise in blocks of varying size, with changing
        conditioning values, through a slot and the reference alongside. */
    ReferenceRun compareWithReference (int numInputs)
    {
        const auto text = readFixtureText (numInputs);
        ReferenceLstm reference (Json::parse (text));
        auto slot = makeSlot();
        slot->loadFromJson (toBlock (text));

        const auto samples = noise (10000, 7u + (unsigned) numInputs);
        std::mt19937 generator (99);
        std::uniform_int_distribution<int> blockSizes (1, 700);
        std::uniform_real_distribution<float> params (0.0f, 1.0f);

        ReferenceRun run;
        double previousParam = 0.0;   // a new slot's conditioning value
        size_t start = 0;

        while (start < samples.size())
        {
            const auto blockSize = std::min ((size_t) blockSizes (generator), samples.size() - start);
            const float p1 = params (generator);
            const float p2 = params (generator);
            std::vector<float> output (blockSize);
            runOperation (*slot, numInputs, samples.data() + start, output.data(), (int) blockSize, p1, p2);

            for (size_t i = 0; i < blockSize; ++i)
            {
                std::vector<double> x { samples[start + i] };

                // A changed conditioning value moves in equal steps across the block.
                if (numInputs == 2)
                    x.push_back (previousParam + (double) (i + 1) * ((double) p1 - previousParam) / (double) blockSize);
                else if (numInputs == 3)
                    x.insert (x.end(), { (double) p1, (double) p2 });

                const double expected = reference.step (x);
                run.largestDifference = std::max (run.largestDifference, std::abs (expected - (double) output[i]));
                run.largestEffect = std::max (run.largestEffect, std::abs (expected - x[0]));
            }

            previousParam = p1;
            start += blockSize;
        }

        return run;
    }
} // namespace

//==============================================================================
TEST (LstmModelReference, TheTestReferenceAgreesWithPyTorch)
{
    // Each fixture carries a short sequence and the outputs of PyTorch's own
    // nn.LSTM and nn.Linear for it (written by tools/lstm-fixtures).
    for (int numInputs : { 1, 2, 3 })
    {
        SCOPED_TRACE (numInputs);
        const auto document = Json::parse (readFixtureText (numInputs));
        ReferenceLstm reference (document);
        const auto& check = document.at ("torch_check");
        const auto inputs = check.at ("inputs").get<std::vector<std::vector<double>>>();
        const auto outputs = check.at ("outputs").get<std::vector<double>>();
        ASSERT_EQ (inputs.size(), outputs.size());

        for (size_t i = 0; i < inputs.size(); ++i)
            EXPECT_NEAR (reference.step (inputs[i]), outputs[i], 1e-9) << "step " << i;
    }
}

TEST (LstmModelReference, OutputStaysWithin1e4OfDoublePrecisionLstm)
{
    for (int numInputs : { 1, 2, 3 })
    {
        SCOPED_TRACE (numInputs);
        const auto run = compareWithReference (numInputs);
        EXPECT_LE (run.largestDifference, 1e-4);
        EXPECT_GT (run.largestEffect, 0.25) << "the fixture model should change the signal clearly";
        std::cout << "  " << numInputs << " input(s): largest difference " << run.largestDifference << "\n";
    }
}

//==============================================================================
// The approximations divide through the processor's reciprocal square root
// estimate, whose bits differ between processor makers and generations: only its
// relative error, at most 1.5 * 2^-12, is documented. So that what is promised
// holds on every processor, not only on this one, the tests below hand the
// approximations every estimate that bound allows where a result is promised
// exactly or within a bound (zero, oddness, NaN; the limits), and the two ends of
// the bound, where the error after the refinement is largest, on the accuracy
// grid.
namespace
{
    using quenvara2::lstm::approx::sigmoidLimit;
    using quenvara2::lstm::approx::tanhLimit;

    constexpr double estimateBound = 1.5 / 4096.0;

    /** How far from their limit values the approximations may lie at and beyond
        the limits: the estimate's noise after its refinement. */
    constexpr struct { double tanh, sigmoid; } limitBound { 2.4e-7, 1.5e-7 };

    /** The lowest or the highest float within the documented bound of 1 / sqrt (a). */
    float extremeEstimate (float a, bool highest)
    {
        const double exact = 1.0 / std::sqrt ((double) a);
        const auto allowed = [exact] (float e) { return std::abs ((double) e - exact) <= estimateBound * exact; };
        const auto inward = highest ? 0.0f : std::numeric_limits<float>::infinity();
        const auto outward = highest ? std::numeric_limits<float>::infinity() : 0.0f;

        auto e = (float) (exact * (highest ? 1.0 + estimateBound : 1.0 - estimateBound));
        while (! allowed (e))
            e = std::nextafter (e, inward);

        while (allowed (std::nextafter (e, outward)))
            e = std::nextafter (e, outward);

        return e;
    }

    /** Every float within the documented bound of 1 / sqrt (a), in increasing order. */
    std::vector<float> allowedEstimates (float a)
    {
        std::vector<float> estimates;

        if (! std::isfinite (a) || a <= 0.0f)
        {
            ADD_FAILURE() << "no estimate of 1 / sqrt (" << a << ")";
            return estimates;
        }

        const auto highest = extremeEstimate (a, true);

        for (auto e = extremeEstimate (a, false); e <= highest; e = std::nextafter (e, std::numeric_limits<float>::infinity()))
            estimates.push_back (e);

        return estimates;
    }

    /** Gives the same estimates, lane by lane, whatever it is asked. */
    struct FixedEstimate
    {
        __m128 value;
        __m128 operator() (__m128) const noexcept { return value; }
    };

    /** The lowest or the highest estimate the bound allows, lane by lane; where it
        is asked about a NaN, the estimate given for that (by default NaN). */
    struct ExtremeEstimate
    {
        bool highest;
        float forNaN = std::numeric_limits<float>::quiet_NaN();

        __m128 operator() (__m128 a) const
        {
            Float4 in, out;
            _mm_storeu_ps (in.lane, a);

            for (int l = 0; l < 4; ++l)
                out.lane[l] = std::isnan (in.lane[l])    ? forNaN
                            : std::isfinite (in.lane[l]) ? extremeEstimate (in.lane[l], highest)
                                                         : 1.0f / std::sqrt (in.lane[l]);

            return _mm_loadu_ps (out.lane);
        }
    };

    /** The processor's estimate, noting what it was asked. */
    struct RecordingEstimate
    {
        Float4* asked;

        __m128 operator() (__m128 a) const noexcept
        {
            _mm_storeu_ps (asked->lane, a);
            return _mm_rsqrt_ps (a);
        }
    };

    enum class Approximation { tanh, sigmoid };

    template <typename Estimate>
    Float4 approximate (Approximation which, const Float4& z, Estimate estimate)
    {
        const auto in = _mm_loadu_ps (z.lane);
        Float4 result;
        _mm_storeu_ps (result.lane, which == Approximation::tanh ? quenvara2::lstm::tanhApprox (in, estimate)
                                                                 : quenvara2::lstm::sigmoidApprox (in, estimate));
        return result;
    }

    /** The approximation at z, once for every estimate the bound allows for the
        square root it takes there; `check` sees each result. Returns how many
        estimates were tried. */
    template <typename Check>
    size_t forEveryAllowedEstimate (Approximation which, float z, Check&& check)
    {
        Float4 asked {};
        approximate (which, Float4 { { z, z, z, z } }, RecordingEstimate { &asked });
        const auto estimates = allowedEstimates (asked.lane[0]);

        for (size_t first = 0; first < estimates.size(); first += 4)
        {
            Float4 lanes;
            for (size_t l = 0; l < 4; ++l)
                lanes.lane[l] = estimates[std::min (first + l, estimates.size() - 1)];

            const auto result = approximate (which, Float4 { { z, z, z, z } }, FixedEstimate { _mm_loadu_ps (lanes.lane) });

            for (size_t l = 0; l < 4 && first + l < estimates.size(); ++l)
            {
                check (result.lane[l], lanes.lane[l]);

                if (::testing::Test::HasFatalFailure())   // one estimate that breaks it tells enough
                    return estimates.size();
            }
        }

        return estimates.size();
    }
}

TEST (LstmModelApproximations, StayCloseToExpAndTanhOnADenseGrid)
{
    // With an exact square root the formulas stay within 6.6e-6 (sigmoid) and 1.33e-5
    // (tanh). The estimate (relative error 1.5 * 2^-12) after one Newton-Raphson step
    // is within 1.5 * (1.5 * 2^-12)^2 = 2e-7, and single-precision rounding adds about
    // 1e-7: 3e-7 in all. Run with this processor's estimate and with the two ends
    // of the bound.
    const auto run = [] (const char* estimateName, auto estimate)
    {
        SCOPED_TRACE (estimateName);
        double worstSigmoid = 0.0, worstTanh = 0.0;

        for (int i = -65536; i <= 65536; ++i)
        {
            const float base = (float) i / 2048.0f;   // -32 .. 32 in steps of 1/2048
            const Float4 z { { base, base + 1.0f / 8192.0f, base * 10.0f, base * 50.0f } };
            const Float4 s = approximate (Approximation::sigmoid, z, estimate);
            const Float4 t = approximate (Approximation::tanh, z, estimate);

            for (int l = 0; l < 4; ++l)
            {
                const double exactSigmoid = 1.0 / (1.0 + std::exp (-(double) z.lane[l]));
                worstSigmoid = std::max (worstSigmoid, std::abs ((double) s.lane[l] - exactSigmoid));

                worstTanh = std::max (worstTanh, std::abs ((double) t.lane[l] - std::tanh ((double) z.lane[l])));
            }

            const Float4 negated { { -z.lane[0], -z.lane[1], -z.lane[2], -z.lane[3] } };
            const Float4 tNegated = approximate (Approximation::tanh, negated, estimate);

            for (int l = 0; l < 4; ++l)
                ASSERT_EQ (tNegated.lane[l], -t.lane[l]) << "tanh must be odd at z = " << z.lane[l];
        }

        EXPECT_LE (worstSigmoid, 6.6e-6 + 3e-7);
        EXPECT_LE (worstTanh, 1.33e-5 + 3e-7);
        std::cout << "  largest error with " << estimateName << ": sigmoid " << worstSigmoid << ", tanh " << worstTanh << "\n";
    };

    run ("this processor's estimate", quenvara2::lstm::approx::ProcessorEstimate {});
    run ("the lowest estimate allowed", ExtremeEstimate { false });
    run ("the highest estimate allowed", ExtremeEstimate { true });

    // The Float4 functions are the processor's path.
    const Float4 z { { 0.3f, -2.0f, 7.5f, -19.0f } };
    const Float4 s = sigmoidApprox (z), t = tanhApprox (z);
    const Float4 sDirect = approximate (Approximation::sigmoid, z, quenvara2::lstm::approx::ProcessorEstimate {});
    const Float4 tDirect = approximate (Approximation::tanh, z, quenvara2::lstm::approx::ProcessorEstimate {});

    for (int l = 0; l < 4; ++l)
    {
        EXPECT_EQ (s.lane[l], sDirect.lane[l]);
        EXPECT_EQ (t.lane[l], tDirect.lane[l]);
    }
}

TEST (LstmModelApproximations, ZeroAndOddnessHoldForEveryEstimateTheBoundAllows)
{
    // Both hold by construction (an odd polynomial, and a zero numerator at z = 0);
    // this shows it for every estimate, not only for this processor's.
    for (const float zero : { 0.0f, -0.0f })
    {
        const auto tried = forEveryAllowedEstimate (Approximation::tanh, zero, [] (float t, float estimate)
        {
            ASSERT_EQ (t, 0.0f) << "estimate " << estimate;
        });
        EXPECT_GT (tried, 6000u);

        forEveryAllowedEstimate (Approximation::sigmoid, zero, [] (float s, float estimate)
        {
            ASSERT_EQ (s, 0.5f) << "estimate " << estimate;
        });
    }

    // tanh (-z) with an estimate is -tanh (z) with the same one: the processor's
    // estimate depends on the argument of the square root alone, which is the
    // same for z and -z.
    for (int i = 1; i <= 120; ++i)
    {
        const auto z = (float) i * 0.0917f;   // 0.09 .. 11.004, past the limit
        std::vector<float> positive;
        forEveryAllowedEstimate (Approximation::tanh, z, [&] (float t, float) { positive.push_back (t); });

        size_t index = 0;
        forEveryAllowedEstimate (Approximation::tanh, -z, [&] (float t, float estimate)
        {
            ASSERT_LT (index, positive.size());
            ASSERT_EQ (t, -positive[index++]) << "tanh must be odd at z = " << z << ", estimate " << estimate;
        });
        ASSERT_EQ (index, positive.size());
    }

}

TEST (LstmModelApproximations, SaturateForHugeArgumentsAndPassNaNThrough)
{
    // From the clamp limits (11 for tanh, 22 for the sigmoid) on, the results are
    // the ones at the limits, up to the largest float and infinity (without the
    // clamp the squares overflow past about 1856 and 3709), and those lie within
    // the documented distance of the functions' limit values, with every estimate
    // of the square root the documented bound allows.
    const float inf = std::numeric_limits<float>::infinity();
    const float largest = std::numeric_limits<float>::max();

    const auto resultsAt = [] (Approximation which, float z)
    {
        std::vector<float> results;
        forEveryAllowedEstimate (which, z, [&] (float result, float) { results.push_back (result); });
        return results;
    };

    const struct { Approximation which; float limit, limitValue, bound; } ends[] = {
        { Approximation::tanh,     tanhLimit,     1.0f, limitBound.tanh },
        { Approximation::tanh,    -tanhLimit,    -1.0f, limitBound.tanh },
        { Approximation::sigmoid,  sigmoidLimit,  1.0f, limitBound.sigmoid },
        { Approximation::sigmoid, -sigmoidLimit,  0.0f, limitBound.sigmoid },
    };

    for (const auto& end : ends)
    {
        SCOPED_TRACE (end.limit);
        const auto atTheLimit = resultsAt (end.which, end.limit);
        EXPECT_GT (atTheLimit.size(), 3000u);

        for (const float result : atTheLimit)
            ASSERT_LE (std::abs ((double) result - end.limitValue), end.bound);

        for (const float beyond : { 22.0f, 100.0f, 1856.0f, 3710.0f, 1.0e20f, largest, inf })
        {
            if (beyond > std::abs (end.limit))
            {
                EXPECT_EQ (resultsAt (end.which, std::copysign (beyond, end.limit)), atTheLimit) << "at " << beyond;
            }
        }
    }

    // And through the processor's own path.
    for (const float z : { tanhLimit, sigmoidLimit, 100.0f, 1.0e20f, largest, inf })
    {
        const Float4 both { { z, -z, z, -z } };
        const Float4 t = tanhApprox (both), s = sigmoidApprox (both);
        EXPECT_NEAR (t.lane[0], 1.0f, limitBound.tanh) << z;
        EXPECT_NEAR (t.lane[1], -1.0f, limitBound.tanh) << z;

        if (z >= sigmoidLimit)
        {
            EXPECT_NEAR (s.lane[0], 1.0f, limitBound.sigmoid) << z;
            EXPECT_NEAR (s.lane[1], 0.0f, limitBound.sigmoid) << z;
        }
    }

    // Just inside the limits the results lie within 3e-7 of the limit values too,
    // so the clamp makes no step; further in the functions are clearly not there
    // yet.
    const struct { Approximation which; float z, limitValue; } insideTheLimits[] = {
        { Approximation::tanh,    std::nextafter (tanhLimit, 0.0f),      1.0f },
        { Approximation::tanh,    -std::nextafter (tanhLimit, 0.0f),    -1.0f },
        { Approximation::sigmoid, std::nextafter (sigmoidLimit, 0.0f),   1.0f },
        { Approximation::sigmoid, -std::nextafter (sigmoidLimit, 0.0f),  0.0f },
    };

    for (const auto& c : insideTheLimits)
        forEveryAllowedEstimate (c.which, c.z, [&] (float result, float estimate)
        {
            ASSERT_LE (std::abs (result - c.limitValue), 3.0e-7f) << "at " << c.z << ", estimate " << estimate;
        });

    forEveryAllowedEstimate (Approximation::tanh, 7.0f, [] (float t, float) { ASSERT_LT (t, 1.0f); });
    forEveryAllowedEstimate (Approximation::sigmoid, 14.0f, [] (float s, float) { ASSERT_LT (s, 1.0f); });
    forEveryAllowedEstimate (Approximation::sigmoid, -14.0f, [] (float s, float) { ASSERT_GT (s, 0.0f); });

    // NaN stays NaN, whatever the estimate; other lanes are untouched. The NaN
    // lanes are handed any estimate; the others, each end of the bound for their
    // own square root.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Float4 withNaN { { nan, 0.0f, -nan, 1.0e30f } };
    const auto estimates = allowedEstimates (1.0f);

    for (const float estimate : { estimates.front(), 1.0f, estimates.back() })
    {
        for (const bool highest : { false, true })
        {
            const ExtremeEstimate perLane { highest, estimate };
            const auto t = approximate (Approximation::tanh, withNaN, perLane);
            const auto s = approximate (Approximation::sigmoid, withNaN, perLane);
            EXPECT_TRUE (std::isnan (t.lane[0]) && std::isnan (t.lane[2])) << estimate;
            EXPECT_TRUE (std::isnan (s.lane[0]) && std::isnan (s.lane[2])) << estimate;
            EXPECT_NEAR (t.lane[3], 1.0f, limitBound.tanh);
            EXPECT_NEAR (s.lane[3], 1.0f, limitBound.sigmoid);
        }
    }

    const Float4 t = tanhApprox (withNaN), s = sigmoidApprox (withNaN);
    EXPECT_TRUE (std::isnan (t.lane[0]) && std::isnan (t.lane[2]));
    EXPECT_TRUE (std::isnan (s.lane[0]) && std::isnan (s.lane[2]));
    EXPECT_EQ (t.lane[1], 0.0f);
    EXPECT_EQ (s.lane[1], 0.5f);
    EXPECT_NEAR (t.lane[3], 1.0f, limitBound.tanh);
    EXPECT_NEAR (s.lane[3], 1.0f, limitBound.sigmoid);
}

//==============================================================================
TEST (LstmModelLoading, EachInputSizeLoadsOnlyItsOwnNetwork)
{
    for (int numInputs : { 1, 2, 3 })
    {
        SCOPED_TRACE (numInputs);
        const auto slot = makeLoadedSlot (numInputs);
        EXPECT_EQ (slot->inputSize, numInputs);
        EXPECT_EQ (isAllZero (slot->singleInputNetwork), numInputs != 1);
        EXPECT_EQ (isAllZero (slot->twoInputNetwork), numInputs != 2);
        EXPECT_EQ (isAllZero (slot->threeInputNetwork), numInputs != 3);
    }

    // The bias of a gate row is the single-precision sum of the file's two biases;
    // forget unit 5 is the file's row 45.
    const auto document = Json::parse (readFixtureText (1));
    const auto slot = makeLoadedSlot (1);
    const float a = (float) document["state_dict"]["rec.bias_ih_l0"][45].get<double>();
    const float b = (float) document["state_dict"]["rec.bias_hh_l0"][45].get<double>();
    EXPECT_EQ (slot->singleInputNetwork.lstm.biases[quenvara2::lstm::forgetGate][1].lane[1], a + b);
}

TEST (LstmModelLoading, InputSizesWithoutANetworkLoadNothingAndPassAudioThrough)
{
    for (int size : { 0, 4, -1 })
    {
        SCOPED_TRACE (size);
        auto slot = makeSlot();
        slot->loadFromJson (toBlock (R"({"model_data":{"input_size":)" + std::to_string (size) + "}}"));
        EXPECT_EQ (slot->inputSize, size);
        EXPECT_TRUE (isAllZero (slot->singleInputNetwork));
        EXPECT_TRUE (isAllZero (slot->twoInputNetwork));
        EXPECT_TRUE (isAllZero (slot->threeInputNetwork));

        const auto input = noise (64, 12);
        std::vector<float> output (input.size());
        slot->process (input.data(), output.data(), (int) input.size());
        EXPECT_TRUE (sameBits (output, input));
    }
}

TEST (LstmModelLoading, IgnoresOtherModelDataAndExtraValues)
{
    const auto reference = makeLoadedSlot (2);

    auto document = Json::parse (readFixtureText (2));
    auto& md = document["model_data"];
    md["skip"] = 0;
    md["bias_fl"] = false;
    md["hidden_size"] = 7;
    auto& sd = document["state_dict"];

    for (auto& row : sd["rec.weight_ih_l0"])
        row.push_back (123.0);   // a third column

    sd["rec.weight_hh_l0"].push_back (sd["rec.weight_hh_l0"][0]);   // a 161st row
    sd["rec.bias_ih_l0"].push_back (5.0);
    sd["lin.weight"].push_back (sd["lin.weight"][0]);
    sd["lin.bias"].push_back (1.0);

    auto slot = makeSlot();
    slot->loadFromJson (toBlock (document.dump()));
    EXPECT_TRUE (sameBytes (slot->twoInputNetwork, reference->twoInputNetwork));

    // Two slots loaded from one text hold bit-identical weights.
    const auto second = makeLoadedSlot (2);
    EXPECT_TRUE (sameBytes (second->twoInputNetwork, reference->twoInputNetwork));
}

TEST (LstmModelLoading, RejectsBrokenFilesAndLeavesTheSlotAsItWas)
{
    using Mutation = std::function<void (Json&)>;
    auto erase = [] (const char* name) { return Mutation ([name] (Json& d) { d["state_dict"].erase (name); }); };
    auto set = [] (const char* name, Json value) { return Mutation ([name, value] (Json& d) { d["state_dict"][name] = value; }); };
    auto setRow = [] (const char* name, size_t row, Json value) { return Mutation ([=] (Json& d) { d["state_dict"][name][row] = value; }); };

    struct Case
    {
        const char* what;
        int fixtureInputs;
        Mutation mutate;
    };

    const std::vector<Case> cases {
        { "no model_data",                 1, [] (Json& d) { d.erase ("model_data"); } },
        { "model_data not an object",      1, [] (Json& d) { d["model_data"] = 1; } },
        { "no input_size",                 1, [] (Json& d) { d["model_data"].erase ("input_size"); } },
        { "input_size a string",           1, [] (Json& d) { d["model_data"]["input_size"] = "1"; } },
        { "input_size fractional",         1, [] (Json& d) { d["model_data"]["input_size"] = 1.5; } },
        { "input_size beyond int",         1, [] (Json& d) { d["model_data"]["input_size"] = 4294967297ull; } },
        { "no state_dict",                 1, [] (Json& d) { d.erase ("state_dict"); } },
        { "state_dict an array",           1, [] (Json& d) { d["state_dict"] = Json::array(); } },
        { "no weight_ih",                  1, erase ("rec.weight_ih_l0") },
        { "no weight_hh",                  1, erase ("rec.weight_hh_l0") },
        { "no bias_ih",                    1, erase ("rec.bias_ih_l0") },
        { "no bias_hh",                    1, erase ("rec.bias_hh_l0") },
        { "no lin.weight",                 1, erase ("lin.weight") },
        { "no lin.bias",                   1, erase ("lin.bias") },
        { "empty weight_hh",               1, set ("rec.weight_hh_l0", Json::array()) },
        { "empty bias_ih",                 1, set ("rec.bias_ih_l0", Json::array()) },
        { "empty lin.bias",                1, set ("lin.bias", Json::array()) },
        { "empty row in lin.weight",       1, set ("lin.weight", Json::array ({ Json::array() })) },
        { "weight_hh ragged, short row",   1, setRow ("rec.weight_hh_l0", 77, std::vector<double> (39, 0.1)) },
        { "weight_hh ragged, long row",    1, setRow ("rec.weight_hh_l0", 3, std::vector<double> (41, 0.1)) },
        { "weight_ih 159 rows",            1, [] (Json& d) { d["state_dict"]["rec.weight_ih_l0"].erase (159); } },
        { "weight_hh rows of 39",          1, [] (Json& d) { for (auto& r : d["state_dict"]["rec.weight_hh_l0"]) r.erase (39); } },
        { "weight_ih rows of 1, 2 inputs", 2, [] (Json& d) { for (auto& r : d["state_dict"]["rec.weight_ih_l0"]) r.erase (1); } },
        { "weight_ih rows of 2, 3 inputs", 3, [] (Json& d) { for (auto& r : d["state_dict"]["rec.weight_ih_l0"]) r.erase (2); } },
        { "bias_hh 159 values",            1, [] (Json& d) { d["state_dict"]["rec.bias_hh_l0"].erase (0); } },
        { "lin.weight row of 39",          1, [] (Json& d) { d["state_dict"]["lin.weight"][0].erase (0); } },
        { "string in weight_hh",           1, [] (Json& d) { d["state_dict"]["rec.weight_hh_l0"][159][39] = "0.5"; } },
        { "null in bias_ih",               1, setRow ("rec.bias_ih_l0", 10, nullptr) },
        { "boolean in lin.weight",         1, [] (Json& d) { d["state_dict"]["lin.weight"][0][39] = true; } },
        { "weight_ih flat numbers",        1, set ("rec.weight_ih_l0", std::vector<double> (160, 0.1)) },
        { "weight_hh nested too deep",     1, setRow ("rec.weight_hh_l0", 0, Json::array ({ std::vector<double> (40, 0.1) })) },
        { "lin.bias a bare number",        1, set ("lin.bias", 0.5) },
        { "bias beyond float range",       1, setRow ("rec.bias_hh_l0", 3, 1e39) },
    };

    const std::vector<std::string> brokenTexts { "", "{", "[1,2]", R"({"model_data":{"input_size":1})",
                                                 "nonsense", "// comment\n{\"model_data\":{\"input_size\":0}}" };

    // A slot that was loaded before, has running state and a conditioning value,
    // and one that was never loaded.
    auto loaded = makeLoadedSlot (1);
    loaded->loadFromJson (fixtureBlock (2));
    const auto block = noise (64, 3);
    std::vector<float> scratch (block.size());
    loaded->process (block.data(), scratch.data(), (int) block.size());
    loaded->processWithParam (block.data(), 0.7f, scratch.data(), (int) block.size());
    auto empty = makeSlot();

    auto expectRejected = [&] (const std::string& text, const std::string& what)
    {
        for (LstmModel* slot : { loaded.get(), empty.get() })
        {
            auto before = std::make_unique<std::array<unsigned char, sizeof (LstmModel)>>();
            std::memcpy (before->data(), static_cast<const void*> (slot), sizeof (LstmModel));
            EXPECT_THROW (slot->loadFromJson (toBlock (text)), std::invalid_argument) << what;
            EXPECT_EQ (std::memcmp (before->data(), static_cast<const void*> (slot), sizeof (LstmModel)), 0)
                << what << ": the slot changed";
        }
    };

    for (const auto& c : cases)
    {
        auto document = Json::parse (readFixtureText (c.fixtureInputs));
        c.mutate (document);
        expectRejected (document.dump(), c.what);
    }

    for (const auto& text : brokenTexts)
        expectRejected (text, "text: " + text);

    // The never-loaded slot still passes audio through.
    std::vector<float> output (block.size());
    empty->process (block.data(), output.data(), (int) block.size());
    EXPECT_TRUE (sameBits (output, block));
}

//==============================================================================
TEST (LstmModelProcessing, AnEmptySlotPassesAudioThroughBitForBit)
{
    // Every value but -0, which comes out as +0 (the zero output plus -0 is +0).
    auto slot = makeSlot();
    auto input = noise (512, 11);
    input[0] = 0.0f;
    input[1] = 1.0f;
    input[2] = -1.0f;
    input[3] = 1.0e-40f;   // subnormal
    input[4] = 3.0e38f;
    std::vector<float> output (input.size());

    slot->process (input.data(), output.data(), (int) input.size());
    EXPECT_TRUE (sameBits (output, input));
    slot->processWithParam (input.data(), 0.8f, output.data(), (int) input.size());
    EXPECT_TRUE (sameBits (output, input));
    slot->processWithTwoParams (input.data(), 0.3f, -2.0f, output.data(), (int) input.size());
    EXPECT_TRUE (sameBits (output, input));

    EXPECT_TRUE (stateIsZero (slot->singleInputNetwork));
    EXPECT_TRUE (stateIsZero (slot->twoInputNetwork));
    EXPECT_TRUE (stateIsZero (slot->threeInputNetwork));
}

TEST (LstmModelProcessing, InPlaceEqualsOutOfPlaceBitForBit)
{
    for (int numInputs : { 1, 2, 3 })
    {
        SCOPED_TRACE (numInputs);
        auto a = makeLoadedSlot (numInputs);
        auto b = makeLoadedSlot (numInputs);
        const auto input = noise (3000, 5);
        std::vector<float> outOfPlace (input.size());
        auto inPlace = input;

        for (size_t start = 0; start < input.size(); start += 500)
        {
            const float param = (float) start / 3000.0f;
            runOperation (*a, numInputs, input.data() + start, outOfPlace.data() + start, 500, param);
            runOperation (*b, numInputs, inPlace.data() + start, inPlace.data() + start, 500, param);
        }

        EXPECT_TRUE (sameBits (inPlace, outOfPlace));
    }
}

TEST (LstmModelProcessing, BlockCodeFollowsTheOneStepFunctionBitForBit)
{
    // The block kernels (4-wide and 8-wide) against lstmForward() and denseOutput(),
    // which spell the order of operations out plainly.
    for (const bool wide : { false, true })
    {
        if (wide && ! LstmModel::cpuHasAvx())
            continue;

        for (int numInputs : { 1, 2, 3 })
        {
            SCOPED_TRACE (std::to_string (numInputs) + (wide ? " inputs, 8-wide" : " inputs, 4-wide"));
            auto slot = makeLoadedSlot (numInputs);
            auto reference = makeLoadedSlot (numInputs);
            slot->setWideVectorsEnabled (wide);
            slot->previousParam = 0.25f;   // no ramp: the reference feeds the held values

            const auto input = noise (1500, 21);
            std::vector<float> output (input.size());
            runOperation (*slot, numInputs, input.data(), output.data(), (int) input.size());

            std::vector<float> expected (input.size());

            auto stepAll = [&] (auto& network, const Float4& x)
            {
                for (size_t i = 0; i < input.size(); ++i)
                {
                    network.input = x;
                    network.input.lane[0] = input[i];

                    if (numInputs == 1)
                        network.input = { { input[i], input[i], input[i], input[i] } };

                    lstmForward (network.lstm, network.input);
                    expected[i] = denseOutput (network.dense, network.lstm.hidden) + input[i];
                }
            };

            if (numInputs == 1)
                stepAll (reference->singleInputNetwork, Float4 {});
            else if (numInputs == 2)
                stepAll (reference->twoInputNetwork, Float4 { { 0.0f, 0.25f, 0.0f, 0.0f } });
            else
                stepAll (reference->threeInputNetwork, Float4 { { 0.0f, 0.25f, 0.75f, 0.0f } });

            EXPECT_TRUE (sameBits (output, expected));
            EXPECT_TRUE (sameState (slot->singleInputNetwork, reference->singleInputNetwork));
            EXPECT_TRUE (sameState (slot->twoInputNetwork, reference->twoInputNetwork));
            EXPECT_TRUE (sameState (slot->threeInputNetwork, reference->threeInputNetwork));
        }
    }
}

TEST (LstmModelProcessing, WideAndNarrowPathsAreBitIdentical)
{
    if (! LstmModel::cpuHasAvx())
        GTEST_SKIP() << "this processor has no AVX";

    for (int numInputs : { 1, 2, 3 })
    {
        SCOPED_TRACE (numInputs);
        auto narrow = makeLoadedSlot (numInputs);
        auto wide = makeLoadedSlot (numInputs);
        narrow->setWideVectorsEnabled (false);
        wide->setWideVectorsEnabled (true);
        ASSERT_TRUE (wide->isUsingWideVectors());
        ASSERT_FALSE (narrow->isUsingWideVectors());

        // Four times full scale, so the gates see large arguments too, then a
        // stretch at +60 dBFS with single huge and infinite samples in it, which
        // drive every gate into the clamps.
        auto input = noise (10000, 31, -4.0f, 4.0f);
        const auto hot = noise (2000, 32, -1000.0f, 1000.0f);
        input.insert (input.end(), hot.begin(), hot.end());
        input[10500] = 1.0e30f;
        input[10900] = std::numeric_limits<float>::infinity();
        input[11300] = -std::numeric_limits<float>::infinity();
        input[11700] = -std::numeric_limits<float>::max();
        input.resize (12400, 0.25f);   // and back to a quiet signal
        std::vector<float> narrowOut (input.size()), wideOut (input.size());

        for (size_t start = 0; start < input.size(); start += 400)
        {
            const float p1 = (float) (start % 1000) / 1000.0f;
            runOperation (*narrow, numInputs, input.data() + start, narrowOut.data() + start, 400, p1, 1.0f - p1);
            runOperation (*wide, numInputs, input.data() + start, wideOut.data() + start, 400, p1, 1.0f - p1);
        }

        EXPECT_TRUE (sameBits (narrowOut, wideOut));
        EXPECT_TRUE (sameState (narrow->singleInputNetwork, wide->singleInputNetwork));
        EXPECT_TRUE (sameState (narrow->twoInputNetwork, wide->twoInputNetwork));
        EXPECT_TRUE (sameState (narrow->threeInputNetwork, wide->threeInputNetwork));
    }
}

namespace
{
    __attribute__ ((target ("avx"))) bool wideEstimateDiffers (const float* values)
    {
        const __m256 wide = _mm256_rsqrt_ps (_mm256_loadu_ps (values));
        const __m128 low = _mm_rsqrt_ps (_mm_loadu_ps (values));
        const __m128 high = _mm_rsqrt_ps (_mm_loadu_ps (values + 4));
        return _mm_movemask_ps (_mm_cmpneq_ps (_mm256_castps256_ps128 (wide), low)) != 0
            || _mm_movemask_ps (_mm_cmpneq_ps (_mm256_extractf128_ps (wide, 1), high)) != 0;
    }
}

TEST (LstmModelProcessing, WideAndNarrowSquareRootEstimatesAgreeEverywhere)
{
    // The estimate depends on the mantissa and the exponent's parity, so the floats
    // in [1, 4) cover every case the approximations meet (their argument is >= 1).
    if (! LstmModel::cpuHasAvx())
        GTEST_SKIP() << "this processor has no AVX";

    std::uint32_t bits = 0x3f800000;       // 1.0f
    const std::uint32_t end = 0x40800000;  // 4.0f
    float values[8];
    bool differs = false;

    while (bits < end && ! differs)
    {
        for (auto& v : values)
        {
            std::memcpy (&v, &bits, sizeof (float));
            ++bits;
        }

        differs = wideEstimateDiffers (values);
    }

    EXPECT_FALSE (differs) << "first difference near bits " << bits;
}

TEST (LstmModelProcessing, SlotsHeldByValueOnTheHeapStayAligned)
{
    // The processor holds two banks of twelve slots by value and is created with new.
    struct Banks
    {
        bool flag = false;
        std::array<LstmModel, 12> left, right;
    };

    const auto banks = std::make_unique<Banks>();

    for (const auto* bank : { &banks->left, &banks->right })
        for (const auto& slot : *bank)
            EXPECT_EQ (reinterpret_cast<std::uintptr_t> (&slot.singleInputNetwork.lstm.recurrentWeights) % 16, 0u);
}

//==============================================================================
TEST (LstmModelProcessing, ConditioningRampsFromThePreviousValue)
{
    // processWithParam against the one-step function fed with the values the ramp
    // must produce.
    const float nan = std::numeric_limits<float>::quiet_NaN();

    struct Case
    {
        const char* what;
        std::vector<float> earlierParams;   // one block of 8 samples each before the checked block
        bool resetBefore;
        float param;
        int numSamples;
        std::vector<std::pair<int, float>> expectedAt;   // sample index and value, within 1e-6
    };

    const std::vector<Case> cases {
        { "0.2 then 0.6 over 4",          { 0.2f },       false, 0.6f, 4,   { { 0, 0.3f }, { 1, 0.4f }, { 2, 0.5f }, { 3, 0.6f } } },
        { "first block ramps from 0",     {},             false, 0.5f, 100, { { 0, 0.005f }, { 49, 0.25f }, { 99, 0.5f } } },
        { "unchanged value used exactly", { 0.3f, 0.3f }, false, 0.3f, 16,  { { 0, 0.3f }, { 15, 0.3f } } },
        { "ramp survives reset",          { 0.9f },       true,  0.1f, 8,   { { 0, 0.8f }, { 7, 0.1f } } },
        { "no ramp from a NaN",           { nan },        false, 0.4f, 8,   { { 0, 0.4f }, { 7, 0.4f } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto slot = makeLoadedSlot (2);
        auto reference = makeLoadedSlot (2);
        const auto earlier = noise (8, 1);
        std::vector<float> scratch (8);

        for (float p : c.earlierParams)
        {
            slot->processWithParam (earlier.data(), p, scratch.data(), 8);
            reference->processWithParam (earlier.data(), p, scratch.data(), 8);
        }

        if (c.resetBefore)
        {
            slot->reset();
            reference->reset();
        }

        // The values by the documented rule: (i + 1) times the step, plus the old value.
        const float previous = c.earlierParams.empty() ? 0.0f : c.earlierParams.back();
        std::vector<float> expectedParams ((size_t) c.numSamples, c.param);

        if (! (c.param == previous) && std::isfinite (previous))
            for (int i = 0; i < c.numSamples; ++i)
                expectedParams[(size_t) i] = (float) (i + 1) * ((c.param - previous) / (float) c.numSamples) + previous;

        for (const auto& [index, value] : c.expectedAt)
            EXPECT_NEAR (expectedParams[(size_t) index], value, 1e-6) << "sample " << index;

        const auto input = noise ((size_t) c.numSamples, 2);
        std::vector<float> output (input.size());
        slot->processWithParam (input.data(), c.param, output.data(), c.numSamples);

        auto& network = reference->twoInputNetwork;

        for (size_t i = 0; i < input.size(); ++i)
        {
            network.input = { { input[i], expectedParams[i], 0.0f, 0.0f } };
            lstmForward (network.lstm, network.input);
            EXPECT_EQ (output[i], denseOutput (network.dense, network.lstm.hidden) + input[i]) << "sample " << i;
        }

        EXPECT_EQ (slot->previousParam, c.param);
    }
}

TEST (LstmModelProcessing, EmptyBlocksWriteNothingButStoreTheParam)
{
    auto slot = makeLoadedSlot (2);
    const float input[4] = { 0.1f, 0.2f, 0.3f, 0.4f };
    float output[4] = { 7.0f, 7.0f, 7.0f, 7.0f };

    for (int n : { 0, -5 })
    {
        const float param = 0.1f * (float) (1 - n);
        slot->process (input, output, n);
        slot->processWithTwoParams (input, 0.1f, 0.2f, output, n);
        slot->processWithParam (input, param, output, n);
        EXPECT_EQ (slot->previousParam, param);
    }

    for (float v : output)
        EXPECT_EQ (v, 7.0f);

    EXPECT_TRUE (stateIsZero (slot->singleInputNetwork));
    EXPECT_TRUE (stateIsZero (slot->twoInputNetwork));
}

TEST (LstmModelProcessing, ResetClearsTheNetworkThatTheInputSizeSelects)
{
    // input size -> network cleared: 1 single, 3 three-input, anything else two-input.
    const std::vector<std::pair<int, int>> cases { { 1, 1 }, { 2, 2 }, { 3, 3 }, { 0, 2 }, { 4, 2 } };

    for (const auto& [size, cleared] : cases)
    {
        SCOPED_TRACE (size);
        auto slot = makeLoadedSlot (1);
        slot->loadFromJson (fixtureBlock (2));
        slot->loadFromJson (fixtureBlock (3));

        const auto input = noise (32, 4);
        std::vector<float> output (input.size());

        for (int n : { 1, 2, 3 })
            runOperation (*slot, n, input.data(), output.data(), (int) input.size());

        ASSERT_FALSE (stateIsZero (slot->singleInputNetwork));
        ASSERT_FALSE (stateIsZero (slot->twoInputNetwork));
        ASSERT_FALSE (stateIsZero (slot->threeInputNetwork));

        slot->inputSize = size;
        slot->reset();
        EXPECT_EQ (stateIsZero (slot->singleInputNetwork), cleared == 1);
        EXPECT_EQ (stateIsZero (slot->twoInputNetwork), cleared == 2);
        EXPECT_EQ (stateIsZero (slot->threeInputNetwork), cleared == 3);
        EXPECT_EQ (slot->previousParam, 0.25f);
    }
}

TEST (LstmModelProcessing, NonFiniteValuesDoNotSilenceTheSlotForGood)
{
    // After a block that leaves the state non-finite the slot starts afresh: the
    // next block sounds exactly like that of a slot with cleared state.
    const float nan = std::numeric_limits<float>::quiet_NaN();

    struct Case
    {
        const char* what;
        int numInputs;
        float badSample;   // put at sample 100 unless 0
        float badParam;
    };

    const std::vector<Case> cases {
        { "NaN sample",                1, nan,     0.5f },
        { "NaN sample, two inputs",    2, nan,     0.5f },
        { "NaN param",                 2, 0.0f,    nan },
        { "NaN first param, three",    3, 0.0f,    nan },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto slot = makeLoadedSlot (c.numInputs);
        auto fresh = makeLoadedSlot (c.numInputs);

        auto bad = noise (256, 8);
        if (c.badSample != 0.0f)
            bad[100] = c.badSample;

        std::vector<float> output (bad.size());
        runOperation (*slot, c.numInputs, bad.data(), output.data(), (int) bad.size(), c.badParam);

        const auto good = noise (256, 9);
        std::vector<float> after (good.size()), expected (good.size());
        fresh->previousParam = 0.5f;
        runOperation (*slot, c.numInputs, good.data(), after.data(), (int) good.size(), 0.5f);
        runOperation (*fresh, c.numInputs, good.data(), expected.data(), (int) good.size(), 0.5f);

        for (float v : after)
            ASSERT_TRUE (std::isfinite (v));

        EXPECT_TRUE (sameBits (after, expected));
    }
}

TEST (LstmModelProcessing, HugeAndInfiniteValuesSaturateAndTheSlotPlaysOn)
{
    // The gates saturate instead of overflowing: every output but that of an
    // infinite sample itself stays finite, and the state stays finite, so nothing
    // has to be cleared. (An infinite conditioning value is left out: times a
    // weight of 0 it makes a NaN, and NaNs clear the state as above.)
    const float inf = std::numeric_limits<float>::infinity();

    struct Case
    {
        const char* what;
        int numInputs;
        float sampleScale;   // of the noise block
        float badSample;     // put at sample 100 unless 0
        float param;
    };

    const std::vector<Case> cases {
        { "+60 dBFS noise",              1, 1000.0f, 0.0f,     0.5f },
        { "+60 dBFS noise, two inputs",  2, 1000.0f, 0.0f,     0.5f },
        { "+60 dBFS noise, three",       3, 1000.0f, 0.0f,     0.5f },
        { "huge sample",                 1, 1.0f,    1.0e30f,  0.5f },
        { "infinite sample",             1, 1.0f,    -inf,     0.5f },
        { "largest float",               1, 1.0f,    3.4e38f,  0.5f },
        { "huge sample, three inputs",   3, 1.0f,    1.0e30f,  0.5f },
        { "huge param",                  2, 1.0f,    0.0f,     -1.0e30f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto slot = makeLoadedSlot (c.numInputs);

        auto block = noise (2048, 8, -c.sampleScale, c.sampleScale);
        if (c.badSample != 0.0f)
            block[100] = c.badSample;

        std::vector<float> output (block.size());
        runOperation (*slot, c.numInputs, block.data(), output.data(), (int) block.size(), c.param);

        for (size_t i = 0; i < output.size(); ++i)
        {
            if (std::isfinite (block[i]))
            {
                ASSERT_TRUE (std::isfinite (output[i])) << "sample " << i;
            }
        }

        const auto stateIsFinite = [] (const auto& network)
        {
            for (int v = 0; v < 10; ++v)
                for (int l = 0; l < 4; ++l)
                    if (! std::isfinite (network.lstm.hidden[v].lane[l]) || ! std::isfinite (network.lstm.cell[v].lane[l]))
                        return false;

            return true;
        };

        EXPECT_TRUE (c.numInputs == 1 ? stateIsFinite (slot->singleInputNetwork)
                                      : c.numInputs == 2 ? stateIsFinite (slot->twoInputNetwork)
                                                         : stateIsFinite (slot->threeInputNetwork));
    }
}
