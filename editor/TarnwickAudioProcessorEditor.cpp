#include "TarnwickAudioProcessorEditor.h"

#include "BinaryData.h"
#include "ParameterIds.h"
#include "TarnwickAudioProcessor.h"

#include <cmath>

namespace
{
    juce::Image loadImage (const char* data, int size)
    {
        return juce::ImageCache::getFromMemory (data, size);
    }

    constexpr double linkedSum = 0.7889;    // top of both the drive and the output range
    const juce::Identifier sizeRatioKey { "sizeRatio" };
}

//==============================================================================
TarnwickAudioProcessorEditor::TarnwickAudioProcessorEditor (TarnwickAudioProcessor& processorToEdit)
    : juce::AudioProcessorEditor (processorToEdit),
      backgroundImage (loadImage (BinaryData::Base_IMAGE_png, BinaryData::Base_IMAGE_pngSize)),
      audioProcessor (processorToEdit),
      presetBox (processorToEdit.getPresetManager()),
      valveFilmStrip (&processorToEdit.valveLevel, 1.0f),
      restoreWatch (processorToEdit.getRestoreCounts())
{
    linkState = false;
    const auto valveStrip = loadImage (BinaryData::valve_ani_png, BinaryData::valve_ani_pngSize);

    createKnobs();
    addPresetControls();

    valveFilmStrip.setFilmStrip (valveStrip, 64);
    addAndMakeVisible (valveFilmStrip);
    placements.push_back ({ &valveFilmStrip, { 1118, 188, 302, 438 } });

    addSwitches();
    attachParameters();

    appProperties.setStorageParameters (getSettingsOptions());
    setUpSizing();
}

TarnwickAudioProcessorEditor::~TarnwickAudioProcessorEditor()
{
    // The box is declared before its look-and-feel and would outlive it.
    presetBox.setLookAndFeel (nullptr);

    // The type switches' attachments call on the restore watch and the
    // exclusivity writer, which are declared after them and go first.
    typeTAttachment.reset();
    typeP1Attachment.reset();
    typeP2Attachment.reset();

    audioProcessor.editorClosed();
}

//==============================================================================
void TarnwickAudioProcessorEditor::createKnobs()
{
    struct KnobSpec
    {
        std::unique_ptr<juce::Slider>& knob;
        const char* name;
        juce::LookAndFeel& lookAndFeel;
        const char* popupSuffix;    // null: no value pop-up
        juce::Rectangle<int> designBounds;
    };

    const KnobSpec knobs[] = {
        { driveKnob,   "driveKnob",   lookAndFeel2A, nullptr, { 524, 299, 434, 470 } },
        { outputKnob,  "outputKnob",  lookAndFeel2C, nullptr, { 1561, 296, 466, 492 } },
        { intrimKnob,  "intrimKnob",  lookAndFeel2D, " dB",   { 1547, 826, 125, 117 } },
        { outtrimKnob, "outtrimKnob", lookAndFeel2E, " dB",   { 1727, 824, 133, 121 } },
        { drymixKnob,  "drymixKnob",  lookAndFeel2B, " %",    { 1140, 650, 254, 317 } },
        { lpKnob,      "lpKnob",      lookAndFeel2F, " Hz",   { 2096, 808, 129, 141 } },
        { hpKnob,      "hpKnob",      lookAndFeel2G, " Hz",   { 1918, 808, 133, 141 } },
    };

    for (const auto& spec : knobs)
    {
        spec.knob = std::make_unique<juce::Slider> (spec.name);
        auto& knob = *spec.knob;

        addAndMakeVisible (knob);
        knob.setSliderStyle (juce::Slider::RotaryVerticalDrag);
        knob.setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
        knob.setLookAndFeel (&spec.lookAndFeel);
        knob.setDoubleClickReturnValue (true, 0.0);    // the attachment sets the parameter's default

        if (spec.popupSuffix != nullptr)
        {
            knob.setPopupDisplayEnabled (true, false, this, 2000);
            knob.setTextValueSuffix (spec.popupSuffix);
        }

        placements.push_back ({ &knob, spec.designBounds });
    }
}

