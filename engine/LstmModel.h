#pragma once

// One neural valve model slot: a single LSTM layer of 40 units followed by a
// 40-to-1 dense layer whose result is added to the audio sample.
//
// The slot stores three networks of that shape inline (for one, two and three
// inputs: the audio sample and up to two conditioning values); the model file's
// input size says which one its weights belong to. Everything lives inside the
// object: no heap memory, fixed size, 16-byte aligned, so the processor can hold
// its banks of slots by value.
//
// Arithmetic: every value is single precision, every multiplication and every
// addition is its own rounded operation (this code must be compiled without
// floating-point contraction and without -ffast-math), and sums are formed in a
// fixed order. The 8-wide path used on processors with AVX performs exactly the
// same operations on every lane as the 4-wide SSE path, so both give
// bit-identical results.

#include <juce_core/juce_core.h>

#if ! (defined (__x86_64__) || defined (_M_X64) || defined (__i386__) || defined (_M_IX86))
 #error "LstmModel needs an x86 processor with SSE (it uses the SSE reciprocal square root estimate)."
#endif

#include <xmmintrin.h>

//==============================================================================
/** Four single-precision floats, 16-byte aligned, processed lane by lane. */
struct alignas (16) Float4
{
    float lane[4];
};

static_assert (sizeof (Float4) == 16 && alignof (Float4) == 16, "Float4 must be one SSE register");

namespace quenvara2::lstm
{
    constexpr int numUnits = 40;                  // units of the LSTM layer
    constexpr int vectorsPerRow = numUnits / 4;   // Float4 per row of 40 values
    constexpr int numGates = 4;

    // Internal gate order. The model files use PyTorch's order (input, forget,
    // candidate, output); the loader maps it.
    enum Gate
    {
        forgetGate = 0,
        inputGate = 1,
        outputGate = 2,
        candidateGate = 3
    };

    /** Coefficients of the odd polynomials in z^2 inside the approximations, highest
        power first, and the limits their argument is clamped to. The 4-wide and
        8-wide code both use these, which keeps them bit-identical.

        Both approximations divide by a square root through the processor's
        reciprocal square root estimate, refined by one Newton-Raphson step. The
        estimate's bits differ between processor makers and generations; only its
        relative error, at most 1.5 * 2^-12, is documented. What is promised
        therefore holds for every estimate within that bound:
        - at and beyond the limits the argument is clamped, so the result is the
          one at the limit: within 2.4e-7 of 1 and -1 (tanh) and 1.5e-7 of 1 and 0
          (sigmoid), up to the largest float and infinity (the clamp also keeps
          the squares from overflowing past |z| of about 1856 and 3709). Some
          estimates leave the result a little beyond the limit value: tanh at
          1 + 2^-23, the sigmoid at -6e-8. That is the noise of the estimate
          after its refinement, less than the exact functions' own distance from
          their limit values a little inside the limits (the sigmoid of 15 is
          1 - 3.1e-7). Making the limit values exact on every processor (a
          factor in the refinement and a clamp of the result) made the model
          step 1 to 4 % slower;
        - at z = 0 the result is exactly 0 (tanh) and 0.5 (sigmoid), and tanh is
          odd: both follow from the odd polynomial, whatever the estimate;
        - a NaN argument stays NaN.
    */
    namespace approx
    {
        inline constexpr float sigmoid3 = 1.9080537e-6f, sigmoid2 = 0.0002551745f, sigmoid1 = 0.020850368f, sigmoid0 = 0.5f;
        inline constexpr float tanh3 = 0.00024315329f, tanh2 = 0.008181999f, tanh1 = 0.16676994f, tanh0 = 1.0f;
        inline constexpr float sigmoidLimit = 22.0f, tanhLimit = 11.0f;

        /** The processor's reciprocal square root estimate, as the plug-in uses it.
            (The tests hand the approximations other estimates within the bound.) */
        struct ProcessorEstimate
        {
            __m128 operator() (__m128 a) const noexcept { return _mm_rsqrt_ps (a); }
        };
    }

