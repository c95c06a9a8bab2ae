// The valve on screen: it repaints when the level moves it to another frame,
// and costs nothing while the level stays within one.

#include "EditorTestSupport.h"

#include "BinaryData.h"


using namespace EditorTest;

namespace
{
    class CountingValve : public FilmStripComponent
    {
    public:
        using FilmStripComponent::FilmStripComponent;

        void paint (juce::Graphics& g) override
        {
            ++paints;
            FilmStripComponent::paint (g);
        }

        int paints = 0;
    };
}

TEST (ValveRepaint, RepaintsOnlyWhenTheLevelMovesToAnotherFrame)
{
    if (! testsupport::displayAvailable())
        GTEST_SKIP() << "no display to put the valve on (set DISPLAY, e.g. to a virtual X server)";

    std::atomic<float> level { 0.5f };
    CountingValve valve (&level, 1.0f);
    valve.setFilmStrip (juce::ImageCache::getFromMemory (BinaryData::valve_ani_png, BinaryData::valve_ani_pngSize), 64);
    valve.setSize (302, 438);
    ignoreXErrors();
    valve.addToDesktop (0);
    ignoreXErrors();
    valve.setVisible (true);
    ASSERT_TRUE (pumpMessagesUntil ([&] { return valve.paints > 0; })) << "the valve was never drawn";
    pumpMessages (100);

    // Idle: the timer ticks about fifteen times and finds the same frame each time.
    valve.paints = 0;
    pumpMessages (500);
    EXPECT_EQ (valve.paints, 0);

    // A level that changes within frame 32 (0.5 to just below 33 / 64) shows nothing new.
    for (const auto value : { 0.505f, 0.51f, 0.515f })
    {
        level = value;
        pumpMessages (100);
    }

    EXPECT_EQ (valve.paints, 0);

    // Another frame is drawn on the next tick, and so is every further one.
    for (const auto value : { 0.75f, 0.0f, 1.5f })
    {
        valve.paints = 0;
        level = value;
        EXPECT_TRUE (pumpMessagesUntil ([&] { return valve.paints > 0; })) << "level " << value;
    }

    valve.removeFromDesktop();
}
