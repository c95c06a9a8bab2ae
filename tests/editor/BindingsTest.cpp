// What the knobs and switches do to the parameters, and what the window's own
// handlers add: the link rule, the valve-type radio group, the fade-in.

#include "EditorTestSupport.h"

#include "ParameterIds.h"

#include <thread>

using namespace EditorTest;

namespace
{
    /** Records parameter writes and gestures, in order. */
    class ParameterLog : private juce::AudioProcessorParameter::Listener
    {
    public:
        explicit ParameterLog (juce::AudioProcessor& processorToWatch) : processor (processorToWatch)
        {
            for (auto* parameter : processor.getParameters())
                parameter->addListener (this);
        }

        ~ParameterLog() override
        {
            for (auto* parameter : processor.getParameters())
                parameter->removeListener (this);
        }

        juce::StringArray events;

    private:
        juce::String idOf (int index) const
        {
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (processor.getParameters()[index]))
                return ranged->getParameterID();
            return juce::String (index);
        }

        void parameterValueChanged (int index, float newValue) override
        {
            events.add (idOf (index) + "=" + juce::String (newValue));
        }

        void parameterGestureChanged (int index, bool starting) override
        {
            events.add ((starting ? "begin " : "end ") + idOf (index));
        }

        juce::AudioProcessor& processor;
    };

    class BindingsTest : public EditorFixture
    {
    protected:
        void clickSwitch (const char* name)
        {
            button (name).triggerClick();
            pumpMessages (50);
        }

        void doubleClick (juce::Slider& slider)
        {
            auto* source = juce::Desktop::getInstance().getMouseSource (0);
            ASSERT_NE (source, nullptr);
            const auto now = juce::Time::getCurrentTime();
            const juce::MouseEvent event (*source, {}, {}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &slider, &slider,
                                          now, {}, now, 2, false);
            slider.mouseDoubleClick (event);
        }
    };
}

TEST_F (BindingsTest, LinkedDriveSetsOutputToItsMirror)
{
    openEditor();
    auto& drive = knob ("driveKnob");
    auto& output = knob ("outputKnob");
    EXPECT_FALSE (editor->isLinkBroken());

    struct Case { double drive, output; };
    for (const auto& c : { Case { 0.3, 0.4889 }, Case { 0.0, 0.7889 }, Case { 0.7889, 0.0 }, Case { 0.2344, 0.5545 } })
    {
        drive.setValue (c.drive, juce::sendNotificationSync);
        EXPECT_NEAR (output.getValue(), c.output, 1.0e-6) << "drive " << c.drive;

        pumpMessages (30);    // the output parameter follows on the next pass of the message loop
        EXPECT_NEAR (parameterValue (ParameterIds::drive), c.drive, 1.0e-5);
        EXPECT_NEAR (parameterValue (ParameterIds::output), c.output, 1.0e-5);
    }
}

TEST_F (BindingsTest, DoubleClickReturnsDriveToDefaultAndOutputFollows)
{
    openEditor();
    auto& drive = knob ("driveKnob");
    drive.setValue (0.6, juce::sendNotificationSync);
    pumpMessages (30);

    doubleClick (drive);
    pumpMessages (30);

    EXPECT_NEAR (parameterValue (ParameterIds::drive), 0.2344, 1.0e-5);
    EXPECT_NEAR (parameterValue (ParameterIds::output), 0.5545, 1.0e-5);
}

TEST_F (BindingsTest, LinkOffLeavesOutputAlone)
{
    // Link off at opening ...
    setParameter (ParameterIds::link, 0.0f);
    setParameter (ParameterIds::output, 0.1f);
    openEditor();
    EXPECT_TRUE (editor->isLinkBroken());

    knob ("driveKnob").setValue (0.3, juce::sendNotificationSync);
    pumpMessages (30);
    EXPECT_NEAR (parameterValue (ParameterIds::output), 0.1, 1.0e-5);

    // ... and turned on by a click: nothing moves until drive next changes.
    clickSwitch ("linkOnOfFButton");
    EXPECT_FALSE (editor->isLinkBroken());
    EXPECT_NEAR (parameterValue (ParameterIds::output), 0.1, 1.0e-5);

    knob ("driveKnob").setValue (0.4, juce::sendNotificationSync);
    pumpMessages (30);
    EXPECT_NEAR (parameterValue (ParameterIds::output), 0.3889, 1.0e-5);

    // Turned off by the host while open.
    setParameter (ParameterIds::link, 0.0f);
    EXPECT_TRUE (editor->isLinkBroken());
    knob ("driveKnob").setValue (0.1, juce::sendNotificationSync);
    pumpMessages (30);
    EXPECT_NEAR (parameterValue (ParameterIds::output), 0.3889, 1.0e-5);
}