    /** z clamped to [-limit, limit]. The argument order passes a NaN in z through:
        the SSE min and max return their second operand when either is NaN. */
    inline __m128 clampArgument (__m128 z, float limit) noexcept
    {
        return _mm_max_ps (_mm_set1_ps (-limit), _mm_min_ps (_mm_set1_ps (limit), z));
    }

    // The polynomial and Newton-Raphson steps on one SSE register. Shared by the
    // Float4 functions below and the 4-wide processing code.
    template <typename Estimate = approx::ProcessorEstimate>
    inline __m128 sigmoidApprox (__m128 unclamped, Estimate estimate = {}) noexcept
    {
        const __m128 z = clampArgument (unclamped, approx::sigmoidLimit);
        const __m128 z2 = _mm_mul_ps (z, z);
        __m128 s = _mm_add_ps (_mm_mul_ps (z2, _mm_set1_ps (approx::sigmoid3)), _mm_set1_ps (approx::sigmoid2));
        s = _mm_add_ps (_mm_mul_ps (s, z2), _mm_set1_ps (approx::sigmoid1));
        s = _mm_add_ps (_mm_mul_ps (s, z2), _mm_set1_ps (approx::sigmoid0));
        s = _mm_mul_ps (s, z);
        const __m128 a = _mm_add_ps (_mm_mul_ps (s, s), _mm_set1_ps (1.0f));
        const __m128 r0 = estimate (a);
        // q = -1 / sqrt (a), refined once
        const __m128 q = _mm_mul_ps (_mm_mul_ps (r0, _mm_set1_ps (0.5f)),
                                     _mm_sub_ps (_mm_mul_ps (_mm_mul_ps (a, r0), r0), _mm_set1_ps (3.0f)));
        return _mm_sub_ps (_mm_set1_ps (0.5f), _mm_mul_ps (_mm_mul_ps (s, _mm_set1_ps (0.5f)), q));
    }

    template <typename Estimate = approx::ProcessorEstimate>
    inline __m128 tanhApprox (__m128 unclamped, Estimate estimate = {}) noexcept
    {
        const __m128 z = clampArgument (unclamped, approx::tanhLimit);
        const __m128 z2 = _mm_mul_ps (z, z);
        __m128 t = _mm_add_ps (_mm_mul_ps (z2, _mm_set1_ps (approx::tanh3)), _mm_set1_ps (approx::tanh2));
        t = _mm_add_ps (_mm_mul_ps (t, z2), _mm_set1_ps (approx::tanh1));
        t = _mm_add_ps (_mm_mul_ps (t, z2), _mm_set1_ps (approx::tanh0));
        t = _mm_mul_ps (t, z);
        const __m128 a = _mm_add_ps (_mm_mul_ps (t, t), _mm_set1_ps (1.0f));
        const __m128 r0 = estimate (a);
        // r = 1 / sqrt (a), refined once
        const __m128 r = _mm_mul_ps (_mm_mul_ps (r0, _mm_set1_ps (-0.5f)),
                                     _mm_sub_ps (_mm_mul_ps (_mm_mul_ps (a, r0), r0), _mm_set1_ps (3.0f)));
        return _mm_mul_ps (r, t);
    }
} // namespace quenvara2::lstm

/** Lane-wise logistic sigmoid, 0.5 + 0.5 s / sqrt (1 + s^2) with an odd polynomial s
    of z; within 7e-6 of the exact function. Exactly 0.5 at z = 0; from +-22 on
    the value at +-22, within 1.5e-7 of 1 or 0, so no argument overflows; NaN gives
    NaN (see approx above).
*/
inline Float4 sigmoidApprox (const Float4& z) noexcept
{
    Float4 result;
    _mm_store_ps (result.lane, quenvara2::lstm::sigmoidApprox (_mm_load_ps (z.lane)));
    return result;
}