void TarnwickAudioProcessorEditor::addPresetControls()
{
    addAndMakeVisible (presetBox);
    presetBox.setLookAndFeel (&presetLookAndFeel);
    placements.push_back ({ &presetBox, { 954, 18, 500, 110 } });

    struct ButtonSpec
    {
        ZazerAzodovuSimpleButton& button;
        const char* imageData;
        int imageSize;
        std::function<void()> action;
        juce::Rectangle<int> designBounds;
    };

    const ButtonSpec buttons[] = {
        { saveButton,           BinaryData::Save_60x60_png,        BinaryData::Save_60x60_pngSize,
          [this] { presetBox.savePresetAs(); },          { 1657, 34, 70, 140 } },
        { deleteButton,         BinaryData::Delete_60x60_png,      BinaryData::Delete_60x60_pngSize,
          [this] { presetBox.deleteSelectedPreset(); },  { 1729, 34, 70, 140 } },
        { previousPresetButton, BinaryData::LeftPreset_60x60_png,  BinaryData::LeftPreset_60x60_pngSize,
          [this] { presetBox.selectPreviousPreset(); },  { 1491, 34, 70, 140 } },
        { nextPresetButton,     BinaryData::RightPreset_60x60_png, BinaryData::RightPreset_60x60_pngSize,
          [this] { presetBox.selectNextPreset(); },      { 1546, 34, 70, 140 } },
    };

    for (const auto& spec : buttons)
    {
        spec.button.setImage (loadImage (spec.imageData, spec.imageSize));
        spec.button.setMouseCursor (juce::MouseCursor::PointingHandCursor);
        spec.button.onClick = spec.action;
        addAndMakeVisible (spec.button);
        placements.push_back ({ &spec.button, spec.designBounds });
    }
}

void TarnwickAudioProcessorEditor::addSwitches()
{
    struct TypeSpec
    {
        Machinetogglebutton& button;
        const char* imageData;
        int imageSize;
        juce::Rectangle<int> designBounds;
    };

    const TypeSpec typeSwitches[] = {
        { typeTbutton,    BinaryData::_6_T_Off7_T_On_png,   BinaryData::_6_T_Off7_T_On_pngSize,   { 522, 791, 129, 141 } },
        { typeP1P1button, BinaryData::_1_P1_Off2_P1_On_png, BinaryData::_1_P1_Off2_P1_On_pngSize, { 670, 790, 141, 149 } },
        { typeP2button,   BinaryData::_3_P2_Off4_P2_On_png, BinaryData::_3_P2_Off4_P2_On_pngSize, { 839, 779, 117, 168 } },
    };

    for (const auto& spec : typeSwitches)
    {
        spec.button.setImage (loadImage (spec.imageData, spec.imageSize));
        spec.button.setClickingTogglesState (true);
        spec.button.setRadioGroupId (typeRadioGroup, juce::sendNotification);
        addAndMakeVisible (spec.button);
        placements.push_back ({ &spec.button, spec.designBounds });
    }

    // Each switch is turned on before its handler exists, so turning it on runs nothing.
    overDriveButton.setImage (loadImage (BinaryData::switch_Off_On_png, BinaryData::switch_Off_On_pngSize));
    overDriveButton.setToggleState (true, juce::sendNotification);
    addAndMakeVisible (overDriveButton);
    placements.push_back ({ &overDriveButton, { 222, 478, 199, 399 } });

    linkOnOfFButton.setImage (loadImage (BinaryData::link_button_png, BinaryData::link_button_pngSize));
    linkOnOfFButton.setToggleState (true, juce::sendNotification);
    linkOnOfFButton.onClick = [this] { linkState = ! linkState; };
    addAndMakeVisible (linkOnOfFButton);
    placements.push_back ({ &linkOnOfFButton, { 1584, 210, 75, 48 } });

    // The fade-in goes through the processor, which keeps a model switch that
    // has not swapped its models yet from being cut short.
    ultraButton.setImage (loadImage (BinaryData::UltraX_png, BinaryData::UltraX_pngSize));
    ultraButton.setToggleState (true, juce::dontSendNotification);
    ultraButton.onClick = [this] { audioProcessor.requestFadeIn(); };
    addAndMakeVisible (ultraButton);
    placements.push_back ({ &ultraButton, { 2116, 409, 145, 141 } });

    powerButton.setImage (loadImage (BinaryData::Light_Bulb_Off_On_png, BinaryData::Light_Bulb_Off_On_pngSize));
    powerButton.setToggleState (true, juce::dontSendNotification);
    powerButton.onClick = [this] { audioProcessor.requestFadeIn(); };
    addAndMakeVisible (powerButton);
    placements.push_back ({ &powerButton, { 2105, 559, 192, 195 } });
}

