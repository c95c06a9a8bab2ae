// Time the preset box takes to list a preset folder whose sub-folders nest
// deep (one preset at each level).
//
//     quenvara2-bench --benchmark_filter=presetScan
//
// Runs in a temporary home folder of its own, never the user's.

#include "PresetBox.h"
#include "TarnwickAudioProcessor.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace
{
    // Points HOME and XDG_CONFIG_HOME at a new temporary folder before the processor is built, and
    // restores both afterwards. The temporary folder is deleted at the end.
    void presetScanOfNestedFolders (benchmark::State& state)
    {
        const juce::ScopedJuceInitialiser_GUI gui;
        const auto home = juce::File::createTempFile ("quenvara2-bench-home");
        home.createDirectory();
        const auto previousHome = juce::SystemStats::getEnvironmentVariable ("HOME", {});
        const auto previousConfig = juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", {});
        setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
        setenv ("XDG_CONFIG_HOME", home.getChildFile (".config").getFullPathName().toRawUTF8(), 1);

        {
            // This inner scope ends before the environment is restored and the folder deleted, so
            // the processor and box are gone by then.
            TarnwickAudioProcessor processor (TarnwickAudioProcessor::ModelBank::empty);
            auto& manager = processor.getPresetManager();

            auto folder = manager.presetFolder;

            // Each level adds one nested "d" folder holding one p.rcp. For example, range 50 gives
            // 50 levels and 50 presets.
            for (int level = 0; level < (int) state.range (0); ++level)
            {
                folder = folder.getChildFile ("d");
                folder.createDirectory();
                folder.getChildFile ("p.rcp").create();
            }

            PresetBox box (manager);

            for (auto _ : state)
                box.refreshPresetList();

            // Reports how many presets the last refresh found.
            state.counters["presets"] = (double) manager.presetFiles.size();
        }

        setenv ("HOME", previousHome.toRawUTF8(), 1);

        // An empty previous value is treated as never set, since getEnvironmentVariable returns
        // its empty default then.
        if (previousConfig.isEmpty())
            unsetenv ("XDG_CONFIG_HOME");
        else
            setenv ("XDG_CONFIG_HOME", previousConfig.toRawUTF8(), 1);

        home.deleteRecursively();
    }
}

BENCHMARK (presetScanOfNestedFolders)->Arg (50)->Arg (400)->Unit (benchmark::kMillisecond);
