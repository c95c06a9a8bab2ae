// The valve on screen: it repaints when the level moves it to another frame,
// and costs nothing while the level stays within one.

#include "EditorTestSupport.h"

#include "BinaryData.h"

using namespace EditorTest;

namespace
{
    /** Stands in for the window the valve is drawn in: counts the valve's repaint
        requests and draws the valve at once for each, as the window's next paint
        would. (Only the valve's own requests reach it: what the display asks to
        have redrawn does not, however late a busy machine delivers it.) */
    class RepaintCounter : public juce::CachedComponentImage
    {
    public:
        explicit RepaintCounter (juce::Component& componentToDraw) : component (componentToDraw) {}

        void paint (juce::Graphics& g) override  { component.paint (g); }
        bool invalidateAll() override             { return draw(); }
        bool invalidate (const juce::Rectangle<int>&) override { return draw(); }
        void releaseResources() override {}

        int requests = 0;

    private:
        bool draw()
        {
            ++requests;
            juce::Image image (juce::Image::ARGB, component.getWidth(), component.getHeight(), true);
            juce::Graphics g (image);
            component.paint (g);
            return false;    // drawn here: nothing more to do
        }

        juce::Component& component;
    };

    /** The valve, counting the ticks of its timer. */
    class TickingValve : public FilmStripComponent
    {
    public:
        using FilmStripComponent::FilmStripComponent;

        void timerCallback() override
        {
            ++ticks;
            FilmStripComponent::timerCallback();
        }

        int ticks = 0;
    };
}

TEST (ValveRepaint, RepaintsOnlyWhenTheLevelMovesToAnotherFrame)
{
    std::atomic<float> level { 0.5f };
    TickingValve valve (&level, 1.0f);
    valve.setSize (302, 438);
    valve.setVisible (true);

    auto* counter = new RepaintCounter (valve);
    valve.setCachedComponentImage (counter);    // the valve owns it from here on
    counter->requests = 0;
    valve.setFilmStrip (juce::ImageCache::getFromMemory (BinaryData::valve_ani_png, BinaryData::valve_ani_pngSize), 64);

    // A new strip is drawn on the next tick.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return counter->requests > 0; })) << "the valve was never drawn";

    const auto ticksFrom = [&valve] (int ticks)
    {
        const auto until = valve.ticks + ticks;
        return [&valve, until] { return valve.ticks >= until; };
    };

    // Idle: the timer ticks fifteen times and finds the same frame each time.
    counter->requests = 0;
    ASSERT_TRUE (pumpMessagesUntil (ticksFrom (15)));
    EXPECT_EQ (counter->requests, 0);

    // A level that changes within frame 32 (0.5 to just below 33 / 64) shows nothing new.
    for (const auto value : { 0.505f, 0.51f, 0.515f })
    {
        level = value;
        ASSERT_TRUE (pumpMessagesUntil (ticksFrom (3)));
    }

    EXPECT_EQ (counter->requests, 0);

    // Another frame is drawn on the next tick, once, and so is every further one.
    for (const auto value : { 0.75f, 0.0f, 1.5f })
    {
        counter->requests = 0;
        level = value;
        EXPECT_TRUE (pumpMessagesUntil ([&] { return counter->requests > 0; })) << "level " << value;
        ASSERT_TRUE (pumpMessagesUntil (ticksFrom (3)));
        EXPECT_EQ (counter->requests, 1) << "level " << value;
    }
}
