// The host takes and restores the state on threads of its own while the
// window saves, loads and deletes presets, which write the preset name and
// the modified flag into the same state tree.

#include "PresetTestSupport.h"
#include "StateReader.h"

#include <atomic>
#include <thread>

using namespace presettest;

namespace
{
    using PresetStateRaceTest = PresetWindowTest;
}

TEST_F (PresetStateRaceTest, HostStateCallsMeetPresetWritesSafely)
{
    openBox();

    auto& state = processor->getValueTreeState().state;
    setParameter (*processor, "lpKnob", 7000.0f);
    {
        const juce::ScopedLock lock (processor->getStateLock());
        state.setProperty ("Current_Selected_Preset", "From the project", nullptr);
    }
    const auto projectState = stateOf (*processor);

    std::atomic<bool> running { true };
    std::atomic<int> incomplete { 0 }, taken { 0 }, restored { 0 };
    std::vector<std::thread> hostThreads;

    for (int r = 0; r < 2; ++r)
        hostThreads.emplace_back ([&]
        {
            juce::MemoryBlock block;

            while (running)
            {
                processor->getStateInformation (block);
                ++taken;

                if (! quenvara2::isCompleteValueTree (block.getData(), block.getSize()))
                    ++incomplete;
            }
        });

    hostThreads.emplace_back ([&]
    {
        while (running)
        {
            processor->setStateInformation (projectState.getData(), (int) projectState.getSize());
            ++restored;
        }
    });

    // The message thread: saves (name and flag), cancelled saves (empty name),
    // loads (a new tree, values bound again), deletions through the box (name
    // and flag through its values) and knob moves (the flag).
    const auto files = { folder().getChildFile ("One.rcp"), folder().getChildFile ("Two.rcp") };
    const auto end = juce::Time::getMillisecondCounter() + 1000;
    juce::Random random (7);
    int round = 0;

    while (juce::Time::getMillisecondCounter() < end || taken < 100 || restored < 100)
    {
        const auto& file = *(files.begin() + (round++ % 2));
        setParameter (*processor, "driveKnob", random.nextFloat() * 0.7f);
        manager().savePreset (file);
        manager().savePreset (nullptr, juce::File());
        manager().loadPreset (file, box.get());
        box->refreshPresetList();
        setParameter (*processor, "hpKnob", 20.0f + random.nextFloat() * 500.0f);
        flushParameters (*processor);
        box->deleteSelectedPreset();
        pumpMessages (1);
    }

    running = false;

    for (auto& thread : hostThreads)
        thread.join();

    EXPECT_EQ (incomplete.load(), 0);

    const auto finalState = stateOf (*processor);
    EXPECT_TRUE (quenvara2::isCompleteValueTree (finalState.getData(), finalState.getSize()));
}