/** Lane-wise tanh, t / sqrt (1 + t^2) with an odd polynomial t of z; within 1.4e-5
    of the exact function. Exactly 0 at z = 0 and odd: tanhApprox (-z) is exactly
    -tanhApprox (z). From +-11 on the value at +-11, within 2.4e-7 of +-1, so no
    argument overflows; NaN gives NaN (see approx above).
*/
inline Float4 tanhApprox (const Float4& z) noexcept
{
    Float4 result;
    _mm_store_ps (result.lane, quenvara2::lstm::tanhApprox (_mm_load_ps (z.lane)));
    return result;
}

//==============================================================================
/** The 40-to-1 output layer. */
struct DenseLayer
{
    static constexpr int numVectors = quenvara2::lstm::vectorsPerRow;

    float bias;
    Float4 weights[numVectors];   // weight from hidden unit u: lane u % 4 of vector u / 4
};

/** The recurrent layer with NumInputs inputs. Every row of 40 values is 10 Float4,
    unit u in lane u % 4 of vector u / 4; gates in the order forget, input, output,
    candidate (quenvara2::lstm::Gate).
*/
template <int NumInputs>
struct LstmLayer
{
    static_assert (NumInputs >= 1 && NumInputs <= 3, "one to three inputs");

    static constexpr int numInputs = NumInputs;
    static constexpr int numUnits = quenvara2::lstm::numUnits;
    static constexpr int numVectors = quenvara2::lstm::vectorsPerRow;
    static constexpr int numGates = quenvara2::lstm::numGates;

    Float4 hidden[numVectors];                                  // state h
    Float4 inputWeights[numGates][(size_t) NumInputs][numVectors];     // [gate][input k]: from input k to each unit
    Float4 kernelSum[numVectors];                               // scratch: input contribution of one gate
    Float4 recurrentWeights[numGates][numUnits][numVectors];    // [gate][j]: from previous h[j] to each unit
    Float4 biases[numGates][numVectors];                        // bias_ih + bias_hh
    Float4 gateValues[numGates][numVectors];                    // scratch of one step
    Float4 cell[numVectors];                                    // state c
};

template <int NumInputs>
struct LstmNetwork
{
    Float4 input;                // this step's inputs: with one input the sample in all four lanes,
                                 // otherwise the sample, the conditioning values, then zeros
    DenseLayer dense;
    LstmLayer<NumInputs> lstm;
};

//==============================================================================
/**
    One model slot.

    Loading (message thread, before processing starts):
        loadFromJson() parses a model file. The whole file is checked and converted
        before anything in the slot changes: when it throws, the slot is exactly as it
        was before the call (a slot that was never loaded still passes audio through).

    Processing (audio thread): process(), processWithParam(), processWithTwoParams()
    and reset() allocate nothing, take no lock and make no system call. Input and
    output may be the same array. At the end of every block the running state of the
    network that ran is checked once: if a NaN input or conditioning value left it
    non-finite, it is cleared so the next block sounds again.
*/
class LstmModel
{
public:
    LstmModel() noexcept;

    LstmModel (const LstmModel&) = delete;
    LstmModel& operator= (const LstmModel&) = delete;

    /** Loads a model file: a JSON object with "model_data" (holding the integer
        "input_size") and, for input sizes 1 to 3, "state_dict" with PyTorch's
        "rec.weight_ih_l0" (160 x n), "rec.weight_hh_l0" (160 x 40), "rec.bias_ih_l0"
        and "rec.bias_hh_l0" (160 each), "lin.weight" (1 x 40) and "lin.bias" (1).
        Longer arrays are accepted and their extra values ignored.

        On success inputSize takes the file's input size and, when it is 1, 2 or 3,
        the matching network takes the weights (its running state is kept). Any other
        input size loads no network, so the slot passes audio through unchanged.

        @throws std::invalid_argument when the file is rejected: text that is not
                JSON, a missing or wrongly typed member, an "input_size" that is not
                an integer, an array that is empty, ragged, shorter than the counts
                above, holds something other than numbers or a value that does not
                fit a float. The slot is then left exactly as it was.
                (std::bad_alloc may also escape when memory runs out; the slot is
                unchanged then too.) A bank loader that must survive a bad file
                catches std::exception and keeps the slot, which then passes audio
                through if it was never loaded.
    */
    void loadFromJson (const juce::MemoryBlock& jsonText);

