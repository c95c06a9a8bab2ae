// Speed of the neural model step: LstmModel's 4-wide (SSE) and 8-wide (AVX) block
// code against a plain scalar LSTM of the same network (40 units, one input, dense
// layer, input added), all on blocks of 512 samples of full-scale noise.
//
//     quenvara2-bench --benchmark_filter=Lstm
//
// "items_per_second" counts samples; "time_per_sample" is its inverse.

#include "LstmModel.h"
#include "Placed.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{
    // One block is 512 samples: each benchmark iteration processes this many, the noise vectors
    // hold this many, and setCounters multiplies by it.
    constexpr int blockSize = 512;
    constexpr int hiddenSize = 40;
    // 4 × 40 = 160 gate rows. The four gates are stacked 40 rows apart, and ScalarLstm reads them
    // at offsets 0, 40, 80 and 120.
    constexpr int gateRows = 4 * hiddenSize;

    /** Random weights in PyTorch's layout, scaled like a trained model's. */
    struct TorchWeights
    {
        // weightIh is gateRows × numInputs, weightHh is gateRows × hiddenSize, and linWeight is 1
        // × hiddenSize, as the constructor builds them.
        std::vector<std::vector<float>> weightIh, weightHh, linWeight;
        std::vector<float> biasIh, biasHh, linBias;

        // Every value is drawn from one generator seeded with seed, so the same seed and input
        // count always give the same weights. makeModel (1, …) and BM_ScalarLstm both use 1234, so
        // the model and scalar benchmarks run one network.
        TorchWeights (int numInputs, unsigned seed)
        {
            std::mt19937 generator (seed);
            // Input weights lie in [-1, 1]. Every other value, biases included, lies in [-0.3,
            // 0.3].
            std::uniform_real_distribution<float> weights (-0.3f, 0.3f), inputWeights (-1.0f, 1.0f);
            auto matrix = [&] (int rows, int columns, std::uniform_real_distribution<float>& d)
            {
                std::vector<std::vector<float>> m ((size_t) rows, std::vector<float> ((size_t) columns));
                for (auto& row : m)
                    for (auto& v : row)
                        v = d (generator);
                return m;
            };
            // This always draws from `weights`, so both bias vectors and linBias share the ±0.3
            // range.
            auto vector = [&] (int count)
            {
                std::vector<float> v ((size_t) count);
                for (auto& x : v)
                    x = weights (generator);
                return v;
            };

            // The order of these calls fixes which random numbers land in which tensor. Reordering
            // them gives different weights for the same seed.
            weightIh = matrix (gateRows, numInputs, inputWeights);
            weightHh = matrix (gateRows, hiddenSize, weights);
            biasIh = vector (gateRows);
            biasHh = vector (gateRows);
            linWeight = matrix (1, hiddenSize, weights);
            linBias = vector (1);
        }

        // Serialises the weights as JSON with a model_data header and a state_dict under the names
        // used here. makeModel hands the result to loadFromJson.
        juce::MemoryBlock toModelFile (int numInputs) const
        {
            nlohmann::json document;
            document["model_data"] = { { "model", "SimpleRNN" }, { "input_size", numInputs }, { "skip", 1 },
                                       { "output_size", 1 }, { "unit_type", "LSTM" }, { "num_layers", 1 },
                                       { "hidden_size", hiddenSize }, { "bias_fl", true } };
            document["state_dict"] = { { "rec.weight_ih_l0", weightIh }, { "rec.weight_hh_l0", weightHh },
                                       { "rec.bias_ih_l0", biasIh }, { "rec.bias_hh_l0", biasHh },
                                       { "lin.weight", linWeight }, { "lin.bias", linBias } };
            const auto text = document.dump();
            // The block gets a copy of the text's bytes, with no terminating zero.
            return { text.data(), text.size() };
        }
    };

    // Returns 512 samples uniform in [-1, 1), the same for a given seed on every run. The
    // single-input benchmarks use seed 1 and the two-input one uses seed 2.
    std::vector<float> noise (unsigned seed)
    {
        std::mt19937 generator (seed);
        std::uniform_real_distribution<float> distribution (-1.0f, 1.0f);
        std::vector<float> samples (blockSize);

        for (auto& s : samples)
            s = distribution (generator);

        return samples;
    }

    void setCounters (benchmark::State& state)
    {
        // kIsIterationInvariantRate makes the counter 512 × iterations ÷ elapsed seconds, and
        // kInvert turns that into seconds per sample. For example, 10 µs per iteration gives 51.2
        // million samples/s, or about 19.5 ns per sample.
        state.SetItemsProcessed (state.iterations() * blockSize);
        state.counters["time_per_sample"] = benchmark::Counter ((double) blockSize,
                                                                benchmark::Counter::kIsIterationInvariantRate
                                                                    | benchmark::Counter::kInvert);
    }

    // Builds the model at 64n + range(0) bytes, loads the shared weights and asks for wide vectors
    // if requested. A wide run on a processor without AVX is marked as an error rather than
    // silently timing the 4-wide code.
    std::unique_ptr<Placed<LstmModel>> makeModel (int numInputs, bool wide, benchmark::State& state)
    {
        const auto offset = (int) state.range (0);
        auto model = std::make_unique<Placed<LstmModel>> (offset);
        (*model)->loadFromJson (TorchWeights (numInputs, 1234).toModelFile (numInputs));
        (*model)->setWideVectorsEnabled (wide);

        if (wide && ! (*model)->isUsingWideVectors())
            state.SkipWithError ("this processor has no AVX");

        // The label reports what the model actually uses after the request, not what was asked.
        const juce::String label = juce::String ((*model)->isUsingWideVectors() ? "8-wide AVX" : "4-wide SSE")
                                   + ", slot at 64n + " + juce::String (offset);
        state.SetLabel (label.toStdString());
        return model;
    }

    //==============================================================================
    void BM_LstmModelProcess (benchmark::State& state, bool wide)
    {
        // One input column: the plain process path, with the same weights as BM_ScalarLstm.
        auto model = makeModel (1, wide, state);
        const auto input = noise (1);
        std::vector<float> output (input.size());

        for (auto _ : state)
        {
            (*model)->process (input.data(), output.data(), blockSize);
            // DoNotOptimize and ClobberMemory keep the writes to output from being optimised away
            // between iterations.
            benchmark::DoNotOptimize (output.data());
            benchmark::ClobberMemory();
        }

        setCounters (state);
    }

    void BM_LstmModelProcessWithParam (benchmark::State& state, bool wide)
    {
        // The weights are built with two input columns for the processWithParam path.
        auto model = makeModel (2, wide, state);
        const auto input = noise (2);
        std::vector<float> output (input.size());
        float param = 0.3f;

        for (auto _ : state)
        {
            param = param == 0.3f ? 0.31f : 0.3f;   // a ramp in every block
            (*model)->processWithParam (input.data(), param, output.data(), blockSize);
            benchmark::DoNotOptimize (output.data());
            benchmark::ClobberMemory();
        }

        setCounters (state);
    }

    // Each with the slot on a 32-byte boundary and 16 bytes off it (see Placed.h).
    BENCHMARK_CAPTURE (BM_LstmModelProcess, sse, false)->Arg (0)->Arg (16);
    // Each Arg value becomes state.range(0), which makeModel uses as the byte offset for Placed.
    BENCHMARK_CAPTURE (BM_LstmModelProcess, avx, true)->Arg (0)->Arg (16);
    BENCHMARK_CAPTURE (BM_LstmModelProcessWithParam, sse, false)->Arg (0)->Arg (16);
    BENCHMARK_CAPTURE (BM_LstmModelProcessWithParam, avx, true)->Arg (0)->Arg (16);

    //==============================================================================
    /** The same single-input network written plainly: PyTorch's equations in
        single precision with std::exp and std::tanh, one sample at a time. */
    class ScalarLstm
    {
    public:
        // Keeps only a reference to the weights, so they must outlive this object; in
        // BM_ScalarLstm they are declared before it. The hidden and cell state start at zero.
        explicit ScalarLstm (const TorchWeights& w)
            : weights (w)
        {
            hidden.fill (0.0f);
            cell.fill (0.0f);
        }

        // Computes all 160 gate sums from the previous hidden state, then updates cell and hidden
        // unit by unit. The result is linBias plus linWeight · new hidden, plus x.
        float step (float x) noexcept
        {
            std::array<float, gateRows> gates;

            // This loop must finish before the unit loop starts. It reads hidden from the previous
            // step, and updating hidden inside it would mix old and new values.
            for (size_t r = 0; r < (size_t) gateRows; ++r)
            {
                float sum = weights.biasIh[r] + weights.biasHh[r] + weights.weightIh[r][0] * x;
                const auto& row = weights.weightHh[r];

                for (size_t j = 0; j < (size_t) hiddenSize; ++j)
                    sum += row[j] * hidden[j];

                gates[r] = sum;
            }

            float y = weights.linBias[0];

            for (size_t u = 0; u < (size_t) hiddenSize; ++u)
            {
                // The sigmoid is written as 1 / (1 + exp(-g)). For a large negative g, exp
                // overflows to infinity and the result is 0, not NaN.
                const float i = 1.0f / (1.0f + std::exp (-gates[u]));
                const float f = 1.0f / (1.0f + std::exp (-gates[40 + u]));
                const float g = std::tanh (gates[80 + u]);
                const float o = 1.0f / (1.0f + std::exp (-gates[120 + u]));
                // The new cell uses the old cell value; hidden then uses the new cell.
                cell[u] = f * cell[u] + i * g;
                hidden[u] = o * std::tanh (cell[u]);
            }

            for (size_t u = 0; u < (size_t) hiddenSize; ++u)
                y += weights.linWeight[0][u] * hidden[u];

            // The input is added to the dense layer's output.
            return y + x;
        }

    private:
        const TorchWeights& weights;
        std::array<float, hiddenSize> hidden, cell;
    };

    void BM_ScalarLstm (benchmark::State& state)
    {
        // Same seed and input count as makeModel, so the scalar code computes the same network.
        const TorchWeights weights (1, 1234);
        ScalarLstm lstm (weights);
        const auto input = noise (1);
        std::vector<float> output (input.size());

        for (auto _ : state)
        {
            // One step per sample. The state carries over from one iteration to the next, as with
            // a stream.
            for (size_t i = 0; i < input.size(); ++i)
                output[i] = lstm.step (input[i]);

            benchmark::DoNotOptimize (output.data());
            benchmark::ClobberMemory();
        }

        setCounters (state);
    }

    BENCHMARK (BM_ScalarLstm);
} // namespace
