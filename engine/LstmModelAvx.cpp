// The 8-wide block kernels for processors with AVX. One 256-bit register holds two
// neighbouring Float4 of a row (eight units); every lane sees exactly the operations
// of the 4-wide code in the same order, so the results are bit-identical. Sums that
// run across the Float4 of a row (the dense layer) stay 4-wide for that reason.
//
// Only the functions below are compiled for AVX (no FMA: every multiply and add
// stays its own rounded operation). Nothing from a shared header is instantiated
// inside them, so no AVX code can leak into functions that other files use.

#include "LstmModelKernels.h"

#include <immintrin.h>

// The target attribute lets only the functions marked with it use AVX instructions, while the rest
// of the file is built for the baseline target. "avx" alone does not enable FMA, so no multiply
// and add can be fused into one rounding.
#define QUENVARA2_AVX __attribute__ ((target ("avx")))

namespace
{
    using quenvara2::lstm::BlockInputs;

    constexpr int numUnits = quenvara2::lstm::numUnits;
    constexpr int numVectors = quenvara2::lstm::vectorsPerRow;
    // With ten Float4 per row this gives five 256-bit pairs; the loops below cover 2 * numPairs
    // vectors, so the pairing relies on numVectors being even.
    constexpr int numPairs = numVectors / 2;   // 256-bit registers per row
    namespace approx = quenvara2::lstm::approx;

    // Float4 guarantees only 16-byte alignment, so a pair of them need not sit on a 32-byte
    // boundary; the unaligned load and store cannot fault on such an address.
    QUENVARA2_AVX inline __m256 loadPair (const Float4* first) noexcept          { return _mm256_loadu_ps (first->lane); }
    QUENVARA2_AVX inline void storePair (Float4* first, __m256 value) noexcept   { _mm256_storeu_ps (first->lane, value); }

    /** The 8-wide twin of quenvara2::lstm::clampArgument, NaN passed through alike. */
    QUENVARA2_AVX inline __m256 clampArgument8 (__m256 z, float limit) noexcept
    {
        // The operand order matches the 4-wide clamp: min and max return their second operand when
        // either is NaN, so a NaN in z reaches the polynomial unchanged.
        return _mm256_max_ps (_mm256_set1_ps (-limit), _mm256_min_ps (_mm256_set1_ps (limit), z));
    }

    // An operation-for-operation copy of quenvara2::lstm::sigmoidApprox on eight lanes; any change
    // to its steps or their order must be made in both, or the two paths stop agreeing bit for
    // bit.
    QUENVARA2_AVX inline __m256 sigmoid8 (__m256 unclamped) noexcept
    {
        const __m256 z = clampArgument8 (unclamped, approx::sigmoidLimit);
        const __m256 z2 = _mm256_mul_ps (z, z);
        __m256 s = _mm256_add_ps (_mm256_mul_ps (z2, _mm256_set1_ps (approx::sigmoid3)), _mm256_set1_ps (approx::sigmoid2));
        s = _mm256_add_ps (_mm256_mul_ps (s, z2), _mm256_set1_ps (approx::sigmoid1));
        s = _mm256_add_ps (_mm256_mul_ps (s, z2), _mm256_set1_ps (approx::sigmoid0));
        s = _mm256_mul_ps (s, z);
        const __m256 a = _mm256_add_ps (_mm256_mul_ps (s, s), _mm256_set1_ps (1.0f));
        const __m256 r0 = _mm256_rsqrt_ps (a);
        // q = 0.5 r0 (a r0 r0 - 3) is the negated Newton-Raphson refinement of 1 / sqrt (a). The
        // result 0.5 - 0.5 s q is therefore 0.5 + 0.5 s / sqrt (a); at z = 0, s is 0 and the
        // result is exactly 0.5.
        const __m256 q = _mm256_mul_ps (_mm256_mul_ps (r0, _mm256_set1_ps (0.5f)),
                                        _mm256_sub_ps (_mm256_mul_ps (_mm256_mul_ps (a, r0), r0), _mm256_set1_ps (3.0f)));
        return _mm256_sub_ps (_mm256_set1_ps (0.5f), _mm256_mul_ps (_mm256_mul_ps (s, _mm256_set1_ps (0.5f)), q));
    }

