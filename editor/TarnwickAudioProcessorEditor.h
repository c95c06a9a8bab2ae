#pragma once

#include "FilmStripComponent.h"
#include "ImageButtons.h"
#include "KnobLookAndFeels.h"
#include "PresetBox.h"
#include "PresetLookAndFeel.h"
#include "TarnwickAudioProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_data_structures/juce_data_structures.h>

#include <functional>
#include <memory>
#include <vector>


/** The plug-in window: a fixed 2551 x 1028 design canvas, scaled as a whole by
    the ratio of the window's width to 2551, with its last scale kept in a small
    settings file shared by every instance and plug-in format. */
class TarnwickAudioProcessorEditor : public juce::AudioProcessorEditor
{
public:
    explicit TarnwickAudioProcessorEditor (TarnwickAudioProcessor&);
    ~TarnwickAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    static constexpr int designWidth = 2551;
    static constexpr int designHeight = 1028;
    static constexpr int minimumWidth = 637;
    static constexpr int minimumHeight = 257;
    static constexpr double defaultSizeRatio = 0.55;
    static constexpr int typeRadioGroup = 42;

    /** The settings file's options: common to all users, per-user when the
        common file cannot be written. When QUENVARA2_TEST_SETTINGS_ROOT names an
        absolute folder (set by the test programs only), that folder stands in
        for the machine-wide folder of the common file (/var on Linux). */
    static juce::PropertiesFile::Options getSettingsOptions();

    /** Turns a stored size ratio into the one the window opens with: a value
        that is not a number, or lies outside what the size limits allow, is
        brought back into them. */
    static double sanitiseStoredRatio (double storedRatio) noexcept;

    /** The drive knob's handler: while the link switch is on, the output knob
        follows as 0.7889 minus the drive value. */
    void linkDriveToOutput();

    /** True exactly while the link switch is off. */
    bool isLinkBroken() const noexcept { return linkState; }

private:
    juce::Image backgroundImage;
    TarnwickAudioProcessor& audioProcessor;

    PresetBox presetBox;

    CustomLookAndFeel2A lookAndFeel2A;
    CustomLookAndFeel2B lookAndFeel2B;
    CustomLookAndFeel2C lookAndFeel2C;
    CustomLookAndFeel2D lookAndFeel2D;
    CustomLookAndFeel2E lookAndFeel2E;
    CustomLookAndFeel2F lookAndFeel2F;
    CustomLookAndFeel2G lookAndFeel2G;
    PresetLookAndFeel presetLookAndFeel;

    ZazerAzodovuSimpleButton saveButton { "Save Button" };
    ZazerAzodovuSimpleButton deleteButton { "Delete Button" };
    ZazerAzodovuSimpleButton previousPresetButton { "Previous Preset Button" };
    ZazerAzodovuSimpleButton nextPresetButton { "Next Preset Button" };

    Retrotogglebutton overDriveButton { "overDriveButton" };
    Retrotogglebutton linkOnOfFButton { "linkOnOfFButton" };
    Machinetogglebutton typeTbutton { "typeTbutton" };
    Machinetogglebutton typeP1P1button { "typeP1P1button" };
    Machinetogglebutton typeP2button { "typeP2button" };
    Retrotogglebutton powerButton { "powerButton" };
    Retrotogglebutton ultraButton { "ultraButton" };

    bool linkState = false;

    std::unique_ptr<juce::Slider> lpKnob, hpKnob, driveKnob, outputKnob, intrimKnob, outtrimKnob, drymixKnob;

    using ButtonAttachment = juce::AudioProcessorValueTreeState::ButtonAttachment;
    using SliderAttachment = juce::AudioProcessorValueTreeState::SliderAttachment;

    //==============================================================================
    /** Binds a valve-type switch to its parameter like the framework's button
        attachment, except for a change of the parameter once the window is open
        (automation, a host's controls, a restore): the switch follows without
        click notifications, so the radio group turns the other switches off on
        screen without writing their parameters from inside the host's call.
        After that, and after a click, the window is told, so that it can write
        off later whatever the radio group turned off. */
    class TypeSwitchAttachment : private juce::Button::Listener
    {
    public:
        TypeSwitchAttachment (juce::RangedAudioParameter&, juce::Button&, std::function<void()> onSwitchChanged);
        ~TypeSwitchAttachment() override;

        /** Writes the parameter off, as one gesture, if the switch is off and the parameter on. */
        void writeOffIfSwitchIsOff();

    private:
        void followParameter (float newValue);
        void buttonClicked (juce::Button*) override;

        juce::Button& button;
        juce::ParameterAttachment attachment;
        std::function<void()> switchChanged;
        bool bound = false, ignoreCallbacks = false;
    };

    //==============================================================================
    /** Tells the changes that a state restore or preset load makes from those of
        automation and gestures. A restore runs inside the processor's
        setStateInformation; its changes reach the controls there when it runs on
        the message thread, or on later passes of the message loop when it runs
        on another thread. */
    class RestoreWatch : private juce::Timer
    {
    public:
        explicit RestoreWatch (const TarnwickAudioProcessor::RestoreCounts&);
        ~RestoreWatch() override;

        /** True while a restore runs and until the message loop has delivered its changes. */
        bool isRestoring();

    private:
        void timerCallback() override;
        void settleOnceDelivered();

        const TarnwickAudioProcessor::RestoreCounts& counts;
        std::shared_ptr<int> settledCount;    // restores whose changes have all been delivered
        int settlingCount;                    // restores for which a settling pass is on its way
    };

    /** Writes off, on a later pass of the message loop, each valve type whose
        switch the radio group turned off, e.g. when the host turned another one on. */
    class TypeExclusivity : private juce::AsyncUpdater
    {
    public:
        explicit TypeExclusivity (std::function<void()> writeOthersOff) : write (std::move (writeOthersOff)) {}

        void schedule() { triggerAsyncUpdate(); }

    private:
        void handleAsyncUpdate() override { write(); }

        std::function<void()> write;
    };

    std::unique_ptr<ButtonAttachment> powerAttachment, ultraAttachment, overDriveAttachment, linkAttachment;
    std::unique_ptr<SliderAttachment> outputAttachment, driveAttachment, intrimAttachment, outtrimAttachment,
                                      drymixAttachment, lpAttachment, hpAttachment;
    std::unique_ptr<TypeSwitchAttachment> typeTAttachment, typeP1Attachment, typeP2Attachment;

    FilmStripComponent valveFilmStrip;
    juce::ApplicationProperties appProperties;

    RestoreWatch restoreWatch;
    TypeExclusivity typeExclusivity { [this] { writeOtherTypesOff(); } };

    //==============================================================================
    /** Every component of the window with its rectangle on the design canvas. */
    struct Placement
    {
        juce::Component* component;
        juce::Rectangle<int> designBounds;
    };

    std::vector<Placement> placements;

    void createKnobs();
    void addPresetControls();
    void addSwitches();
    void attachParameters();
    void writeOtherTypesOff();
    void setUpSizing();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TarnwickAudioProcessorEditor)
};