    /** Loads a file another slot has just loaded (the same text, already known
        to be good) and takes that slot's rest state instead of finding it again. */
    void loadFromJsonLike (const juce::MemoryBlock& jsonText, const LstmModel& twin);

    /** Runs the single-input network over a block, whatever inputSize holds. */
    void process (const float* input, float* output, int numSamples) noexcept;

    /** Runs the two-input network with a conditioning value. A value that changed since
        the last call ramps linearly across the block: sample i uses
        previousParam + (i + 1) * (param - previousParam) / numSamples. An unchanged
        value is used exactly. A ramp never starts from a non-finite previous value:
        then the new value is used at once.
    */
    void processWithParam (const float* input, float param, float* output, int numSamples) noexcept;

    /** Runs the three-input network with two conditioning values held for the block. */
    void processWithTwoParams (const float* input, float param1, float param2, float* output, int numSamples) noexcept;

    /** Clears hidden and cell state of the network chosen by inputSize: 1 the
        single-input one, 3 the three-input one, anything else the two-input one. */
    void reset() noexcept;

    /** Puts the network that inputSize selects (as reset() does) back into its
        rest state: the state it settles in on silence, found once when the file
        was loaded. A slot at rest outputs getRestOutput() for silence, so a
        restart from rest makes no transient. Copies 80 floats. */
    void restoreRestState() noexcept;

    /** What the slot outputs for silence while at rest (0 for a slot never loaded). */
    float getRestOutput() const noexcept { return restOutput; }

    /** Whether this processor can run the 8-wide AVX path. */
    static bool cpuHasAvx() noexcept;

    /** Chooses the 8-wide path (when the processor has AVX) or the 4-wide SSE path.
        A new slot takes the widest available one; the results are identical, so this
        exists for tests and benchmarks.
    */
    void setWideVectorsEnabled (bool shouldUseWideVectors) noexcept;
    bool isUsingWideVectors() const noexcept { return useWideVectors; }

    //==============================================================================
    int inputSize = 1;
    float previousParam = 0.0f;
    float paramStep = 0.0f;
    bool paramRamping = false;

    LstmNetwork<1> singleInputNetwork {};
    LstmNetwork<2> twoInputNetwork {};
    LstmNetwork<3> threeInputNetwork {};

private:
    bool useWideVectors = false;

    Float4 restHidden[quenvara2::lstm::vectorsPerRow] {};
    Float4 restCell[quenvara2::lstm::vectorsPerRow] {};
    float restOutput = 0.0f;

    /** Reads and checks a model file, then gives its weights to the network of
        its input size; throws, leaving the slot as it was, when it is rejected. */
    void loadWeights (const juce::MemoryBlock& jsonText);
    void findRestState() noexcept;
};

static_assert (alignof (LstmModel) == 16, "slots must stay 16-byte aligned inside the processor");

//==============================================================================
/** One time step of the layer for the input vector x, written plainly in the
    order of operations that defines the model's arithmetic. The block functions
    of LstmModel use faster code with exactly the same operations; the tests hold
    them to this one bit for bit.
*/
void lstmForward (LstmLayer<1>& layer, const Float4& x) noexcept;
void lstmForward (LstmLayer<2>& layer, const Float4& x) noexcept;
void lstmForward (LstmLayer<3>& layer, const Float4& x) noexcept;

/** The dense output for a hidden state (without the added input sample). */
float denseOutput (const DenseLayer& dense, const Float4 (&hidden)[quenvara2::lstm::vectorsPerRow]) noexcept;
