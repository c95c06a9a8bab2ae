// Every committed valve model, loaded with the plug-in's own loader and run from the
// zero state the plug-in starts from after every prepare, against the reference
// valve stage it was trained on, on held-out material it never saw.

#include "LstmModel.h"
#include "ModelInputLimit.h"
#include "valvesim/Stage.h"
#include "../support/SettledLevel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace
{
struct ModelCase
{
    const char* file;
    const char* type;   // "T", "P1", "P2"
    const char* drive;  // "light", "overdrive"
    double sampleRate;
    double errorBound;  // error-to-signal ratio, no pre-emphasis
};

void PrintTo (const ModelCase& c, std::ostream* os) { *os << c.file; }

// Bank order. The light models must stay within 1 %, the overdrive models within 3 %.
const ModelCase modelCases[] = {
    { "01_TriodeModel.json", "T", "overdrive", 48000.0, 0.03 },
    { "02_P1Model.json", "P1", "overdrive", 48000.0, 0.03 },
    { "03_P2Model.json", "P2", "overdrive", 48000.0, 0.03 },
    { "04_Triode_ovdModel.json", "T", "light", 48000.0, 0.01 },
    { "05_P1_ovdModel.json", "P1", "light", 48000.0, 0.01 },
    { "06_P2_ovdModel.json", "P2", "light", 48000.0, 0.01 },
    { "07_Triode.json", "T", "overdrive", 192000.0, 0.03 },
    { "08_P1.json", "P1", "overdrive", 192000.0, 0.03 },
    { "09_P2.json", "P2", "overdrive", 192000.0, 0.03 },
    { "10_T1_ovd.json", "T", "light", 192000.0, 0.01 },
    { "11_P1_ovd.json", "P1", "light", 192000.0, 0.01 },
    { "12_P2_ovd.json", "P2", "light", 192000.0, 0.01 },
};

std::string sourcePath (const std::string& relative)
{
    return std::string (QUENVARA2_SOURCE_DIR) + "/" + relative;
}

// Two seconds of held-out material at 48 kHz in model units, stored as 16-bit samples.
std::vector<float> heldOutExcerpt()
{
    std::ifstream file (sourcePath ("tests/models/data/heldout_excerpt_48k.s16"), std::ios::binary);
    std::vector<float> samples;
    int16_t value = 0;
    while (file.read (reinterpret_cast<char*> (&value), sizeof (value)))
        samples.push_back ((float) value / 32767.0f);
    return samples;
}

// The material as the model meets it at its rate: at 192 kHz up-sampled from 48 kHz
// and band-limited, as the plug-in's oversampler delivers it.
std::vector<float> materialAt (double sampleRate)
{
    const auto excerpt = heldOutExcerpt();
    if (sampleRate == 48000.0)
        return excerpt;
    return valvesim::upsample (excerpt, (int) (sampleRate / 48000.0), 48000.0, 0.45 * 48000.0);
}

std::unique_ptr<LstmModel> loadModel (const std::string& fileName)
{
    std::ifstream file (sourcePath ("resources/" + fileName), std::ios::binary);
    if (! file)
        return nullptr;
    const std::string text ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());
    auto model = std::make_unique<LstmModel>();
    model->loadFromJson (juce::MemoryBlock (text.data(), text.size()));
    model->reset();
    return model;
}

std::vector<float> runModel (LstmModel& model, const std::vector<float>& input)
{
    std::vector<float> output (input);
    const int blockSize = 512;
    for (size_t start = 0; start < output.size(); start += blockSize)
    {
        const int n = (int) std::min<size_t> (blockSize, output.size() - start);
        model.process (output.data() + start, output.data() + start, n); // in place, as the plug-in does
    }
    return output;
}

double errorToSignal (const std::vector<float>& output, const std::vector<float>& target)
{
    double error = 0.0, signal = 0.0;
    for (size_t i = 0; i < target.size(); ++i)
    {
        error += ((double) output[i] - target[i]) * ((double) output[i] - target[i]);
        signal += (double) target[i] * target[i];
    }
    return error / signal;
}

