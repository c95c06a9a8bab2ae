/*
 * Loads a one-layer LSTM with a dense output from a JSON model file and runs it on audio blocks.
 * readModelFile parses and checks the whole file into a ModelWeights, then storeWeights reorders
 * its rows into one network's per-gate vectors of four units. LstmModel holds one network per
 * input count; inputSize picks which one reset, findRestState and restoreRestState act on, while
 * each process call names its own. runBlock hands a block to the AVX or SSE kernels and clears
 * state that is no longer finite. After a load, findRestState settles the network on silence and
 * keeps the state it reaches, for restoreRestState to copy back.
 */
#include "LstmModel.h"
#include "LstmModelKernels.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

using quenvara2::lstm::BlockInputs;

namespace
{
    constexpr int numUnits = quenvara2::lstm::numUnits;
    // Units sit four to a Float4 (see laneOfUnit), so a row of one value per unit spans this many
    // vectors.
    constexpr int numVectors = quenvara2::lstm::vectorsPerRow;
    constexpr int numGates = quenvara2::lstm::numGates;
    constexpr int numGateRows = numGates * numUnits;   // 160 rows in the file's arrays

    // First row of each internal gate (forget, input, output, candidate) in the
    // file's gate rows, which PyTorch orders input, forget, candidate, output.
    constexpr int fileRowOffset[numGates] = { 40, 0, 120, 80 };

    //==============================================================================
    // Loading

    using Json = nlohmann::json;

    // Every load failure ends here; loadWeights stores nothing until readModelFile returns, so the
    // exception leaves the model unchanged.
    [[noreturn]] void reject (const std::string& reason)
    {
        throw std::invalid_argument ("model file rejected: " + reason);
    }

    // A parent that is not an object is rejected too, so a file whose top level is an array fails
    // on its first lookup; where only names the parent in the message.
    const Json& requireMember (const Json& object, const char* name, const std::string& where)
    {
        if (! object.is_object())
            reject (where + " is not an object");

        const auto found = object.find (name);

        if (found == object.end())
            reject (where + " lacks \"" + name + "\"");

        return *found;
    }

    float toFloat (const Json& value, const std::string& where)
    {
        if (! value.is_number())
            reject (where + " holds a value that is not a number");

        // Narrowed before the check, so a double such as 1e39, finite in JSON, turns into infinity
        // here and is rejected; JSON integers pass as numbers.
        const auto converted = static_cast<float> (value.get<double>());

        if (! std::isfinite (converted))
            reject (where + " holds a value that does not fit a float");

        return converted;
    }

    /** The leading numRows x numColumns values of a matrix (an array of rows of
        numbers, all rows of one length), row by row.
    */
    std::vector<float> readMatrix (const Json& dictionary, const std::string& name, int numRows, int numColumns)
    {
        const auto& matrix = requireMember (dictionary, name.c_str(), "\"state_dict\"");

        if (! matrix.is_array() || matrix.empty())
            reject ("\"" + name + "\" is not a non-empty array of rows");

        const auto& firstRow = matrix.front();

        if (! firstRow.is_array())
            reject ("\"" + name + "\" is not an array of rows");

        const auto rowLength = firstRow.size();

        // Every row's length is checked, not just the leading block's, so a ragged matrix fails
        // even when its first numRows rows are whole.
        for (const auto& row : matrix)
            if (! row.is_array() || row.size() != rowLength)
                reject ("\"" + name + "\" has rows of different lengths");

        if (matrix.size() < static_cast<size_t> (numRows) || rowLength < static_cast<size_t> (numColumns))
            reject ("\"" + name + "\" is smaller than " + std::to_string (numRows) + " x " + std::to_string (numColumns));

        std::vector<float> values;
        values.reserve (static_cast<size_t> (numRows * numColumns));

        for (int r = 0; r < numRows; ++r)
            for (int c = 0; c < numColumns; ++c)
                values.push_back (toFloat (matrix[static_cast<size_t> (r)][static_cast<size_t> (c)], "\"" + name + "\""));

        return values;
    }