    QUENVARA2_AVX inline __m256 tanh8 (__m256 unclamped) noexcept
    {
        const __m256 z = clampArgument8 (unclamped, approx::tanhLimit);
        const __m256 z2 = _mm256_mul_ps (z, z);
        __m256 t = _mm256_add_ps (_mm256_mul_ps (z2, _mm256_set1_ps (approx::tanh3)), _mm256_set1_ps (approx::tanh2));
        t = _mm256_add_ps (_mm256_mul_ps (t, z2), _mm256_set1_ps (approx::tanh1));
        t = _mm256_add_ps (_mm256_mul_ps (t, z2), _mm256_set1_ps (approx::tanh0));
        t = _mm256_mul_ps (t, z);
        const __m256 a = _mm256_add_ps (_mm256_mul_ps (t, t), _mm256_set1_ps (1.0f));
        const __m256 r0 = _mm256_rsqrt_ps (a);
        // r = -0.5 r0 (a r0 r0 - 3) is the positive refined reciprocal square root, so the result
        // is t / sqrt (1 + t^2), and z = 0 gives t = 0 and exactly 0.
        const __m256 r = _mm256_mul_ps (_mm256_mul_ps (r0, _mm256_set1_ps (-0.5f)),
                                        _mm256_sub_ps (_mm256_mul_ps (_mm256_mul_ps (a, r0), r0), _mm256_set1_ps (3.0f)));
        return _mm256_mul_ps (r, t);
    }

    /** Recurrent sums of two gates at once: 0 + h[0] W[0] + ... + h[39] W[39],
        each hidden value broadcast once for both. */
    QUENVARA2_AVX inline void recurrentSums (const Float4 (&weightsA)[numUnits][numVectors],
                                             const Float4 (&weightsB)[numUnits][numVectors],
                                             const float* hidden,
                                             __m256 (&sumsA)[numPairs], __m256 (&sumsB)[numPairs]) noexcept
    {
        #pragma GCC unroll 5
        for (int p = 0; p < numPairs; ++p)
        {
            // Sums start from zero, so the first addition is 0 + h[0] W[0], exactly the 4-wide
            // sequence.
            sumsA[p] = _mm256_setzero_ps();
            sumsB[p] = _mm256_setzero_ps();
        }

        // Units form the outer loop, so every lane adds its 40 products in unit order 0 to 39, the
        // rounding order the model's arithmetic fixes.
        for (int j = 0; j < numUnits; ++j)
        {
            // hidden points at lane 0 of the first Float4, and the 16-byte Float4 of a row lie
            // back to back, so hidden + j is unit j.
            const __m256 h = _mm256_broadcast_ss (hidden + j);

            #pragma GCC unroll 5
            for (int p = 0; p < numPairs; ++p)
            {
                // weights[j][2p] and weights[j][2p + 1] are adjacent, so one load covers units 8p
                // to 8p + 7 of row j.
                sumsA[p] = _mm256_add_ps (sumsA[p], _mm256_mul_ps (h, loadPair (&weightsA[j][2 * p])));
                sumsB[p] = _mm256_add_ps (sumsB[p], _mm256_mul_ps (h, loadPair (&weightsB[j][2 * p])));
            }
        }
    }

    template <int NumInputs>
    struct StepInputs
    {
        // broadcast[0] is the sample, and entries 1 and 2 are the conditioning values.
        __m256 broadcast[(size_t) NumInputs];   // each input in all lanes
    };

    template <int NumInputs>
    QUENVARA2_AVX inline __m256 inputContribution (const LstmLayer<NumInputs>& layer, int gate, int p, const StepInputs<NumInputs>& x) noexcept
    {
        if constexpr (NumInputs == 1)
        {
            // With one input the contribution is the bare product, not 0 plus it, as in the 4-wide
            // kernel that multiplies by the sample in all lanes.
            return _mm256_mul_ps (loadPair (&layer.inputWeights[gate][0][2 * p]), x.broadcast[0]);
        }
        else
        {
            __m256 sum = _mm256_setzero_ps();

            for (int k = 0; k < NumInputs; ++k)
                sum = _mm256_add_ps (sum, _mm256_mul_ps (x.broadcast[k], loadPair (&layer.inputWeights[gate][k][2 * p])));

            return sum;
        }
    }

    template <int NumInputs>
    QUENVARA2_AVX inline __m256 gateInput (const LstmLayer<NumInputs>& layer, int gate, int p, __m256 recurrentSum,
                                           const StepInputs<NumInputs>& x) noexcept
    {
        // The order (recurrent sum + bias) + input contribution is the 4-wide order; regrouping
        // would change the rounding.
        return _mm256_add_ps (_mm256_add_ps (recurrentSum, loadPair (&layer.biases[gate][2 * p])), inputContribution (layer, gate, p, x));
    }

