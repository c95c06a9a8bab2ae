// Renders training targets with the reference valve stages.
//
//   valvesim-render --type T|P1|P2 --drive light|overdrive --rate HZ --in IN.f32 --out OUT.f32
//                   [--scale S] [--upsample-input F --input-out IN_HIGH.f32]
//   valvesim-render --info
//
// Files are raw little-endian 32-bit floats, one channel, in model units. With
// --upsample-input the input is first band-limited and up-sampled by F (as an
// oversampler would deliver it to the model); that up-sampled input is written to
// --input-out and the target is rendered at F times --rate.

#include "valvesim/Stage.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace
{
std::vector<float> readFloats (const std::string& path)
{
    std::ifstream file (path, std::ios::binary | std::ios::ate);
    if (! file)
        throw std::runtime_error ("cannot read " + path);
    const auto bytes = (size_t) file.tellg();
    std::vector<float> data (bytes / sizeof (float));
    file.seekg (0);
    file.read (reinterpret_cast<char*> (data.data()), (std::streamsize) (data.size() * sizeof (float)));
    return data;
}

void writeFloats (const std::string& path, const std::vector<float>& data)
{
    std::ofstream file (path, std::ios::binary);
    file.write (reinterpret_cast<const char*> (data.data()), (std::streamsize) (data.size() * sizeof (float)));
    if (! file)
        throw std::runtime_error ("cannot write " + path);
}

void printInfo()
{
    using namespace valvesim;
    for (auto type : { ValveType::triode, ValveType::pentode1, ValveType::pentode2 })
        for (auto drive : { DriveVariant::light, DriveVariant::overdrive })
        {
            const auto d = describeStage (type, drive);
            ValveStage stage (d, 192000.0);
            const auto v = stage.nodeVoltages();
            std::printf ("type %d drive %d: grid %.4f cathode %.4f plate %.3f node4 %.3f  volts/unit %.1f scale %.6g\n",
                         (int) type, (int) drive, v[0], v[1], v[2], v[3], d.gridVoltsPerUnit, d.outputScale);
        }
}
} // namespace

int main (int argc, char** argv)
{
    try
    {
        std::map<std::string, std::string> args;
        for (int i = 1; i < argc; ++i)
        {
            std::string key = argv[i];
            if (key == "--info")
            {
                printInfo();
                return 0;
            }
            if (i + 1 >= argc)
                throw std::runtime_error ("missing value for " + key);
            args[key] = argv[++i];
        }
        for (const char* required : { "--type", "--drive", "--rate", "--in", "--out" })
            if (args.count (required) == 0)
                throw std::runtime_error (std::string ("missing ") + required);

        auto description = valvesim::describeStage (valvesim::parseValveType (args["--type"]),
                                                    valvesim::parseDriveVariant (args["--drive"]));
        if (args.count ("--scale"))
            description.outputScale = std::stod (args["--scale"]);

        double rate = std::stod (args["--rate"]);
        auto input = readFloats (args["--in"]);

        if (args.count ("--upsample-input"))
        {
            const int factor = std::stoi (args["--upsample-input"]);
            // The band edge an oversampler leaves: about 20 kHz at 44.1 or 48 kHz.
            input = valvesim::upsample (input, factor, rate, 0.45 * rate);
            rate *= factor;
            if (args.count ("--input-out"))
                writeFloats (args["--input-out"], input);
        }

        writeFloats (args["--out"], valvesim::renderStage (description, rate, input));
        return 0;
    }
    catch (const std::exception& e)
    {
        std::cerr << "valvesim-render: " << e.what() << "\n";
        return 1;
    }
}
