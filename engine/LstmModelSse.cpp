// The 4-wide block kernels: the same operations as lstmForward() in the same order
// per lane, arranged so that a gate's ten sums stay in registers over the 40
// recurrent rows and every hidden value is broadcast once per step.

#include "LstmModelKernels.h"

namespace
{
    using quenvara2::lstm::BlockInputs;

    constexpr int numUnits = quenvara2::lstm::numUnits;
    constexpr int numVectors = quenvara2::lstm::vectorsPerRow;

    // Float4 is 16-byte aligned, so the aligned load and store are valid on every Float4.
    inline __m128 load (const Float4& v) noexcept          { return _mm_load_ps (v.lane); }
    inline void store (Float4& v, __m128 value) noexcept   { _mm_store_ps (v.lane, value); }

    /** The broadcast hidden values of the previous step, one register each. */
    struct HiddenBroadcasts
    {
        // Each unit's previous hidden value is held in all four lanes. It is built once per block
        // by set(), then kept current by step() through setVector().
        __m128 value[numUnits];

        void set (const Float4 (&hidden)[numVectors]) noexcept
        {
            for (int v = 0; v < numVectors; ++v)
                setVector (v, load (hidden[v]));
        }

        void setVector (int v, __m128 h) noexcept
        {
            // The shuffle immediates copy lane 0, 1, 2 or 3 into all lanes, so value[4v + l] holds
            // unit 4v + l, matching the row layout.
            value[4 * v + 0] = _mm_shuffle_ps (h, h, 0x00);
            value[4 * v + 1] = _mm_shuffle_ps (h, h, 0x55);
            value[4 * v + 2] = _mm_shuffle_ps (h, h, 0xaa);
            value[4 * v + 3] = _mm_shuffle_ps (h, h, 0xff);
        }
    };

    /** Recurrent sums of one gate: 0 + h[0] W[0] + h[1] W[1] + ... + h[39] W[39]. */
    inline void recurrentSums (const Float4 (&weights)[numUnits][numVectors], const HiddenBroadcasts& hidden,
                               __m128 (&sums)[numVectors]) noexcept
    {
        #pragma GCC unroll 10
        for (int v = 0; v < numVectors; ++v)
            sums[v] = _mm_setzero_ps();

        // Units form the outer loop, so each lane adds its products in unit order 0 to 39.
        for (int j = 0; j < numUnits; ++j)
        {
            const __m128 h = hidden.value[j];

            #pragma GCC unroll 10
            for (int v = 0; v < numVectors; ++v)
                sums[v] = _mm_add_ps (sums[v], _mm_mul_ps (h, load (weights[j][v])));
        }
    }

    /** This step's inputs, as the layer's input contribution needs them. */
    template <int NumInputs>
    struct StepInputs
    {
        // vector holds the sample in all four lanes for one input. Otherwise it holds the sample,
        // the conditioning values and zeros, and is what is stored in network.input.
        __m128 vector;                  // the network's input vector
        // With one input this is never set, and inputContribution does not read it then.
        __m128 broadcast[(size_t) NumInputs];   // each input in all lanes (two or three inputs)
    };

    template <int NumInputs>
    inline __m128 inputContribution (const LstmLayer<NumInputs>& layer, int gate, int v, const StepInputs<NumInputs>& x) noexcept
    {
        if constexpr (NumInputs == 1)
        {
            // Because vector holds the sample in every lane, this bare product equals what the AVX
            // kernel computes from its broadcast.
            return _mm_mul_ps (load (layer.inputWeights[gate][0][v]), x.vector);
        }
        else
        {
            __m128 sum = _mm_setzero_ps();

            // The products are added to a zero start in input order: sample first, then the
            // conditioning values.
            for (int k = 0; k < NumInputs; ++k)
                sum = _mm_add_ps (sum, _mm_mul_ps (x.broadcast[k], load (layer.inputWeights[gate][k][v])));

            return sum;
        }
    }

    template <int NumInputs>
    inline void sigmoidGate (LstmLayer<NumInputs>& layer, int gate, const HiddenBroadcasts& hidden, const StepInputs<NumInputs>& x) noexcept
    {
        __m128 sums[numVectors];
        recurrentSums (layer.recurrentWeights[gate], hidden, sums);

        #pragma GCC unroll 10
        for (int v = 0; v < numVectors; ++v)
        {
            // The order (recurrent sum + bias) + input contribution is the one the AVX kernel
            // keeps.
            const __m128 z = _mm_add_ps (_mm_add_ps (sums[v], load (layer.biases[gate][v])), inputContribution (layer, gate, v, x));
            store (layer.gateValues[gate][v], quenvara2::lstm::sigmoidApprox (z));
        }
    }