    /** One step; returns the dense layer's lane sums of the new hidden values. */
    template <int NumInputs>
    QUENVARA2_AVX inline __m128 step (LstmNetwork<NumInputs>& network, const StepInputs<NumInputs>& x) noexcept
    {
        using namespace quenvara2::lstm;
        auto& layer = network.lstm;
        const float* hidden = layer.hidden[0].lane;

        __m256 forgetSums[numPairs], inputSums[numPairs];
        // Every recurrent sum reads the previous hidden state from memory, so all four gates' sums
        // must be formed before the second loop overwrites layer.hidden.
        recurrentSums (layer.recurrentWeights[forgetGate], layer.recurrentWeights[inputGate], hidden, forgetSums, inputSums);

        #pragma GCC unroll 5
        for (int p = 0; p < numPairs; ++p)
        {
            // The forget and input gates go to gateValues because the cell update in the next loop
            // reads them back.
            storePair (&layer.gateValues[forgetGate][2 * p], sigmoid8 (gateInput (layer, forgetGate, p, forgetSums[p], x)));
            storePair (&layer.gateValues[inputGate][2 * p], sigmoid8 (gateInput (layer, inputGate, p, inputSums[p], x)));
        }

        __m256 outputSums[numPairs], candidateSums[numPairs];
        recurrentSums (layer.recurrentWeights[outputGate], layer.recurrentWeights[candidateGate], hidden, outputSums, candidateSums);

        #pragma GCC unroll 5
        for (int p = 0; p < numPairs; ++p)
        {
            const __m256 outputValue = sigmoid8 (gateInput (layer, outputGate, p, outputSums[p], x));
            const __m256 z = gateInput (layer, candidateGate, p, candidateSums[p], x);
            // New cell = tanh (candidate) * input gate + forget gate * old cell, with the two
            // products added in that order.
            const __m256 cell = _mm256_add_ps (_mm256_mul_ps (tanh8 (z), loadPair (&layer.gateValues[inputGate][2 * p])),
                                               _mm256_mul_ps (loadPair (&layer.gateValues[forgetGate][2 * p]), loadPair (&layer.cell[2 * p])));
            storePair (&layer.cell[2 * p], cell);
            // The new hidden values are written only now, after all sums of this step have been
            // read.
            storePair (&layer.hidden[2 * p], _mm256_mul_ps (tanh8 (cell), outputValue));
        }

        // The dense sums run across the Float4 of the row in order: 4-wide.
        __m128 denseSum = _mm_setzero_ps();

        #pragma GCC unroll 10
        // Lane l collects units l, l + 4, ..., l + 36 in vector order, the same accumulation the
        // 4-wide step performs inside its cell loop.
        for (int v = 0; v < numVectors; ++v)
            denseSum = _mm_add_ps (denseSum, _mm_mul_ps (_mm_load_ps (layer.hidden[v].lane), _mm_load_ps (network.dense.weights[v].lane)));

        return denseSum;
    }

    template <int NumInputs>
    QUENVARA2_AVX void runBlock (LstmNetwork<NumInputs>& network, const BlockInputs& inputs) noexcept
    {
        for (int i = 0; i < inputs.numSamples; ++i)
        {
            const float sample = inputs.samples[i];
            StepInputs<NumInputs> x;
            x.broadcast[0] = _mm256_set1_ps (sample);

            if constexpr (NumInputs == 1)
            {
                // network.input is written with the same vector the 4-wide path stores, so both
                // paths leave the network in the same state.
                _mm_store_ps (network.input.lane, _mm_set1_ps (sample));
            }
            else if constexpr (NumInputs == 2)
            {
                // This is the expression of BlockInputs::param1At, written out so that no inline
                // function from the shared header is compiled for AVX here. For example, rampStart
                // 0.2 and rampStep 0.1 give about 0.3 at i = 0 and about 0.6 at i = 3.
                const float param = inputs.ramping ? static_cast<float> (i + 1) * inputs.rampStep + inputs.rampStart
                                                   : inputs.param1;
                x.broadcast[1] = _mm256_set1_ps (param);
                _mm_store_ps (network.input.lane, _mm_setr_ps (sample, param, 0.0f, 0.0f));
            }
            else
            {
                x.broadcast[1] = _mm256_set1_ps (inputs.param1);
                x.broadcast[2] = _mm256_set1_ps (inputs.param2);
                _mm_store_ps (network.input.lane, _mm_setr_ps (sample, inputs.param1, inputs.param2, 0.0f));
            }

            alignas (16) float laneSums[4];
            _mm_store_ps (laneSums, step (network, x));
            // The lanes are combined as (1 + 3) + (0 + 2) and then the bias is added, the same
            // grouping as the 4-wide denseResult.
            const float y = ((laneSums[1] + laneSums[3]) + (laneSums[0] + laneSums[2])) + network.dense.bias;
            // The network's output is added to the input sample. The sample of index i is read
            // before output[i] is written, so input and output may be the same array.
            inputs.output[i] = y + sample;
        }
    }
} // namespace

namespace quenvara2::lstm
{
    // Each overload inlines the AVX runBlock for one network size; the caller must first make sure
    // the processor has AVX.
    void runBlockAvx (LstmNetwork<1>& network, const BlockInputs& inputs) noexcept   { runBlock (network, inputs); }
    void runBlockAvx (LstmNetwork<2>& network, const BlockInputs& inputs) noexcept   { runBlock (network, inputs); }
    void runBlockAvx (LstmNetwork<3>& network, const BlockInputs& inputs) noexcept   { runBlock (network, inputs); }
} // namespace quenvara2::lstm