    /** The leading count values of an array of numbers. */
    std::vector<float> readVector (const Json& dictionary, const std::string& name, int count)
    {
        const auto& vector = requireMember (dictionary, name.c_str(), "\"state_dict\"");

        if (! vector.is_array())
            reject ("\"" + name + "\" is not an array");

        // Longer arrays are accepted and their tail is ignored, as with extra rows or columns in
        // readMatrix.
        if (vector.size() < static_cast<size_t> (count))
            reject ("\"" + name + "\" has fewer than " + std::to_string (count) + " values");

        std::vector<float> values;
        values.reserve (static_cast<size_t> (count));

        for (int i = 0; i < count; ++i)
            values.push_back (toFloat (vector[static_cast<size_t> (i)], "\"" + name + "\""));

        return values;
    }

    /** Everything a model file holds for one network, checked and in single precision. */
    struct ModelWeights
    {
        // Only 1 to 3 carry weights; any other value leaves every vector below empty.
        int inputSize = 0;
        std::vector<float> inputWeights;       // 160 x inputSize, the file's row order
        std::vector<float> recurrentWeights;   // 160 x 40
        std::vector<float> inputBiases;        // 160
        std::vector<float> recurrentBiases;    // 160
        std::vector<float> denseWeights;       // 40
        float denseBias = 0.0f;
    };

    int readInputSize (const Json& document)
    {
        const auto& modelData = requireMember (document, "model_data", "the file");
        const auto& value = requireMember (modelData, "input_size", "\"model_data\"");

        // Unsigned is tested first because unsigned values also count as integers, and a huge one
        // read as int64 would wrap; floats such as 2.0 fall to the last branch.
        if (value.is_number_unsigned())
        {
            if (value.get<std::uint64_t>() > static_cast<std::uint64_t> (INT_MAX))
                reject ("\"input_size\" is out of range");
        }
        else if (value.is_number_integer())
        {
            const auto n = value.get<std::int64_t>();

            if (n < INT_MIN || n > INT_MAX)
                reject ("\"input_size\" is out of range");
        }
        else
        {
            reject ("\"input_size\" is not an integer");
        }

        // Both branches have proven the value fits an int; negatives get through and mean no
        // network.
        return value.get<int>();
    }

    ModelWeights readModelFile (const juce::MemoryBlock& jsonText)
    {
        const auto* text = static_cast<const char*> (jsonText.getData());
        Json document;

        try
        {
            // Parse errors become the same invalid_argument as every other rejection.
            document = Json::parse (text, text + jsonText.getSize());
        }
        catch (const Json::exception& e)
        {
            reject (std::string ("not valid JSON (") + e.what() + ")");
        }

        ModelWeights weights;
        weights.inputSize = readInputSize (document);

        const int n = weights.inputSize;

        if (n < 1 || n > 3)
            return weights;   // no network to load

        // state_dict is required only when a network is to be loaded.
        const auto& dictionary = requireMember (document, "state_dict", "the file");

        // Each read throws on its own fault, so the first bad member stops the load before any
        // network is touched.
        weights.inputWeights     = readMatrix (dictionary, "rec.weight_ih_l0", numGateRows, n);
        weights.recurrentWeights = readMatrix (dictionary, "rec.weight_hh_l0", numGateRows, numUnits);
        weights.inputBiases      = readVector (dictionary, "rec.bias_ih_l0", numGateRows);
        weights.recurrentBiases  = readVector (dictionary, "rec.bias_hh_l0", numGateRows);
        weights.denseWeights     = readMatrix (dictionary, "lin.weight", 1, numUnits);
        // front() is defined because readVector guaranteed at least one value.
        weights.denseBias        = readVector (dictionary, "lin.bias", 1).front();
        return weights;
    }

    float& laneOfUnit (Float4 (&row)[numVectors], int unit) noexcept
    {
        // Unit u sits in vector u / 4, lane u % 4; unit 13 is lane 1 of vector 3.
        return row[unit / 4].lane[unit % 4];
    }