// The reference stage the model was trained on.
auto stageFor (const ModelCase& c)
{
    return valvesim::describeStage (valvesim::parseValveType (c.type), valvesim::parseDriveVariant (c.drive));
}

std::vector<float> sineWave (double amplitude, double frequency, double sampleRate, double seconds)
{
    std::vector<float> samples ((size_t) (seconds * sampleRate));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = (float) (amplitude * std::sin (2.0 * M_PI * frequency * (double) i / sampleRate));
    return samples;
}

class ModelQuality : public ::testing::TestWithParam<ModelCase>
{
};
} // namespace

TEST (ModelMaterial, HeldOutExcerptIsTwoSecondsOfSound)
{
    const auto excerpt = heldOutExcerpt();
    ASSERT_EQ (excerpt.size(), 96000u);
    double energy = 0.0;
    for (float s : excerpt)
        energy += (double) s * s;
    EXPECT_GT (energy / (double) excerpt.size(), 1.0e-5);
}

TEST_P (ModelQuality, MatchesItsReferenceStageFromZeroState)
{
    const auto& c = GetParam();
    const auto model = loadModel (c.file);
    ASSERT_NE (model, nullptr) << "missing resources/" << c.file;
    EXPECT_EQ (model->inputSize, 1);

    const auto input = materialAt (c.sampleRate);
    const auto description = stageFor (c);
    const auto target = valvesim::renderStage (description, c.sampleRate, input);
    const auto output = runModel (*model, input);
    ASSERT_EQ (output.size(), target.size());

    const double esr = errorToSignal (output, target);
    EXPECT_LT (esr, c.errorBound) << c.file;
    std::printf ("%-26s error-to-signal ratio %.4f (bound %.2f)\n", c.file, esr, c.errorBound);
}

// Amplitude of the component at one frequency over the second half of a signal
// (a lock-in measurement: an offset or a slow start-up drift does not count).
// With `hann` the half is Hann-windowed, so that neighbouring harmonics of a
// steady tone do not leak into each other.
static double amplitudeAt (const std::vector<float>& signal, double frequency, double sampleRate, bool hann = false)
{
    double re = 0.0, im = 0.0, windowSum = 0.0;
    const size_t first = signal.size() / 2;
    const size_t length = signal.size() - first;
    for (size_t i = first; i < signal.size(); ++i)
    {
        const double w = hann ? 0.5 - 0.5 * std::cos (2.0 * M_PI * (double) (i - first) / (double) (length - 1)) : 1.0;
        const double phase = 2.0 * M_PI * frequency * (double) i / sampleRate;
        re += w * signal[i] * std::cos (phase);
        im += w * signal[i] * std::sin (phase);
        windowSum += w;
    }
    return 2.0 * std::hypot (re, im) / windowSum;
}

TEST_P (ModelQuality, SmallSignalGainMatchesItsReferenceStage)
{
    const auto& c = GetParam();
    const auto model = loadModel (c.file);
    ASSERT_NE (model, nullptr) << "missing resources/" << c.file;
    const auto description = stageFor (c);

    for (double frequency : { 100.0, 1000.0, 5000.0 })
    {
        // A -40 dBFS sine at the default drive for a quarter second (a whole number of
        // periods in the measured half).
        const auto sine = sineWave (std::pow (10.0, -40.0 / 20.0) * std::sqrt (2.0) * 0.2344, frequency, c.sampleRate, 0.25);

        model->reset();
        const auto output = runModel (*model, sine);
        const auto target = valvesim::renderStage (description, c.sampleRate, sine);

        const double differenceDb = 20.0 * std::log10 (amplitudeAt (output, frequency, c.sampleRate)
                                                       / amplitudeAt (target, frequency, c.sampleRate));
        EXPECT_LT (std::abs (differenceDb), 0.5) << c.file << " at " << frequency << " Hz";
    }
}

