// The limit in front of the models, on one channel of a 512-sample block: at
// ordinary levels (one quick pass) and with every sample far beyond the knee.

#include "ModelInputLimit.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

static void BM_ModelInputLimit (benchmark::State& state)
{
    const float amplitude = state.range (0) != 0 ? 100.0f : 0.8f;
    std::vector<float> source (512), block (512);

    for (size_t i = 0; i < source.size(); ++i)
        source[i] = amplitude * std::sin (0.0288f * (float) i);

    for (auto _ : state)
    {
        block = source;
        quenvara2::limitModelInput (block.data(), (int) block.size());
        benchmark::DoNotOptimize (block.data());
    }

    state.SetLabel (state.range (0) != 0 ? "+40 dBFS" : "ordinary level");
}

BENCHMARK (BM_ModelInputLimit)->Arg (0)->Arg (1);
