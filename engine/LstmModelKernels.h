#pragma once

// Block kernels behind LstmModel's processing calls; private to LstmModel*.cpp.

#include "LstmModel.h"

namespace quenvara2::lstm
{
    /** What one block feeds the network besides the audio samples. */
    struct BlockInputs
    {
        const float* samples = nullptr;
        float* output = nullptr;
        int numSamples = 0;

        float param1 = 0.0f;      // held first conditioning value (two and three inputs)
        float param2 = 0.0f;      // held second conditioning value (three inputs)

        bool ramping = false;     // two inputs: the first conditioning value ramps
        float rampStart = 0.0f;   // sample i uses (float) (i + 1) * rampStep + rampStart
        float rampStep = 0.0f;

        /** The first conditioning value of sample i. */
        float param1At (int i) const noexcept
        {
            return ramping ? static_cast<float> (i + 1) * rampStep + rampStart : param1;
        }
    };

    // 4-wide SSE kernels: one output sample per input sample, state advanced.
    void runBlockSse (LstmNetwork<1>&, const BlockInputs&) noexcept;
    void runBlockSse (LstmNetwork<2>&, const BlockInputs&) noexcept;
    void runBlockSse (LstmNetwork<3>&, const BlockInputs&) noexcept;

    // 8-wide AVX kernels with the same operations per lane; call only when the
    // processor has AVX.
    void runBlockAvx (LstmNetwork<1>&, const BlockInputs&) noexcept;
    void runBlockAvx (LstmNetwork<2>&, const BlockInputs&) noexcept;
    void runBlockAvx (LstmNetwork<3>&, const BlockInputs&) noexcept;
} // namespace quenvara2::lstm
