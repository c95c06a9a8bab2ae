// Which model file lands in which bank slot, on both channels: each slot's
// weights against the embedded resource of the name its index stands for.

#include "TarnwickAudioProcessor.h"

#include <BinaryData.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

namespace
{
    // Checks that a default-constructed processor holds, in each of the twelve bank slots on both
    // channels, the embedded model file that the slot's index stands for. Each resource's JSON
    // text is read into a fingerprint of its recurrent weights, dense weights and dense bias. Each
    // slot's loaded network is flattened into the same form, and the two fingerprints are
    // compared. Recurrent weights are sorted on both sides, so only the values count, not how the
    // slot lays out gates or lanes. A final pass checks that no two files give the same
    // fingerprint, so a match points to exactly one file.
    struct BankEntry { const char* resource; const char* file; };

    // Bank index order: T, P1, P2 with OverDrive, the same without, then the
    // Ultra set in the same order.
    const BankEntry bank[] = {
        { "_01_TriodeModel_json",     "01_TriodeModel.json" },
        { "_02_P1Model_json",         "02_P1Model.json" },
        { "_03_P2Model_json",         "03_P2Model.json" },
        { "_04_Triode_ovdModel_json", "04_Triode_ovdModel.json" },
        { "_05_P1_ovdModel_json",     "05_P1_ovdModel.json" },
        { "_06_P2_ovdModel_json",     "06_P2_ovdModel.json" },
        { "_07_Triode_json",          "07_Triode.json" },
        { "_08_P1_json",              "08_P1.json" },
        { "_09_P2_json",              "09_P2.json" },
        { "_10_T1_ovd_json",          "10_T1_ovd.json" },
        { "_11_P1_ovd_json",          "11_P1_ovd.json" },
        { "_12_P2_ovd_json",          "12_P2_ovd.json" },
    };

    /** What tells the files apart, read straight from a file's text: its 6400
        recurrent weights (as a sorted list, so the slot's own layout does not
        matter) and its dense layer. */
    struct Fingerprint
    {
        std::vector<float> recurrentWeights, denseWeights;
        float denseBias = 0.0f;

        // The vectors must match in length and in every element, and the bias must be equal, with
        // no tolerance.
        bool operator== (const Fingerprint& other) const
        {
            return recurrentWeights == other.recurrentWeights && denseWeights == other.denseWeights && denseBias == other.denseBias;
        }
    };

    Fingerprint fingerprintOfResource (const char* name)
    {
        int size = 0;
        const auto* data = BinaryData::getNamedResource (name, size);
        Fingerprint result;

        // A missing resource records a non-fatal failure and returns an empty fingerprint, which
        // the size assertions in the test then stop on.
        if (data == nullptr)
        {
            ADD_FAILURE() << "no resource " << name;
            return result;
        }

        const auto document = nlohmann::json::parse (data, data + size);
        // at() throws if a key is missing, so a file with a different layout fails the test
        // instead of giving a partial fingerprint.
        const auto& weights = document.at ("state_dict");

        // Flattens the matrix row by row, converting each double to float; the test expects 6400
        // values.
        for (const auto& row : weights.at ("rec.weight_hh_l0"))
            for (const auto& value : row)
                result.recurrentWeights.push_back ((float) value.get<double>());

        // Only the first row of lin.weight and the first bias are read; the test expects 40
        // weights.
        for (const auto& value : weights.at ("lin.weight").at (0))
            result.denseWeights.push_back ((float) value.get<double>());

        result.denseBias = (float) weights.at ("lin.bias").at (0).get<double>();
        std::sort (result.recurrentWeights.begin(), result.recurrentWeights.end());
        return result;
    }

    Fingerprint fingerprintOfSlot (const LstmModel& slot)
    {
        const auto& network = slot.singleInputNetwork;
        Fingerprint result;

        // Each stored vector contributes every value in its lane array, so the flattened count
        // depends on how many lanes each vector holds.
        for (const auto& gate : network.lstm.recurrentWeights)
            for (const auto& row : gate)
                for (const auto& vector : row)
                    result.recurrentWeights.insert (result.recurrentWeights.end(), std::begin (vector.lane), std::end (vector.lane));

        for (const auto& vector : network.dense.weights)
            result.denseWeights.insert (result.denseWeights.end(), std::begin (vector.lane), std::end (vector.lane));

        result.denseBias = network.dense.bias;
        std::sort (result.recurrentWeights.begin(), result.recurrentWeights.end());
        return result;
    }
}

TEST (ModelBank, EachSlotOfBothChannelsHoldsTheFileOfItsIndex)
{
    const TarnwickAudioProcessor processor;
    std::vector<Fingerprint> files;

    // 12 is the number of entries in bank.
    for (int index = 0; index < 12; ++index)
    {
        SCOPED_TRACE (bank[index].resource);
        EXPECT_STREQ (BinaryData::getNamedResourceOriginalFilename (bank[index].resource), bank[index].file);

        files.push_back (fingerprintOfResource (bank[index].resource));
        // ASSERT ends the test here, because comparing slots against a malformed fingerprint would
        // tell nothing.
        ASSERT_EQ (files.back().recurrentWeights.size(), 6400u);
        ASSERT_EQ (files.back().denseWeights.size(), 40u);

        for (int channel = 0; channel < 2; ++channel)
        {
            const auto& slot = processor.getModelSlot (channel, index);
            // Only singleInputNetwork is read below, so a slot with a different input size would
            // be compared against the wrong network.
            EXPECT_EQ (slot.inputSize, 1) << "channel " << channel;
            EXPECT_TRUE (fingerprintOfSlot (slot) == files.back()) << "channel " << channel << ": slot " << index
                                                                   << " does not hold " << bank[index].file;
        }
    }

    // The check tells every file from every other.
    for (size_t a = 0; a < files.size(); ++a)
        for (size_t b = a + 1; b < files.size(); ++b)
            EXPECT_FALSE (files[a] == files[b]) << bank[a].file << " and " << bank[b].file;
}