    /** Writes checked weights into a network; cannot fail. Leaves its state alone. */
    template <int NumInputs>
    void storeWeights (LstmNetwork<NumInputs>& network, const ModelWeights& weights) noexcept
    {
        auto& layer = network.lstm;

        for (int gate = 0; gate < numGates; ++gate)
        {
            const int firstRow = fileRowOffset[gate];

            for (int unit = 0; unit < numUnits; ++unit)
            {
                // Internal gate g, unit u reads file row fileRowOffset[g] + u; the forget gate's
                // unit 5 is file row 45.
                const auto fileRow = static_cast<size_t> (firstRow + unit);

                // The file matrix is flat row-major with NumInputs columns, which holds because
                // readMatrix read exactly n columns; each vector [gate][k] collects input k's
                // weight for four units.
                for (int k = 0; k < NumInputs; ++k)
                    laneOfUnit (layer.inputWeights[gate][k], unit) = weights.inputWeights[fileRow * NumInputs + static_cast<size_t> (k)];

                for (int j = 0; j < numUnits; ++j)
                    laneOfUnit (layer.recurrentWeights[gate][j], unit) = weights.recurrentWeights[fileRow * numUnits + static_cast<size_t> (j)];

                // The two bias sets are only ever added together, so their sum is stored once.
                laneOfUnit (layer.biases[gate], unit) = weights.inputBiases[fileRow] + weights.recurrentBiases[fileRow];
            }
        }

        for (int unit = 0; unit < numUnits; ++unit)
            laneOfUnit (network.dense.weights, unit) = weights.denseWeights[static_cast<size_t> (unit)];

        network.dense.bias = weights.denseBias;
    }

    //==============================================================================
    // Reference step

    inline __m128 load (const Float4& v) noexcept               { return _mm_load_ps (v.lane); }
    // _mm_load_ps and _mm_store_ps need 16-byte alignment, so every Float4 passed here must be
    // aligned.
    inline void store (Float4& v, __m128 value) noexcept        { _mm_store_ps (v.lane, value); }

    template <int NumInputs>
    __m128 inputContribution (LstmLayer<NumInputs>& layer, int gate, int vector, const Float4& x) noexcept
    {
        // Lanes pair up, so unit 4v + i is scaled by x.lane[i], not by x.lane[0].
        if constexpr (NumInputs == 1)
        {
            return _mm_mul_ps (load (layer.inputWeights[gate][0][vector]), load (x));
        }
        else
        {
            __m128 sum = _mm_setzero_ps();

            // Input k's value is broadcast and scaled against that input's weights for four units.
            for (int k = 0; k < NumInputs; ++k)
                sum = _mm_add_ps (sum, _mm_mul_ps (_mm_set1_ps (x.lane[k]), load (layer.inputWeights[gate][k][vector])));

            return sum;
        }
    }

    template <int NumInputs>
    void recurrentSum (LstmLayer<NumInputs>& layer, int gate) noexcept
    {
        // gateValues[gate] is the accumulator, so it is zeroed before the sums.
        for (int v = 0; v < numVectors; ++v)
            store (layer.gateValues[gate][v], _mm_setzero_ps());

        for (int j = 0; j < numUnits; ++j)
        {
            // Broadcasts hidden unit j and adds its column of weights to every vector: a
            // matrix-vector product, one column at a time.
            const __m128 h = _mm_set1_ps (layer.hidden[j / 4].lane[j % 4]);

            for (int v = 0; v < numVectors; ++v)
                store (layer.gateValues[gate][v],
                       _mm_add_ps (load (layer.gateValues[gate][v]), _mm_mul_ps (h, load (layer.recurrentWeights[gate][j][v]))));
        }
    }

