// Runs a model file through the plug-in's own LstmModel, from the zero state, in
// blocks of 512 samples, as the plug-in does after a prepare.
//
//   quenvara2-model-run MODEL.json IN.f32 OUT.f32 [IN2.f32 OUT2.f32 ...]
//
// Files are raw little-endian 32-bit floats. Each input pair starts from zero state.

#include "LstmModel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

int main (int argc, char** argv)
{
    if (argc < 4 || (argc - 2) % 2 != 0)
    {
        std::fprintf (stderr, "usage: %s MODEL.json IN.f32 OUT.f32 [IN.f32 OUT.f32 ...]\n", argv[0]);
        return 2;
    }
    std::ifstream modelFile (argv[1], std::ios::binary);
    const std::string text ((std::istreambuf_iterator<char> (modelFile)), std::istreambuf_iterator<char>());
    auto model = std::make_unique<LstmModel>();
    try
    {
        model->loadFromJson (juce::MemoryBlock (text.data(), text.size()));
    }
    catch (const std::exception& e)
    {
        std::fprintf (stderr, "cannot load %s: %s\n", argv[1], e.what());
        return 1;
    }

    for (int a = 2; a + 1 < argc; a += 2)
    {
        std::ifstream in (argv[a], std::ios::binary | std::ios::ate);
        if (! in)
        {
            std::fprintf (stderr, "cannot read %s\n", argv[a]);
            return 1;
        }
        std::vector<float> samples ((size_t) in.tellg() / sizeof (float));
        in.seekg (0);
        in.read (reinterpret_cast<char*> (samples.data()), (std::streamsize) (samples.size() * sizeof (float)));

        model->reset();
        float largestCell = 0.0f;
        for (size_t start = 0; start < samples.size(); start += 512)
        {
            const int n = (int) std::min<size_t> (512, samples.size() - start);
            model->process (samples.data() + start, samples.data() + start, n);
            for (const auto& v : model->singleInputNetwork.lstm.cell)
                for (float x : v.lane)
                    largestCell = std::max (largestCell, std::abs (x));
        }
        // The largest cell state at any block end: the tanh approximation has no
        // number beyond about 1800.
        std::printf ("largest_cell %g\n", (double) largestCell);
        std::ofstream out (argv[a + 1], std::ios::binary);
        out.write (reinterpret_cast<const char*> (samples.data()), (std::streamsize) (samples.size() * sizeof (float)));
    }
    return 0;
}