TEST_F (BindingsTest, OpeningTheWindowNeverChangesOutput)
{
    for (const auto link : { 1.0f, 0.0f })
    {
        setParameter (ParameterIds::link, link);
        setParameter (ParameterIds::drive, 0.1f);
        setParameter (ParameterIds::output, 0.2f);

        ParameterLog log (*processor);
        openEditor();
        pumpMessages (50);
        closeEditor();

        EXPECT_NEAR (parameterValue (ParameterIds::output), 0.2, 1.0e-5) << "link " << link;
        EXPECT_FALSE (log.events.joinIntoString (" ").contains ("outputKnob")) << log.events.joinIntoString (" ");
    }
}

TEST_F (BindingsTest, HostAutomationOfDriveMovesOutputOnlyWhileTheWindowIsOpen)
{
    openEditor();
    setParameter (ParameterIds::drive, 0.5f);
    pumpMessages (50);
    EXPECT_NEAR (parameterValue (ParameterIds::output), 0.2889, 1.0e-5);

    closeEditor();
    setParameter (ParameterIds::drive, 0.1f);
    pumpMessages (50);
    EXPECT_NEAR (parameterValue (ParameterIds::output), 0.2889, 1.0e-5);
}

TEST_F (BindingsTest, TypeSwitchesAreARadioGroupWritingOffThenOn)
{
    openEditor();
    ParameterLog log (*processor);

    clickSwitch ("typeP1P1button");
    EXPECT_EQ (log.events, juce::StringArray ({ "begin typeTbutton", "typeTbutton=0", "end typeTbutton",
                                                "begin typeP1button", "typeP1button=1", "end typeP1button" }));
    EXPECT_FALSE (button ("typeTbutton").getToggleState());
    EXPECT_TRUE (button ("typeP1P1button").getToggleState());

    // A click on the switch that is on changes nothing.
    log.events.clear();
    clickSwitch ("typeP1P1button");
    EXPECT_TRUE (log.events.isEmpty()) << log.events.joinIntoString (" ");
    EXPECT_TRUE (button ("typeP1P1button").getToggleState());

    // The host turning another one on turns the shown one off at once, and writes
    // it off as a gesture of its own on a later pass of the message loop, outside
    // the host's call (where a VST3 client would drop the write).
    log.events.clear();
    setParameter (ParameterIds::typeP2, 1.0f);
    EXPECT_FALSE (button ("typeP1P1button").getToggleState());
    EXPECT_TRUE (button ("typeP2button").getToggleState());
    EXPECT_EQ (parameterValue (ParameterIds::typeP1), 1.0f);

    pumpMessages (50);
    EXPECT_EQ (parameterValue (ParameterIds::typeP1), 0.0f);
    EXPECT_EQ (parameterValue (ParameterIds::typeP2), 1.0f);
    EXPECT_EQ (log.events, juce::StringArray ({ "typeP2button=1",
                                                "begin typeP1button", "typeP1button=0", "end typeP1button" }));

    // Turning the shown one off from the host turns nothing else on and writes nothing more.
    log.events.clear();
    setParameter (ParameterIds::typeP2, 0.0f);
    pumpMessages (50);
    EXPECT_EQ (log.events, juce::StringArray ({ "typeP2button=0" }));
    EXPECT_FALSE (button ("typeTbutton").getToggleState() || button ("typeP1P1button").getToggleState()
                  || button ("typeP2button").getToggleState());
}

TEST_F (BindingsTest, SeveralTypesOnAtOpeningLeaveTheLastOneOn)
{
    struct Case { float t, p1, p2; float expectT, expectP1, expectP2; };
    const Case cases[] = {
        { 1, 0, 1,   0, 0, 1 },
        { 1, 1, 0,   0, 1, 0 },
        { 1, 1, 1,   0, 0, 1 },
        { 0, 1, 1,   0, 0, 1 },
        { 0, 0, 0,   0, 0, 0 },    // none on: none is turned on
    };

    for (const auto& c : cases)
    {
        setParameter (ParameterIds::typeT, c.t);
        setParameter (ParameterIds::typeP1, c.p1);
        setParameter (ParameterIds::typeP2, c.p2);
        openEditor();
        EXPECT_EQ (parameterValue (ParameterIds::typeT), c.expectT);
        EXPECT_EQ (parameterValue (ParameterIds::typeP1), c.expectP1);
        EXPECT_EQ (parameterValue (ParameterIds::typeP2), c.expectP2);
        closeEditor();
    }
}

