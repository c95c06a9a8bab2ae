#include "TarnwickAudioProcessor.h"

#include "FiniteParameters.h"
#include "ParameterIds.h"
#include "StateReader.h"

#include <cmath>
#include "TarnwickAudioProcessorEditor.h"

//==============================================================================
TarnwickAudioProcessor::TarnwickAudioProcessor (ModelBank bank)
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    if (bank == ModelBank::embedded)
        loadModelBank();

    valueTreeState = std::make_unique<juce::AudioProcessorValueTreeState> (*this, nullptr,
                                                                            juce::Identifier ("Quenvara2"),
                                                                            createParameterLayout());

    // Needs the container, and writes the default preset through
    // getStateInformation while the constructor is still running.
    presetManager = std::make_unique<ProcessorPresetManager> (*this, *valueTreeState, stateLock, getPresetFolder(), ".rcp");
    findParameters();
}

TarnwickAudioProcessor::~TarnwickAudioProcessor() = default;

//==============================================================================
juce::AudioProcessorValueTreeState::ParameterLayout TarnwickAudioProcessor::createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    const auto addKnob = [&layout] (const char* id, const char* name, float start, float end, float step, float defaultValue)
    {
        layout.add (std::make_unique<FiniteParameterFloat> (juce::ParameterID { id },
                                                            name,
                                                            juce::NormalisableRange<float> (start, end, step, 1.0f, false),
                                                            defaultValue,
                                                            id));
    };

    const auto addSwitch = [&layout] (const char* id, const char* name, bool defaultValue)
    {
        layout.add (std::make_unique<FiniteParameterBool> (juce::ParameterID { id },
                                                           name,
                                                           defaultValue,
                                                           id));
    };

    addKnob (ParameterIds::drive,      "Drive",       0.0f,    0.7889f,  0.0001f, 0.2344f);
    addKnob (ParameterIds::output,     "Output Knob", 0.0f,    0.7889f,  0.0001f, 0.5545f);
    addKnob (ParameterIds::inputTrim,  "Input Adj",   -12.0f,  12.0f,    0.1f,    0.0f);
    addKnob (ParameterIds::outputTrim, "Output Adj",  -12.0f,  12.0f,    0.1f,    0.0f);
    addKnob (ParameterIds::dryMix,     "Dry Mix",     0.0f,    100.0f,   0.001f,  100.0f);
    addKnob (ParameterIds::lowPass,    "Low Pass",    2000.0f, 20000.0f, 0.1f,    20000.0f);
    addKnob (ParameterIds::highPass,   "High Pass",   20.0f,   2000.0f,  0.1f,    20.0f);

    addSwitch (ParameterIds::overDrive, "OverDrive",    true);
    addSwitch (ParameterIds::typeT,     "TypeT",        true);
    addSwitch (ParameterIds::typeP1,    "TypeP1",       false);
    addSwitch (ParameterIds::typeP2,    "TypeP2",       false);
    addSwitch (ParameterIds::link,      "Link",         true);
    addSwitch (ParameterIds::ultra,     "Ultra Mode",   false);
    addSwitch (ParameterIds::power,     "Power Switch", false);

    return layout;
}

juce::File TarnwickAudioProcessor::getPresetFolder()
{
    // The documents folder's permission bits are left alone on this platform:
    // making it writable is a Windows attribute fix that does not apply here.
    return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory)
               .getChildFile ("Harlowen/Presets/Quenvara2/");
}

//==============================================================================
const juce::String TarnwickAudioProcessor::getName() const   { return "Quenvara2"; }
double TarnwickAudioProcessor::getTailLengthSeconds() const  { return 0.0; }
bool TarnwickAudioProcessor::acceptsMidi() const             { return false; }
bool TarnwickAudioProcessor::producesMidi() const            { return false; }
bool TarnwickAudioProcessor::isMidiEffect() const            { return false; }

int TarnwickAudioProcessor::getNumPrograms()                              { return 1; }
int TarnwickAudioProcessor::getCurrentProgram()                           { return 0; }
void TarnwickAudioProcessor::setCurrentProgram (int)                      {}
const juce::String TarnwickAudioProcessor::getProgramName (int)           { return {}; }
void TarnwickAudioProcessor::changeProgramName (int, const juce::String&) {}

bool TarnwickAudioProcessor::hasEditor() const                     { return true; }
juce::AudioProcessorEditor* TarnwickAudioProcessor::createEditor() { return new TarnwickAudioProcessorEditor (*this); }

bool TarnwickAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto output = layouts.getMainOutputChannelSet();

    if (output != juce::AudioChannelSet::mono() && output != juce::AudioChannelSet::stereo())
        return false;

    return layouts.getMainInputChannelSet() == output;
}

//==============================================================================
// The engine: model bank, preparation and the signal chain live in
// TarnwickAudioProcessorEngine.cpp.

//==============================================================================
void TarnwickAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    // The host may ask from its own thread while the message thread changes the
    // tree, so the bytes come from a copy taken under the container's guard
    // (against its parameter writes) and the state lock (against the preset
    // properties).
    const auto snapshot = [this]
    {
        const juce::ScopedLock lock (stateLock);
        return valueTreeState->copyState();
    }();

    juce::MemoryOutputStream stream (destData, false);
    snapshot.writeToStream (stream);
}

void TarnwickAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    ++restoreCounts.started;
    const juce::ScopeGuard countFinished { [this] { ++restoreCounts.finished; } };

    if (sizeInBytes <= 0 || ! quenvara2::isCompleteValueTree (data, (size_t) sizeInBytes))
        return;

    auto tree = juce::ValueTree::readFromData (data, (size_t) sizeInBytes);

    if (! tree.isValid())
        return;

    keepValuesOfParametersMissingFrom (tree);

    // Replacing the tree on a host thread must not meet the message thread
    // reading or writing it.
    const juce::ScopedLock lock (stateLock);
    valueTreeState->replaceState (tree);
}

void TarnwickAudioProcessor::keepValuesOfParametersMissingFrom (juce::ValueTree& tree) const
{
    // The container would bind a parameter that has no child in the new tree to
    // a fresh child and reset it to its default; a restore that does not mention
    // a parameter should leave it where it is, so it gets its current value here.
    // A value that is not a finite number counts as missing.
    static const juce::Identifier paramType ("PARAM"), idProperty ("id"), valueProperty ("value");

    const auto currentValueOf = [this] (const juce::String& id)
    {
        auto* parameter = valueTreeState->getParameter (id);
        return (double) parameter->convertFrom0to1 (parameter->getValue());
    };

    for (auto child : tree)
    {
        if (! child.hasType (paramType) || ! child.hasProperty (valueProperty))
            continue;

        const auto id = child[idProperty].toString();

        if (valueTreeState->getParameter (id) != nullptr && ! std::isfinite ((double) child[valueProperty]))
            child.setProperty (valueProperty, currentValueOf (id), nullptr);
    }

    juce::StringArray ids;

    for (auto* parameter : getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
            ids.add (ranged->getParameterID());

    ids.sort (false);

    for (const auto& id : ids)
    {
        if (tree.getChildWithProperty (idProperty, id).hasType (paramType))
            continue;

        juce::ValueTree child (paramType);
        child.setProperty (idProperty, id, nullptr);
        child.setProperty (valueProperty, currentValueOf (id), nullptr);
        tree.appendChild (child, nullptr);
    }
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new TarnwickAudioProcessor();
}