    template <int NumInputs>
    void referenceStep (LstmLayer<NumInputs>& layer, const Float4& x) noexcept
    {
        using namespace quenvara2::lstm;

        // Forget, input and output gates come first because the cell update below needs forget and
        // input; recurrentSum reads hidden for every gate, so hidden must still hold the previous
        // step's values.
        for (const int gate : { forgetGate, inputGate, outputGate })
        {
            recurrentSum (layer, gate);

            for (int v = 0; v < numVectors; ++v)
            {
                const __m128 contribution = inputContribution (layer, gate, v, x);
                store (layer.kernelSum[v], contribution);
                // z is recurrent sum plus bias plus input part; its sigmoid overwrites the sum in
                // place.
                const __m128 z = _mm_add_ps (_mm_add_ps (load (layer.gateValues[gate][v]), load (layer.biases[gate][v])), contribution);
                store (layer.gateValues[gate][v], quenvara2::lstm::sigmoidApprox (z));
            }
        }

        recurrentSum (layer, candidateGate);

        for (int v = 0; v < numVectors; ++v)
        {
            const __m128 contribution = inputContribution (layer, candidateGate, v, x);
            store (layer.kernelSum[v], contribution);
            const __m128 z = _mm_add_ps (_mm_add_ps (load (layer.gateValues[candidateGate][v]), load (layer.biases[candidateGate][v])), contribution);
            // New cell = tanh(z) × input gate + forget gate × old cell.
            const __m128 cell = _mm_add_ps (_mm_mul_ps (quenvara2::lstm::tanhApprox (z), load (layer.gateValues[inputGate][v])),
                                            _mm_mul_ps (load (layer.gateValues[forgetGate][v]), load (layer.cell[v])));
            store (layer.cell[v], cell);
        }

        for (int v = 0; v < numVectors; ++v)
            store (layer.hidden[v], _mm_mul_ps (quenvara2::lstm::tanhApprox (load (layer.cell[v])), load (layer.gateValues[outputGate][v])));
    }

    //==============================================================================
    template <int NumInputs>
    bool stateIsFinite (const LstmLayer<NumInputs>& layer) noexcept
    {
        // x * 0 is 0 for every finite x and NaN for infinities and NaNs.
        __m128 probe = _mm_setzero_ps();

        for (int v = 0; v < numVectors; ++v)
        {
            probe = _mm_add_ps (probe, _mm_mul_ps (load (layer.hidden[v]), _mm_setzero_ps()));
            probe = _mm_add_ps (probe, _mm_mul_ps (load (layer.cell[v]), _mm_setzero_ps()));
        }

        // NaN spreads through the adds, so all four lanes equal zero (mask 0xf) only when every
        // hidden and cell lane is finite.
        return _mm_movemask_ps (_mm_cmpeq_ps (probe, _mm_setzero_ps())) == 0xf;
    }

    template <int NumInputs>
    void clearState (LstmLayer<NumInputs>& layer) noexcept
    {
        for (int v = 0; v < numVectors; ++v)
        {
            store (layer.hidden[v], _mm_setzero_ps());
            store (layer.cell[v], _mm_setzero_ps());
        }
    }

    template <int NumInputs>
    void runBlock (LstmNetwork<NumInputs>& network, const BlockInputs& inputs, bool wide) noexcept
    {
        // wide comes from useWideVectors, which the constructor and setWideVectorsEnabled set only
        // when the CPU reports AVX.
        if (wide)
            quenvara2::lstm::runBlockAvx (network, inputs);
        else
            quenvara2::lstm::runBlockSse (network, inputs);

        // A NaN reaching the gates (a NaN sample or conditioning value, or
        // infinities of opposite sign meeting) poisons the state for good; start
        // afresh. Huge and infinite gate inputs only saturate the approximations.
        if (! stateIsFinite (network.lstm))
            clearState (network.lstm);
    }
} // namespace

//==============================================================================
void lstmForward (LstmLayer<1>& layer, const Float4& x) noexcept   { referenceStep (layer, x); }
// Single steps through the SSE reference path above, one overload per input count.
void lstmForward (LstmLayer<2>& layer, const Float4& x) noexcept   { referenceStep (layer, x); }
void lstmForward (LstmLayer<3>& layer, const Float4& x) noexcept   { referenceStep (layer, x); }

float denseOutput (const DenseLayer& dense, const Float4 (&hidden)[quenvara2::lstm::vectorsPerRow]) noexcept
{
    // Dot product of hidden and dense weights, four lanes at a time, reduced to one sum below.
    __m128 sum = _mm_setzero_ps();

    for (int v = 0; v < numVectors; ++v)
        sum = _mm_add_ps (sum, _mm_mul_ps (load (hidden[v]), load (dense.weights[v])));

    Float4 lanes;
    store (lanes, sum);
    // Float addition is not associative, so changing this pairing can change the last bits of the
    // output.
    return ((lanes.lane[1] + lanes.lane[3]) + (lanes.lane[0] + lanes.lane[2])) + dense.bias;
}