TEST_F (BindingsTest, RestoresAndPresetLoadsGiveTheSameValuesWithTheWindowOpenOrClosed)
{
    // Saved with the window closed, where nothing acts on the values.
    juce::MemoryBlock startingPoint, linkedOutputTurned, twoTypesOn;
    setParameter (ParameterIds::drive, 0.5f);
    setParameter (ParameterIds::output, 0.6f);
    processor->getStateInformation (startingPoint);

    // Link on, drive moved, output left off the link line.
    setParameter (ParameterIds::drive, 0.3f);
    processor->getStateInformation (linkedOutputTurned);

    // Two valve types on, as a host may write them.
    processor->setStateInformation (startingPoint.getData(), (int) startingPoint.getSize());
    setParameter (ParameterIds::drive, 0.4f);
    setParameter (ParameterIds::typeP2, 1.0f);
    processor->getStateInformation (twoTypesOn);

    const auto presetFile = TarnwickAudioProcessor::getPresetFolder().getChildFile ("Restored.rcp");

    enum class Way { presetLoad, restoreOnMessageThread, restoreOnAnotherThread };

    const auto restore = [&] (const juce::MemoryBlock& state, Way way)
    {
        switch (way)
        {
            case Way::presetLoad:
                presetFile.replaceWithData (state.getData(), state.getSize());
                processor->getPresetManager().loadPreset (presetFile);
                break;

            case Way::restoreOnMessageThread:
                processor->setStateInformation (state.getData(), (int) state.getSize());
                break;

            case Way::restoreOnAnotherThread:
                std::thread ([&] { processor->setStateInformation (state.getData(), (int) state.getSize()); }).join();
                break;
        }
    };

    const char* const ids[] = {
        ParameterIds::drive, ParameterIds::output, ParameterIds::inputTrim, ParameterIds::outputTrim,
        ParameterIds::dryMix, ParameterIds::lowPass, ParameterIds::highPass, ParameterIds::overDrive,
        ParameterIds::typeT, ParameterIds::typeP1, ParameterIds::typeP2, ParameterIds::link,
        ParameterIds::ultra, ParameterIds::power,
    };

    const auto restoredValues = [&] (const juce::MemoryBlock& state, Way way, bool windowOpen)
    {
        processor->setStateInformation (startingPoint.getData(), (int) startingPoint.getSize());
        pumpMessages (50);

        if (windowOpen)
            openEditor();

        restore (state, way);
        pumpMessages (100);

        juce::StringArray values;
        for (const auto* id : ids)
            values.add (juce::String (id) + "=" + juce::String (parameterValue (id)));

        closeEditor();
        return values.joinIntoString (" ");
    };

    struct Case { const char* name; const juce::MemoryBlock& state; const char* id; float expected; };
    const Case cases[] = {
        { "link on, output off the link line", linkedOutputTurned, ParameterIds::output, 0.6f },
        { "two types on", twoTypesOn, ParameterIds::typeT, 1.0f },
        { "two types on", twoTypesOn, ParameterIds::typeP2, 1.0f },
    };

    for (const auto way : { Way::presetLoad, Way::restoreOnMessageThread, Way::restoreOnAnotherThread })
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (c.name) + ", way " + juce::String ((int) way));

            const auto closed = restoredValues (c.state, way, false);
            const auto open = restoredValues (c.state, way, true);
            EXPECT_EQ (open, closed);
            EXPECT_TRUE (open.contains (juce::String (c.id) + "=" + juce::String (c.expected))) << open;
        }
    }

    // Once a restore is through, the link rule and the radio group act again. The
    // window holds them back until the restore's changes have all reached it, a
    // pass of its timer and of the message loop later, which a busy machine may
    // take a while to run: drive is moved until output follows it.
    openEditor();
    restore (linkedOutputTurned, Way::restoreOnAnotherThread);

    const auto outputFollows = [this] (float drive)
    {
        return std::abs (parameterValue (ParameterIds::output) - (0.7889f - drive)) <= 1.0e-5f;
    };

    int attempt = 0;
    EXPECT_TRUE (pumpMessagesUntil ([&]
    {
        const auto drive = (attempt++ % 2 == 0) ? 0.21f : 0.22f;
        setParameter (ParameterIds::drive, drive);
        return pumpMessagesUntil ([&] { return outputFollows (drive); }, 100);
    })) << "output never followed drive after the restore";

    setParameter (ParameterIds::drive, 0.2f);
    setParameter (ParameterIds::typeP1, 1.0f);
    pumpMessagesUntil ([&] { return outputFollows (0.2f) && parameterValue (ParameterIds::typeT) == 0.0f; });
    EXPECT_NEAR (parameterValue (ParameterIds::output), 0.5889, 1.0e-5);
    EXPECT_EQ (parameterValue (ParameterIds::typeT), 0.0f);

    // A click on a type after two were restored leaves only the clicked one on.
    restore (twoTypesOn, Way::restoreOnMessageThread);
    pumpMessages (200);
    ASSERT_EQ (parameterValue (ParameterIds::typeT), 1.0f);
    ASSERT_EQ (parameterValue (ParameterIds::typeP2), 1.0f);
    clickSwitch ("typeP1P1button");
    EXPECT_EQ (parameterValue (ParameterIds::typeT), 0.0f);
    EXPECT_EQ (parameterValue (ParameterIds::typeP1), 1.0f);
    EXPECT_EQ (parameterValue (ParameterIds::typeP2), 0.0f);
    closeEditor();

    presetFile.deleteFile();
}