TEST_P (ModelQuality, StaysBoundedOverALongRun)
{
    // Twenty seconds of held-out material and silence: every output finite and every
    // cell state far inside the range of the plug-in's tanh approximation (which has
    // no number beyond about 1800), so a unit that integrates cannot run away over a
    // long session.
    const auto& c = GetParam();
    const auto model = loadModel (c.file);
    ASSERT_NE (model, nullptr) << "missing resources/" << c.file;

    const auto material = materialAt (c.sampleRate);
    std::vector<float> block (material.size());
    float largestCell = 0.0f;
    bool allFinite = true;
    for (int pass = 0; pass < 10; ++pass)
    {
        if (pass % 2 == 0)
            block = material;
        else
            std::fill (block.begin(), block.end(), 0.0f);
        const auto output = runModel (*model, block);
        for (float y : output)
            allFinite = allFinite && std::isfinite (y);
        for (const auto& v : model->singleInputNetwork.lstm.cell)
            for (float x : v.lane)
                largestCell = std::max (largestCell, std::abs (x));
    }
    EXPECT_TRUE (allFinite) << c.file;
    EXPECT_LT (largestCell, 200.0f) << c.file;
}

// H2 to H5 of a steady tone, in dB relative to its fundamental.
static std::array<double, 4> harmonicsDbc (const std::vector<float>& signal, double fundamental, double sampleRate)
{
    const double h1 = amplitudeAt (signal, fundamental, sampleRate, true);
    std::array<double, 4> result {};
    for (size_t k = 0; k < result.size(); ++k)
        result[k] = 20.0 * std::log10 (amplitudeAt (signal, (double) (k + 2) * fundamental, sampleRate, true) / h1 + 1.0e-30);
    return result;
}

TEST_P (ModelQuality, HarmonicsMatchItsReferenceStageAtEveryLevel)
{
    // A 220 Hz sine for one second at the model input levels that the default drive
    // makes of -30, -18, -12 and -6 dBFS RMS. Each of H2 to H5 must lie within 3 dB of
    // the stage's wherever the stage's lies above -45 dBc; H2 and H3 within 6 dB where
    // it lies between -45 and -65 dBc; quieter components are not judged.
    const auto& c = GetParam();
    const auto model = loadModel (c.file);
    ASSERT_NE (model, nullptr) << "missing resources/" << c.file;
    const auto description = stageFor (c);
    const double fundamental = 220.0;

    std::string figures;
    double worstExcess = -1.0e9;
    for (double levelDb : { -42.0, -30.0, -24.0, -18.0 })
    {
        const auto sine = sineWave (std::pow (10.0, levelDb / 20.0) * std::sqrt (2.0), fundamental, c.sampleRate, 1.0);

        model->reset();
        const auto ours = harmonicsDbc (runModel (*model, sine), fundamental, c.sampleRate);
        const auto stage = harmonicsDbc (valvesim::renderStage (description, c.sampleRate, sine), fundamental, c.sampleRate);

        char line[256];
        std::snprintf (line, sizeof (line), "  %4.0f dBFS:", levelDb);
        figures += line;
        for (size_t k = 0; k < ours.size(); ++k)
        {
            const int harmonic = (int) k + 2;
            const double bound = stage[k] > -45.0 ? 3.0 : (stage[k] > -65.0 && harmonic <= 3 ? 6.0 : 0.0);
            const bool judged = bound > 0.0;
            if (judged)
                worstExcess = std::max (worstExcess, std::abs (ours[k] - stage[k]) - bound);
            std::snprintf (line, sizeof (line), "  H%d %6.1f (%6.1f)%s", harmonic, ours[k], stage[k],
                           judged && std::abs (ours[k] - stage[k]) > bound ? "!" : " ");
            figures += line;
        }
        figures += "\n";
    }
    std::printf ("%s harmonics, model (stage) in dBc, worst excess %+.1f dB:\n%s", c.file, worstExcess, figures.c_str());
    EXPECT_LE (worstExcess, 0.0) << c.file << " harmonics beyond their bounds:\n" << figures;
}