void TarnwickAudioProcessorEditor::attachParameters()
{
    auto& state = audioProcessor.getValueTreeState();

    overDriveAttachment = std::make_unique<ButtonAttachment> (state, ParameterIds::overDrive, overDriveButton);
    linkAttachment      = std::make_unique<ButtonAttachment> (state, ParameterIds::link, linkOnOfFButton);
    powerAttachment     = std::make_unique<ButtonAttachment> (state, ParameterIds::power, powerButton);
    ultraAttachment     = std::make_unique<ButtonAttachment> (state, ParameterIds::ultra, ultraButton);

    outputAttachment  = std::make_unique<SliderAttachment> (state, ParameterIds::output, *outputKnob);
    driveAttachment   = std::make_unique<SliderAttachment> (state, ParameterIds::drive, *driveKnob);
    intrimAttachment  = std::make_unique<SliderAttachment> (state, ParameterIds::inputTrim, *intrimKnob);
    outtrimAttachment = std::make_unique<SliderAttachment> (state, ParameterIds::outputTrim, *outtrimKnob);
    drymixAttachment  = std::make_unique<SliderAttachment> (state, ParameterIds::dryMix, *drymixKnob);
    lpAttachment      = std::make_unique<SliderAttachment> (state, ParameterIds::lowPass, *lpKnob);
    hpAttachment      = std::make_unique<SliderAttachment> (state, ParameterIds::highPass, *hpKnob);

    // A restore gives the types it holds, even several at once: what it changes
    // is left as it is.
    const auto typeSwitchChanged = [this]
    {
        if (! restoreWatch.isRestoring())
            typeExclusivity.schedule();
    };

    typeTAttachment  = std::make_unique<TypeSwitchAttachment> (*state.getParameter (ParameterIds::typeT), typeTbutton, typeSwitchChanged);
    typeP1Attachment = std::make_unique<TypeSwitchAttachment> (*state.getParameter (ParameterIds::typeP1), typeP1P1button, typeSwitchChanged);
    typeP2Attachment = std::make_unique<TypeSwitchAttachment> (*state.getParameter (ParameterIds::typeP2), typeP2button, typeSwitchChanged);

    // Installed only now, so that binding never moves the output knob.
    driveKnob->onValueChange = [this] { linkDriveToOutput(); };
}

void TarnwickAudioProcessorEditor::linkDriveToOutput()
{
    // A restore brings output's own value, which the link must not overwrite.
    if (linkState || restoreWatch.isRestoring())
        return;

    outputKnob->setValue (linkedSum - driveKnob->getValue(), juce::sendNotificationAsync);
}

void TarnwickAudioProcessorEditor::writeOtherTypesOff()
{
    // A restore that came in meanwhile has the last word.
    if (restoreWatch.isRestoring())
        return;

    for (auto* attachment : { typeTAttachment.get(), typeP1Attachment.get(), typeP2Attachment.get() })
        if (attachment != nullptr)
            attachment->writeOffIfSwitchIsOff();
}

//==============================================================================
TarnwickAudioProcessorEditor::TypeSwitchAttachment::TypeSwitchAttachment (juce::RangedAudioParameter& parameter,
                                                                          juce::Button& switchToBind,
                                                                          std::function<void()> onSwitchChanged)
    : button (switchToBind),
      attachment (parameter, [this] (float newValue) { followParameter (newValue); }, nullptr),
      switchChanged (std::move (onSwitchChanged))
{
    // Binding itself is the framework's: a switch that goes on turns off the
    // others, whose attachments (already listening) write them off.
    attachment.sendInitialUpdate();
    bound = true;
    button.addListener (this);
}

TarnwickAudioProcessorEditor::TypeSwitchAttachment::~TypeSwitchAttachment()
{
    button.removeListener (this);
}

void TarnwickAudioProcessorEditor::TypeSwitchAttachment::writeOffIfSwitchIsOff()
{
    if (! button.getToggleState())
        attachment.setValueAsCompleteGesture (0.0f);
}

void TarnwickAudioProcessorEditor::TypeSwitchAttachment::followParameter (float newValue)
{
    const juce::ScopedValueSetter<bool> ignoreClicks (ignoreCallbacks, true);
    const auto on = newValue >= 0.5f;

    if (! bound)
    {
        button.setToggleState (on, juce::sendNotificationSync);
        return;
    }

    if (on == button.getToggleState())
        return;

    // The host may be inside its call that set the parameter, where its VST3
    // client drops any other parameter change; the window writes the others
    // off on a later pass instead.
    button.setToggleState (on, juce::dontSendNotification);
    switchChanged();
}

void TarnwickAudioProcessorEditor::TypeSwitchAttachment::buttonClicked (juce::Button*)
{
    if (ignoreCallbacks)
        return;

    attachment.setValueAsCompleteGesture (button.getToggleState() ? 1.0f : 0.0f);
    switchChanged();
}