TEST_F (BindingsTest, PowerAndUltraStartTheFadeInAtOpeningUnlessBothAreOn)
{
    struct Case { float power, ultra; int counterAfterOpening; };
    const Case cases[] = {
        { 0, 0, 3 },    // the defaults: both bindings turn their switch off
        { 1, 0, 3 },
        { 0, 1, 3 },
        { 1, 1, 0 },    // neither switch changes: the counter is not touched
    };

    for (const auto& c : cases)
    {
        setParameter (ParameterIds::power, c.power);
        setParameter (ParameterIds::ultra, c.ultra);
        processor->fadeCounter = 0;
        openEditor();
        EXPECT_EQ (processor->fadeCounter.load(), c.counterAfterOpening) << "power " << c.power << " ultra " << c.ultra;
        closeEditor();
    }
}

TEST_F (BindingsTest, PowerClickWritesTheParameterThenStartsTheFadeIn)
{
    openEditor();
    processor->fadeCounter = 0;

    clickSwitch ("powerButton");
    EXPECT_EQ (parameterValue (ParameterIds::power), 1.0f);
    EXPECT_EQ (processor->fadeCounter.load(), 3);

    // The host setting the value it already has: no change, no fade.
    processor->fadeCounter = 0;
    setParameter (ParameterIds::power, 1.0f);
    EXPECT_EQ (processor->fadeCounter.load(), 0);

    // The host changing it while the window is open: the switch follows and fades in.
    setParameter (ParameterIds::ultra, 1.0f);
    EXPECT_TRUE (button ("ultraButton").getToggleState());
    EXPECT_EQ (processor->fadeCounter.load(), 3);

    // With the window closed nothing is stored.
    closeEditor();
    processor->fadeCounter = 0;
    setParameter (ParameterIds::ultra, 0.0f);
    pumpMessages (30);
    EXPECT_EQ (processor->fadeCounter.load(), 0);
}

TEST_F (BindingsTest, FadeInNeverCancelsAModelSwapThatHasNotHappened)
{
    // A model switch fades out (12 to 9) and swaps at 8; a fade-in requested by
    // the power or Ultra switch in that time must not skip the swap, or the old
    // models would keep running. After the swap it restarts the fade-in.
    struct Case { int counterBefore, counterAfter; };
    const Case cases[] = { { 12, 12 }, { 9, 9 }, { 8, 8 }, { 7, 3 }, { 5, 3 }, { 2, 3 }, { 0, 3 } };

    openEditor();

    for (const auto& c : cases)
    {
        processor->fadeCounter = c.counterBefore;
        clickSwitch ("ultraButton");
        EXPECT_EQ (processor->fadeCounter.load(), c.counterAfter) << "counter was " << c.counterBefore;
    }

    // And at opening, with the defaults that store the fade-in twice.
    closeEditor();
    setParameter (ParameterIds::power, 1.0f);
    setParameter (ParameterIds::ultra, 1.0f);
    openEditor();
    closeEditor();
    setParameter (ParameterIds::power, 0.0f);
    setParameter (ParameterIds::ultra, 0.0f);
    processor->fadeCounter = 11;
    openEditor();
    EXPECT_EQ (processor->fadeCounter.load(), 11);
}