//==============================================================================
LstmModel::LstmModel() noexcept
    : useWideVectors (cpuHasAvx())
{
}

bool LstmModel::cpuHasAvx() noexcept
{
    // GCC and Clang builtin; it reports the CPU running the code, not the build target.
    return __builtin_cpu_supports ("avx") != 0;
}

void LstmModel::setWideVectorsEnabled (bool shouldUseWideVectors) noexcept
{
    // A request for wide vectors is dropped on a CPU without AVX.
    useWideVectors = shouldUseWideVectors && cpuHasAvx();
}

void LstmModel::loadFromJson (const juce::MemoryBlock& jsonText)
{
    loadWeights (jsonText);
    // Runs only when loadWeights did not throw, so a rejected file keeps the old rest state.
    findRestState();
}

void LstmModel::loadFromJsonLike (const juce::MemoryBlock& jsonText, const LstmModel& twin)
{
    // The rest state is copied from twin instead of found by settling, so it fits these weights
    // only when twin loaded the same ones.
    loadWeights (jsonText);

    std::copy (std::begin (twin.restHidden), std::end (twin.restHidden), restHidden);
    std::copy (std::begin (twin.restCell), std::end (twin.restCell), restCell);
    restOutput = twin.restOutput;
}

void LstmModel::loadWeights (const juce::MemoryBlock& jsonText)
{
    // Everything is read and checked before the slot changes, so a rejected
    // file leaves it exactly as it was.
    const auto weights = readModelFile (jsonText);

    // Set even for sizes outside 1 to 3, for which nothing is stored below.
    inputSize = weights.inputSize;

    // The running state is not touched; the old hidden and cell values stay until reset or
    // restoreRestState.
    switch (weights.inputSize)
    {
        case 1:  storeWeights (singleInputNetwork, weights); break;
        case 2:  storeWeights (twoInputNetwork, weights);    break;
        case 3:  storeWeights (threeInputNetwork, weights);  break;
        default: break;
    }
}

void LstmModel::process (const float* input, float* output, int numSamples) noexcept
{
    if (numSamples <= 0)
        return;

    // Always the one-input network, whatever inputSize holds.
    runBlock (singleInputNetwork, BlockInputs { input, output, numSamples }, useWideVectors);
}

void LstmModel::processWithParam (const float* input, float param, float* output, int numSamples) noexcept
{
    if (numSamples > 0)
    {
        // A NaN on either side counts as a change.
        if (! (param == previousParam))
        {
            // Going from 0.2 to 0.6 over 4 samples, the step is 0.1 per sample.
            paramStep = (param - previousParam) / static_cast<float> (numSamples);
            // A ramp from a non-finite value would make every sample of the block
            // non-finite; then the new value applies at once.
            paramRamping = std::isfinite (previousParam);
        }
        else
        {
            paramRamping = false;
        }

        const BlockInputs inputs { input, output, numSamples, param, 0.0f, paramRamping, previousParam, paramStep };
        runBlock (twoInputNetwork, inputs, useWideVectors);
    }

    // Updated even for an empty block, so a value given then becomes the start of the next ramp
    // and is never ramped to.
    previousParam = param;
}

void LstmModel::processWithTwoParams (const float* input, float param1, float param2, float* output, int numSamples) noexcept
{
    if (numSamples <= 0)
        return;

    // Both values hold for the whole block; unlike processWithParam, nothing ramps here.
    runBlock (threeInputNetwork, BlockInputs { input, output, numSamples, param1, param2 }, useWideVectors);
}

void LstmModel::reset() noexcept
{
    // Sizes other than 1 and 3, the invalid ones included, clear the two-input network.
    switch (inputSize)
    {
        case 1:  clearState (singleInputNetwork.lstm); break;
        case 3:  clearState (threeInputNetwork.lstm);  break;
        default: clearState (twoInputNetwork.lstm);    break;
    }
}