    /** One step; returns the dense layer's lane sums of the new hidden values. */
    template <int NumInputs>
    inline __m128 step (LstmNetwork<NumInputs>& network, HiddenBroadcasts& hidden, const StepInputs<NumInputs>& x) noexcept
    {
        using namespace quenvara2::lstm;
        auto& layer = network.lstm;

        // The three sigmoid gates and the candidate sums below all read the previous step's
        // broadcasts. They must finish before the loop replaces them through setVector.
        sigmoidGate (layer, forgetGate, hidden, x);
        sigmoidGate (layer, inputGate, hidden, x);
        sigmoidGate (layer, outputGate, hidden, x);

        __m128 sums[numVectors];
        recurrentSums (layer.recurrentWeights[candidateGate], hidden, sums);

        __m128 denseSum = _mm_setzero_ps();

        #pragma GCC unroll 10
        for (int v = 0; v < numVectors; ++v)
        {
            const __m128 z = _mm_add_ps (_mm_add_ps (sums[v], load (layer.biases[candidateGate][v])),
                                         inputContribution (layer, candidateGate, v, x));
            // New cell = tanh (candidate) * input gate + forget gate * old cell, added in that
            // order.
            const __m128 cell = _mm_add_ps (_mm_mul_ps (tanhApprox (z), load (layer.gateValues[inputGate][v])),
                                            _mm_mul_ps (load (layer.gateValues[forgetGate][v]), load (layer.cell[v])));
            store (layer.cell[v], cell);

            const __m128 h = _mm_mul_ps (tanhApprox (cell), load (layer.gateValues[outputGate][v]));
            store (layer.hidden[v], h);
            // The broadcasts are refreshed with the new hidden values, so the next step needs no
            // reload from memory.
            hidden.setVector (v, h);

            // The dense products accumulate in vector order 0 to 9, each lane on its own.
            denseSum = _mm_add_ps (denseSum, _mm_mul_ps (h, load (network.dense.weights[v])));
        }

        return denseSum;
    }

    inline float denseResult (__m128 laneSums, float bias) noexcept
    {
        Float4 s;
        store (s, laneSums);
        // The grouping (1 + 3) + (0 + 2), then the bias, is shared with the AVX kernel; changing
        // it changes the output bits.
        return ((s.lane[1] + s.lane[3]) + (s.lane[0] + s.lane[2])) + bias;
    }

    template <int NumInputs>
    void runBlock (LstmNetwork<NumInputs>& network, const BlockInputs& inputs) noexcept
    {
        HiddenBroadcasts hidden;
        // The broadcasts are rebuilt from the stored hidden state at every block start, so state
        // cleared or restored between blocks is picked up.
        hidden.set (network.lstm.hidden);

        for (int i = 0; i < inputs.numSamples; ++i)
        {
            const float sample = inputs.samples[i];
            StepInputs<NumInputs> x;

            if constexpr (NumInputs == 1)
            {
                x.vector = _mm_set1_ps (sample);
            }
            else if constexpr (NumInputs == 2)
            {
                // The ramp gives, for example, about 0.3 at i = 0 and about 0.6 at i = 3 with
                // rampStart 0.2 and rampStep 0.1.
                const float param = inputs.param1At (i);
                x.vector = _mm_setr_ps (sample, param, 0.0f, 0.0f);
                x.broadcast[0] = _mm_set1_ps (sample);
                x.broadcast[1] = _mm_set1_ps (param);
            }
            else
            {
                x.vector = _mm_setr_ps (sample, inputs.param1, inputs.param2, 0.0f);
                x.broadcast[0] = _mm_set1_ps (sample);
                x.broadcast[1] = _mm_set1_ps (inputs.param1);
                x.broadcast[2] = _mm_set1_ps (inputs.param2);
            }

            store (network.input, x.vector);

            const float y = denseResult (step (network, hidden, x), network.dense.bias);
            // The network's output is added to the sample. Each sample is read before its own
            // output slot is written, which lets input and output share one array.
            inputs.output[i] = y + sample;
        }
    }
} // namespace

namespace quenvara2::lstm
{
    // These overloads are the 4-wide entry points and need nothing beyond SSE.
    void runBlockSse (LstmNetwork<1>& network, const BlockInputs& inputs) noexcept   { runBlock (network, inputs); }
    void runBlockSse (LstmNetwork<2>& network, const BlockInputs& inputs) noexcept   { runBlock (network, inputs); }
    void runBlockSse (LstmNetwork<3>& network, const BlockInputs& inputs) noexcept   { runBlock (network, inputs); }
} // namespace quenvara2::lstm