TEST_F (BindingsTest, EveryControlIsBoundToItsParameter)
{
    openEditor();

    struct Case { const char* control; const char* parameter; };
    const Case knobs[] = {
        { "driveKnob", ParameterIds::drive }, { "outputKnob", ParameterIds::output },
        { "intrimKnob", ParameterIds::inputTrim }, { "outtrimKnob", ParameterIds::outputTrim },
        { "drymixKnob", ParameterIds::dryMix }, { "lpKnob", ParameterIds::lowPass }, { "hpKnob", ParameterIds::highPass },
    };

    for (const auto& c : knobs)
    {
        auto& control = knob (c.control);
        auto* parameter = processor->getValueTreeState().getParameter (c.parameter);
        const auto range = parameter->getNormalisableRange();
        EXPECT_EQ (control.getMinimum(), range.start) << c.control;
        EXPECT_EQ (control.getMaximum(), range.end) << c.control;
        EXPECT_NEAR (control.getDoubleClickReturnValue(), range.convertFrom0to1 (parameter->getDefaultValue()), 1.0e-6) << c.control;
        EXPECT_EQ (control.getSliderStyle(), juce::Slider::RotaryVerticalDrag);
        EXPECT_EQ (control.getTextBoxPosition(), juce::Slider::NoTextBox);

        // Moving the knob writes the parameter; the parameter moves the knob.
        const auto middle = range.convertFrom0to1 (0.5f);
        control.setValue (middle, juce::sendNotificationSync);
        EXPECT_NEAR (parameterValue (c.parameter), middle, 1.0e-3) << c.control;
        setParameter (c.parameter, range.start);
        EXPECT_NEAR (control.getValue(), range.start, 1.0e-6) << c.control;
    }

    EXPECT_EQ (knob ("intrimKnob").getTextFromValue (3.0), "3.0 dB");

    const Case switches[] = {
        { "overDriveButton", ParameterIds::overDrive }, { "linkOnOfFButton", ParameterIds::link },
        { "powerButton", ParameterIds::power }, { "ultraButton", ParameterIds::ultra },
        { "typeTbutton", ParameterIds::typeT }, { "typeP1P1button", ParameterIds::typeP1 },
        { "typeP2button", ParameterIds::typeP2 },
    };

    for (const auto& c : switches)
    {
        const auto before = parameterValue (c.parameter);
        setParameter (c.parameter, before > 0.5f ? 0.0f : 1.0f);
        EXPECT_EQ (button (c.control).getToggleState(), before <= 0.5f) << c.control;
    }
}

TEST_F (BindingsTest, PresetButtonsStepThroughThePresets)
{
    // A second preset beside the default one, with another drive.
    const auto folder = TarnwickAudioProcessor::getPresetFolder();
    const auto bright = folder.getChildFile ("Bright.rcp");
    setParameter (ParameterIds::drive, 0.6f);
    processor->getPresetManager().savePreset (bright);
    ASSERT_TRUE (bright.existsAsFile());
    setParameter (ParameterIds::drive, 0.2344f);

    auto& window = openEditor();
    auto* box = findChildOfType<PresetBox> (window);
    ASSERT_NE (box, nullptr);
    ASSERT_EQ (box->getNumItems(), 2);

    juce::StringArray shown;
    for (const auto* name : { "Next Preset Button", "Next Preset Button", "Previous Preset Button" })
    {
        button (name).triggerClick();
        pumpMessages (80);
        shown.add (box->getText());
    }

    // Two steps forward come back to where they started; one back undoes one.
    EXPECT_NE (shown[0], shown[1]);
    EXPECT_EQ (shown[2], shown[0]);
    EXPECT_TRUE (shown.contains ("Bright"));
    EXPECT_NEAR (parameterValue (ParameterIds::drive), shown[2] == "Bright" ? 0.6 : 0.2344, 1.0e-4);

    closeEditor();
    bright.deleteFile();
}