//==============================================================================
TarnwickAudioProcessorEditor::RestoreWatch::RestoreWatch (const TarnwickAudioProcessor::RestoreCounts& countsToWatch)
    : counts (countsToWatch),
      settledCount (std::make_shared<int> (countsToWatch.finished.load())),    // one running now is not settled
      settlingCount (*settledCount)
{
    // Also notices a restore that changed nothing the window's handlers act on,
    // so that it does not hold them back later.
    startTimerHz (30);
}

TarnwickAudioProcessorEditor::RestoreWatch::~RestoreWatch()
{
    stopTimer();
}

bool TarnwickAudioProcessorEditor::RestoreWatch::isRestoring()
{
    if (counts.started.load() == *settledCount)
        return false;

    settleOnceDelivered();
    return true;
}

void TarnwickAudioProcessorEditor::RestoreWatch::timerCallback()
{
    if (counts.started.load() != *settledCount)
        settleOnceDelivered();
}

void TarnwickAudioProcessorEditor::RestoreWatch::settleOnceDelivered()
{
    // Finished first: equal counts then mean that every restore started so far has ended.
    const auto finished = counts.finished.load();
    const auto started = counts.started.load();

    // Still running (on another thread): looked at again on the next tick.
    if (finished != started || started == settlingCount)
        return;

    // The restores posted all their changes to the message loop before they
    // finished; this pass, posted now, comes after every one of them.
    settlingCount = started;
    juce::MessageManager::callAsync ([weakSettled = std::weak_ptr<int> (settledCount), started]
    {
        if (const auto settled = weakSettled.lock())
            *settled = started;
    });
}

//==============================================================================
juce::PropertiesFile::Options TarnwickAudioProcessorEditor::getSettingsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "Quenvara2";
    options.filenameSuffix = "settings";
    options.folderName = {};
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = true;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.processLock = nullptr;

   #if JUCE_LINUX || JUCE_BSD
    // For the test programs only: a folder of theirs stands in for /var, the
    // machine-wide root of the common file, so that no test run reads or writes
    // the machine's file. The framework puts the common file under /var and the
    // per-user one under the home folder, both in folderName; one step up from
    // /var is /, so "../" followed by the folder's path names that folder. The
    // per-user file then lies at the same path under the parent of the home
    // folder, which the tests also own.
    const auto testRoot = juce::SystemStats::getEnvironmentVariable ("QUENVARA2_TEST_SETTINGS_ROOT", {});

    if (juce::File::isAbsolutePath (testRoot) && testRoot.startsWithChar ('/'))
        options.folderName = "../" + testRoot.substring (1) + "/." + options.applicationName;
   #endif

    return options;
}

double TarnwickAudioProcessorEditor::sanitiseStoredRatio (double storedRatio) noexcept
{
    if (! std::isfinite (storedRatio))
        return defaultSizeRatio;

    // The smallest ratio a window of the minimum width stores (in single precision,
    // as resized() computes it) and the largest, 1.0.
    const auto smallest = (double) ((float) minimumWidth / (float) designWidth);
    return juce::jlimit (smallest, 1.0, storedRatio);
}

void TarnwickAudioProcessorEditor::setUpSizing()
{
    if (auto* sizeConstrainer = getConstrainer())
    {
        sizeConstrainer->setFixedAspectRatio ((double) designWidth / (double) designHeight);
        sizeConstrainer->setSizeLimits (minimumWidth, minimumHeight, designWidth, designHeight);
    }

    auto ratio = defaultSizeRatio;

    if (auto* settings = appProperties.getCommonSettings (true))
        ratio = sanitiseStoredRatio (settings->getDoubleValue (sizeRatioKey, defaultSizeRatio));

    setResizable (true, true);

    // Rounded, not truncated: the ratio is stored in single precision, and the
    // host's aspect check trims the width of a window whose height falls short,
    // so truncating would lose a pixel or two at every opening.
    const auto width = juce::roundToInt (designWidth * ratio);
    setSize (width, juce::roundToInt (width * (double) designHeight / (double) designWidth));
}

//==============================================================================
void TarnwickAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.setColour (juce::Colours::black);
    g.drawImage (backgroundImage, 0, 0, getWidth(), getHeight(), 0, 0, designWidth, designHeight, false);
}

void TarnwickAudioProcessorEditor::resized()
{
    const auto ratio = (float) getWidth() / (float) designWidth;

    if (auto* settings = appProperties.getCommonSettings (true))
        settings->setValue (sizeRatioKey, (double) ratio);

    const auto transform = juce::AffineTransform::scale (ratio);

    for (const auto& placement : placements)
    {
        placement.component->setBounds (placement.designBounds);
        placement.component->setTransform (transform);
    }
}