TEST_P (ModelQuality, OutputLevelFollowsItsStageAtEveryLevelTheKnobsReach)
{
    // A 220 Hz sine for one second from the zero state, at model-input peaks from -30 dBFS
    // up to +10 dBFS (the input trim and the drive fully up on a full-scale track) and
    // beyond, to what a floating-point host may send. The model gets it as the chain gives
    // it (through the limit in front of the model), the stage as it is. The settled output
    // level (RMS over the second half, without its mean) must lie within 1 dB of the
    // stage's up to +10 dBFS; from +16 dBFS on, where every stage is saturated, it may lie
    // below the stage's but no more than 3 dB above it. And however hard it was driven, it
    // comes back: after two seconds at +40 dBFS, a -18 dBFS tone has, from half a second
    // on, the level it has from the zero state (within 0.5 dB).
    const auto& c = GetParam();
    const auto model = loadModel (c.file);
    ASSERT_NE (model, nullptr) << "missing resources/" << c.file;
    const auto description = stageFor (c);

    struct Level { double peakDb, below, above; };
    const Level levels[] = { { -30.0, 1.0, 1.0 }, { -18.0, 1.0, 1.0 }, { -6.0, 1.0, 1.0 }, { 0.0, 1.0, 1.0 },
                             { 4.0, 1.0, 1.0 },   { 10.0, 1.0, 1.0 },  { 16.0, 1.0e9, 3.0 }, { 24.0, 1.0e9, 3.0 },
                             { 40.0, 1.0e9, 3.0 } };

    // The level the listener gets: the chain's DC blocker follows the model, so an offset
    // the model adds under a loud tone is no level at all.
    const auto settledRmsDb = [] (const std::vector<float>& signal)
    {
        return quenvara2::testing::settledRmsDb (signal.data(), signal.size());
    };

    const auto sine = [&c] (double peakDb, double seconds)
    {
        return sineWave (std::pow (10.0, peakDb / 20.0), 220.0, c.sampleRate, seconds);
    };
    const auto throughTheLimit = [] (std::vector<float> samples)
    {
        quenvara2::limitModelInput (samples.data(), (int) samples.size());
        return samples;
    };

    std::string figures;
    bool allWithin = true;
    for (const auto& level : levels)
    {
        const auto tone = sine (level.peakDb, 1.0);
        model->reset();
        const auto ours = settledRmsDb (runModel (*model, throughTheLimit (tone)));
        const auto stage = settledRmsDb (valvesim::renderStage (description, c.sampleRate, tone));

        const bool within = std::isfinite (ours) && ours - stage <= level.above && stage - ours <= level.below;
        allWithin = allWithin && within;
        char line[128];
        std::snprintf (line, sizeof (line), "  %+4.0f dBFS: model %+6.1f stage %+6.1f dB RMS (%+5.1f)%s\n", level.peakDb, ours,
                       stage, ours - stage, within ? "" : "!");
        figures += line;
    }
    const auto quiet = sine (-18.0, 1.0);
    model->reset();
    const auto fromRest = settledRmsDb (runModel (*model, quiet));
    model->reset();
    runModel (*model, throughTheLimit (sine (40.0, 2.0)));
    const auto afterTheBurst = settledRmsDb (runModel (*model, quiet));

    std::printf ("%s output level by model-input peak:\n%s  -18 dBFS after two seconds at +40: %+.2f dB against "
                 "from rest\n", c.file, figures.c_str(), afterTheBurst - fromRest);

    EXPECT_TRUE (allWithin) << c.file << " output level beyond its stage's:\n" << figures;
    EXPECT_LT (std::abs (afterTheBurst - fromRest), 0.5) << c.file << " has not come back from a burst at +40 dBFS";
}

INSTANTIATE_TEST_SUITE_P (AllTwelve, ModelQuality, ::testing::ValuesIn (modelCases),
                          [] (const ::testing::TestParamInfo<ModelCase>& paramInfo)
                          {
                              std::string name = paramInfo.param.file;
                              name = name.substr (0, name.find ('.'));
                              for (auto& ch : name)
                                  if (! std::isalnum ((unsigned char) ch))
                                      ch = '_';
                              return name;
                          });