namespace
{
    /** Runs the network on silence from the zero state until its state stops
        moving, and gives that state; the running state is left as it was. */
    template <int NumInputs>
    void settleOnSilence (LstmNetwork<NumInputs>& network, bool wide,
                          Float4 (&restHidden)[numVectors], Float4 (&restCell)[numVectors], float& restOutput) noexcept
    {
        auto& layer = network.lstm;
        Float4 savedHidden[numVectors], savedCell[numVectors];
        // The running state is saved so the search can start from zero and still leave that state
        // as it found it.
        std::copy (std::begin (layer.hidden), std::end (layer.hidden), savedHidden);
        std::copy (std::begin (layer.cell), std::end (layer.cell), savedCell);
        clearState (layer);

        // The fast part of the settling is over within a few thousand samples;
        // what moves after that moves too slowly to be heard through the DC
        // blocker, so the search stops there.
        constexpr int chunk = 64;
        // At most 128 × 64 = 8192 samples of silence.
        constexpr int maxChunks = 128;
        // silence is zero-initialised; output is written by the kernels and never read.
        float silence[chunk] {}, output[chunk];
        const BlockInputs inputs { silence, output, chunk };

        for (int n = 0; n < maxChunks; ++n)
        {
            Float4 before[numVectors];
            // Convergence is judged on the cell alone.
            std::copy (std::begin (layer.cell), std::end (layer.cell), before);

            if (wide)
                quenvara2::lstm::runBlockAvx (network, inputs);
            else
                quenvara2::lstm::runBlockSse (network, inputs);

            if (! stateIsFinite (layer))
            {
                // The rest state then becomes the zero state, whose output is just the dense bias.
                clearState (layer);
                break;
            }

            float largestChange = 0.0f;

            for (int v = 0; v < numVectors; ++v)
                for (int l = 0; l < 4; ++l)
                    largestChange = std::max (largestChange, std::abs (layer.cell[v].lane[l] - before[v].lane[l]));

            // Stops once no cell lane moved by 1e-7 or more across a whole chunk.
            if (largestChange < 1.0e-7f)
                break;
        }

        std::copy (std::begin (layer.hidden), std::end (layer.hidden), restHidden);
        std::copy (std::begin (layer.cell), std::end (layer.cell), restCell);
        // This is what the network outputs while it rests in that state.
        restOutput = denseOutput (network.dense, layer.hidden);

        std::copy (std::begin (savedHidden), std::end (savedHidden), layer.hidden);
        std::copy (std::begin (savedCell), std::end (savedCell), layer.cell);
    }

    template <int NumInputs>
    void copyState (LstmLayer<NumInputs>& layer, const Float4 (&hidden)[numVectors], const Float4 (&cell)[numVectors]) noexcept
    {
        std::copy (std::begin (hidden), std::end (hidden), layer.hidden);
        std::copy (std::begin (cell), std::end (cell), layer.cell);
    }
}

void LstmModel::findRestState() noexcept
{
    // Cleared first, so sizes outside 1 to 3 keep a zero rest state and a rest output of 0.
    std::fill (std::begin (restHidden), std::end (restHidden), Float4 {});
    std::fill (std::begin (restCell), std::end (restCell), Float4 {});
    restOutput = 0.0f;

    switch (inputSize)
    {
        case 1:  settleOnSilence (singleInputNetwork, useWideVectors, restHidden, restCell, restOutput); break;
        case 2:  settleOnSilence (twoInputNetwork, useWideVectors, restHidden, restCell, restOutput);    break;
        case 3:  settleOnSilence (threeInputNetwork, useWideVectors, restHidden, restCell, restOutput);  break;
        default: break;
    }
}

void LstmModel::restoreRestState() noexcept
{
    // Uses the same size-to-network mapping as reset, so invalid sizes write into the two-input
    // network.
    switch (inputSize)
    {
        case 1:  copyState (singleInputNetwork.lstm, restHidden, restCell); break;
        case 3:  copyState (threeInputNetwork.lstm, restHidden, restCell);  break;
        default: copyState (twoInputNetwork.lstm, restHidden, restCell);    break;
    }
}
