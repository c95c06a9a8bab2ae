// The audio engine of the processor: the model bank, preparation and the
// signal chain with its model-switch fade.

#include "TarnwickAudioProcessor.h"

#include "ParameterIds.h"

#include <BinaryData.h>

#include <cmath>

namespace
{
    /** The model files, by bank index. */
    constexpr const char* modelResourceNames[quenvara2::numBankSlots] = {
        "_01_TriodeModel_json",
        "_02_P1Model_json",
        "_03_P2Model_json",
        "_04_Triode_ovdModel_json",
        "_05_P1_ovdModel_json",
        "_06_P2_ovdModel_json",
        "_07_Triode_json",
        "_08_P1_json",
        "_09_P2_json",
        "_10_T1_ovd_json",
        "_11_P1_ovd_json",
        "_12_P2_ovd_json",
    };

    int inputSizeOf (const LstmModel& model) noexcept
    {
        return model.inputSize;
    }

    /** Loads one slot. A file the slot rejects leaves it as it was (passing
        audio through), so one bad file costs one setting, not the plug-in. */
    void loadSlot (LstmModel& slot, const juce::MemoryBlock& text)
    {
        try
        {
            slot.loadFromJson (text);
        }
        catch (const std::exception&)
        {
            // std::invalid_argument for a rejected file; std::bad_alloc when memory ran out.
        }
    }
}

//==============================================================================
void TarnwickAudioProcessor::loadModelBank()
{
    for (int index = 0; index < quenvara2::numBankSlots; ++index)
    {
        int size = 0;
        const auto* data = BinaryData::getNamedResource (modelResourceNames[index], size);

        // A slot without its file stays empty and passes audio through.
        if (data == nullptr || size <= 0)
            continue;

        const juce::MemoryBlock text (data, (size_t) size);
        loadSlot (leftModels[(size_t) index], text);
        loadSlot (rightModels[(size_t) index], text);
    }
}

void TarnwickAudioProcessor::findParameters()
{
    const auto find = [this] (const char* id)
    {
        auto* value = valueTreeState->getRawParameterValue (id);
        jassert (value != nullptr);
        return value;
    };

    parameters.drive      = find (ParameterIds::drive);
    parameters.output     = find (ParameterIds::output);
    parameters.inputTrim  = find (ParameterIds::inputTrim);
    parameters.outputTrim = find (ParameterIds::outputTrim);
    parameters.dryMix     = find (ParameterIds::dryMix);
    parameters.lowPass    = find (ParameterIds::lowPass);
    parameters.highPass   = find (ParameterIds::highPass);
    parameters.overDrive  = find (ParameterIds::overDrive);
    parameters.typeT      = find (ParameterIds::typeT);
    parameters.typeP1     = find (ParameterIds::typeP1);
    parameters.typeP2     = find (ParameterIds::typeP2);
    parameters.ultra      = find (ParameterIds::ultra);
    parameters.power      = find (ParameterIds::power);
}

quenvara2::SwitchFlags TarnwickAudioProcessor::readSwitchFlags() const noexcept
{
    using quenvara2::isSwitchOn;

    quenvara2::SwitchFlags flags;
    flags.typeT     = isSwitchOn (parameters.typeT->load());
    flags.typeP1    = isSwitchOn (parameters.typeP1->load());
    flags.typeP2    = isSwitchOn (parameters.typeP2->load());
    flags.overDrive = isSwitchOn (parameters.overDrive->load());
    flags.ultra     = isSwitchOn (parameters.ultra->load());
    flags.power     = isSwitchOn (parameters.power->load());
    return flags;
}

TarnwickAudioProcessor::BlockSettings TarnwickAudioProcessor::readBlockSettings() const noexcept
{
    BlockSettings settings;
    settings.flags        = readSwitchFlags();
    settings.drive        = parameters.drive->load();
    settings.output       = parameters.output->load();
    settings.inputTrimDb  = parameters.inputTrim->load();
    settings.outputTrimDb = parameters.outputTrim->load();
    settings.dryMix       = parameters.dryMix->load();
    settings.lowPassHz    = parameters.lowPass->load();
    settings.highPassHz   = parameters.highPass->load();
    return settings;
}

//==============================================================================
void TarnwickAudioProcessor::selectModelPair (int index, bool immediate) noexcept
{
    if (! juce::isPositiveAndBelow (index, quenvara2::numBankSlots))
        return;

    pendingModelLeft  = &leftModels[(size_t) index];
    pendingModelRight = &rightModels[(size_t) index];
    modelSelected = true;

    if (immediate)
    {
        activeModelLeft  = pendingModelLeft;
        activeModelRight = pendingModelRight;
        modelsConditioned = inputSizeOf (*activeModelLeft) > 1;
        fadeCounter.store (0);
    }
    else
    {
        fadeCounter.store (quenvara2::Fade::startOfSwitch);
    }
}

int TarnwickAudioProcessor::getActiveBankIndex() const noexcept
{
    return activeModelLeft != nullptr ? (int) (activeModelLeft - leftModels.data()) : -1;
}

int TarnwickAudioProcessor::getPendingBankIndex() const noexcept
{
    return pendingModelLeft != nullptr ? (int) (pendingModelLeft - leftModels.data()) : -1;
}

void TarnwickAudioProcessor::requestFadeIn() noexcept
{
    // Only a counter below the swap step is lowered: from 8 up a model switch
    // is still on its way out and ends with a fade-in of its own.
    auto counter = fadeCounter.load();

    while (counter < quenvara2::Fade::swapStep
           && ! fadeCounter.compare_exchange_weak (counter, quenvara2::Fade::shortFadeIn))
    {
    }
}

//==============================================================================
void TarnwickAudioProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    const auto numChannels = getTotalNumOutputChannels();
    const juce::dsp::ProcessSpec spec { sampleRate, (juce::uint32) juce::jmax (0, samplesPerBlock), (juce::uint32) numChannels };

    *dcBlocker.state = *juce::dsp::IIR::Coefficients<float>::makeHighPass (sampleRate, 20.0f);
    dcBlocker.prepare (spec);

    if (const auto index = quenvara2::selectBankIndex (readSwitchFlags()))
        selectModelPair (*index, true);

    for (auto* model : { activeModelLeft, activeModelRight })
        if (model != nullptr)
            model->reset();

    oversamplingOrder = quenvara2::oversamplingOrderFor (sampleRate, oversamplingOrder);

    const auto makeOversampler = [&]
    {
        auto made = std::make_unique<juce::dsp::Oversampling<float>> ((size_t) numChannels,
                                                                       (size_t) oversamplingOrder,
                                                                       juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR,
                                                                       true,
                                                                       false);
        made->initProcessing ((size_t) juce::jmax (0, samplesPerBlock));
        return made;
    };

    oversampler = makeOversampler();
    dryOversampler = makeOversampler();

    for (auto* filter : { &highPassLeft, &highPassRight, &lowPassLeft, &lowPassRight })
        filter->reset();

    if (valveFollower == nullptr)
        valveFollower = std::make_unique<LevelFollower> ((float) sampleRate);
    else
        valveFollower->setSampleRate ((float) sampleRate);

    for (auto* gain : { &inputTrimGain, &driveGain, &outputTrimGain, &dryGain, &outputGain, &compensationGain })
    {
        gain->prepare (spec);
        gain->setRampDurationSeconds (0.5);
    }

    coefficientHighPassHz = 20.0f;
    coefficientLowPassHz = 20000.0f;
    coefficientSampleRate = (double) (float) sampleRate;
    setFirstOrderHighPass (highPassLeft,  coefficientSampleRate, coefficientHighPassHz);
    setFirstOrderHighPass (highPassRight, coefficientSampleRate, coefficientHighPassHz);
    setFirstOrderLowPass (lowPassLeft,    coefficientSampleRate, coefficientLowPassHz);
    setFirstOrderLowPass (lowPassRight,   coefficientSampleRate, coefficientLowPassHz);

    dryBuffer.setSize (numChannels, juce::jmax (0, samplesPerBlock), false, false, false);

    setLatencySamples ((int) oversampler->getLatencyInSamples());

    preparedSampleRate = sampleRate;
    preparedBlockSize = juce::jmax (1, samplesPerBlock);
    isPrepared = true;
}

void TarnwickAudioProcessor::releaseResources()
{
    isPrepared = false;
}

//==============================================================================
void TarnwickAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    if (! isPrepared)
        return;

    const juce::ScopedNoDenormals noDenormals;

    for (auto channel = getTotalNumInputChannels(); channel < getTotalNumOutputChannels(); ++channel)
        buffer.clear (channel, 0, buffer.getNumSamples());

    const auto numSamples = buffer.getNumSamples();

    if (numSamples <= preparedBlockSize)
    {
        processPiece (buffer);
        return;
    }

    // A host that sends more than it announced gets the block processed as if
    // it had sent pieces of the prepared size: nothing in the chain is sized
    // for more.
    for (int start = 0; start < numSamples; start += preparedBlockSize)
    {
        juce::AudioBuffer<float> piece (buffer.getArrayOfWritePointers(),
                                        buffer.getNumChannels(),
                                        start,
                                        juce::jmin (preparedBlockSize, numSamples - start));
        processPiece (piece);
    }
}

// The chain, in order: dry copy; input trim and drive; high-pass; the model
// pair (oversampled in Ultra); DC blocker; the model-switch fade; low-pass;
// valve level; wet, output and compensation gains; dry copy added; output trim.
void TarnwickAudioProcessor::processPiece (juce::AudioBuffer<float>& buffer)
{
    const auto settings = readBlockSettings();

    if (settings.flags.power)
    {
        letValveLevelFall (buffer.getNumSamples());
        return;
    }

    dryBuffer.makeCopyOf (buffer, true);
    juce::dsp::AudioBlock<float> mainBlock (buffer);
    juce::dsp::AudioBlock<float> dryBlock (dryBuffer);

    updateFilterCoefficients (settings);
    detectSwitchChange (settings.flags);
    setGainTargets (settings);

    inputTrimGain.process (juce::dsp::ProcessContextReplacing<float> (mainBlock));
    driveGain.process (juce::dsp::ProcessContextReplacing<float> (mainBlock));
    applyFirstOrderFilters (buffer, highPassLeft, highPassRight);

    runModelStep (mainBlock, dryBlock, settings);
    dcBlocker.process (juce::dsp::ProcessContextReplacing<float> (mainBlock));
    stepModelFade (mainBlock);

    applyFirstOrderFilters (buffer, lowPassLeft, lowPassRight);
    followValveLevel (buffer, quenvara2::meterScale (settings.flags.overDrive));

    applyWetOutputAndCompensation (mainBlock);
    mixInDrySignal (mainBlock, dryBlock);
    outputTrimGain.process (juce::dsp::ProcessContextReplacing<float> (mainBlock));

    silenceIfNotFinite (mainBlock);
}

//==============================================================================
void TarnwickAudioProcessor::letValveLevelFall (int numSamples) noexcept
{
    for (int i = 0; i < numSamples; ++i)
    {
        valveFollower->process (0.0f);
        valveLevel.store (valveFollower->process (0.0f));
    }
}

void TarnwickAudioProcessor::updateFilterCoefficients (const BlockSettings& settings) noexcept
{
    // The coefficient objects stay; their values are rewritten only when a
    // knob or the rate moved, so the audio thread never makes or frees one.
    const auto rate = preparedSampleRate;

    if (settings.highPassHz != coefficientHighPassHz || rate != coefficientSampleRate)
    {
        coefficientHighPassHz = settings.highPassHz;
        setFirstOrderHighPass (highPassLeft,  rate, coefficientHighPassHz);
        setFirstOrderHighPass (highPassRight, rate, coefficientHighPassHz);
    }

    if (settings.lowPassHz != coefficientLowPassHz || rate != coefficientSampleRate)
    {
        coefficientLowPassHz = settings.lowPassHz;
        setFirstOrderLowPass (lowPassLeft,  rate, coefficientLowPassHz);
        setFirstOrderLowPass (lowPassRight, rate, coefficientLowPassHz);
    }

    coefficientSampleRate = rate;
}

void TarnwickAudioProcessor::setFirstOrderHighPass (juce::dsp::IIR::Filter<float>& filter, double sampleRate, float frequency) noexcept
{
    *filter.coefficients = juce::dsp::IIR::ArrayCoefficients<float>::makeFirstOrderHighPass (sampleRate, quenvara2::firstOrderCornerFor (frequency, sampleRate));
}

void TarnwickAudioProcessor::setFirstOrderLowPass (juce::dsp::IIR::Filter<float>& filter, double sampleRate, float frequency) noexcept
{
    *filter.coefficients = juce::dsp::IIR::ArrayCoefficients<float>::makeFirstOrderLowPass (sampleRate, quenvara2::firstOrderCornerFor (frequency, sampleRate));
}

void TarnwickAudioProcessor::detectSwitchChange (const quenvara2::SwitchFlags& flags) noexcept
{
    bool changed = false;

    const auto remember = [&changed] (bool& last, bool now)
    {
        if (last != now)
        {
            last = now;
            changed = true;
        }
    };

    remember (lastTypeT,     flags.typeT);
    remember (lastTypeP1,    flags.typeP1);
    remember (lastTypeP2,    flags.typeP2);
    remember (lastOverDrive, flags.overDrive);
    remember (lastUltra,     flags.ultra);

    if (! changed)
        return;

    // Any change fades through to the selected pair, also when it is the one running.
    if (const auto index = quenvara2::selectBankIndex (flags))
        selectModelPair (*index, false);
}

void TarnwickAudioProcessor::setGainTargets (const BlockSettings& settings) noexcept
{
    const auto wet = settings.dryMix / 100.0f;

    driveGain.setGainLinear (settings.drive);
    inputTrimGain.setGainDecibels (settings.inputTrimDb);
    dryGain.setGainLinear (1.0f - wet);
    outputGain.setGainLinear ((float) ((double) settings.output + 0.2111));
    compensationGain.setGainDecibels (quenvara2::compensationDecibels (settings.flags));
    wetGain.setGainLinear (wet);
    outputTrimGain.setGainDecibels (settings.outputTrimDb);
}

void TarnwickAudioProcessor::applyFirstOrderFilters (juce::AudioBuffer<float>& buffer,
                                                     juce::dsp::IIR::Filter<float>& left,
                                                     juce::dsp::IIR::Filter<float>& right) noexcept
{
    if (buffer.getNumChannels() == 0)
        return;

    const bool stereo = getTotalNumOutputChannels() >= 2 && buffer.getNumChannels() >= 2;
    auto* leftSamples = buffer.getWritePointer (0);
    auto* rightSamples = stereo ? buffer.getWritePointer (1) : nullptr;

    for (int i = 0; i < buffer.getNumSamples(); ++i)
    {
        leftSamples[i] = left.processSample (leftSamples[i]);

        if (rightSamples != nullptr)
            rightSamples[i] = right.processSample (rightSamples[i]);
    }
}

//==============================================================================
void TarnwickAudioProcessor::runModelStep (juce::dsp::AudioBlock<float> mainBlock,
                                           juce::dsp::AudioBlock<float> dryBlock,
                                           const BlockSettings& settings) noexcept
{
    if (! settings.flags.ultra)
    {
        runActiveModels (mainBlock, settings.drive);
        return;
    }

    // Ultra: the models run oversampled, and the dry copy takes the same trip
    // through an oversampler of its own so both come back equally delayed.
    auto oversampled = oversampler->processSamplesUp (mainBlock);
    dryOversampler->processSamplesUp (dryBlock);

    runActiveModels (oversampled, settings.drive);

    oversampler->processSamplesDown (mainBlock);
    dryOversampler->processSamplesDown (dryBlock);
}

void TarnwickAudioProcessor::runActiveModels (juce::dsp::AudioBlock<float> block, float drive) noexcept
{
    if (! modelSelected || activeModelLeft == nullptr || activeModelRight == nullptr)
        return;

    const auto numSamples = (int) block.getNumSamples();
    const auto numChannels = juce::jmin ((size_t) 2, block.getNumChannels());

    for (size_t channel = 0; channel < numChannels; ++channel)
    {
        auto& model = channel == 0 ? *activeModelLeft : *activeModelRight;
        auto* samples = block.getChannelPointer (channel);

        if (modelsConditioned)
            model.processWithParam (samples, drive, samples, numSamples);
        else
            model.process (samples, samples, numSamples);
    }
}

//==============================================================================
void TarnwickAudioProcessor::stepModelFade (juce::dsp::AudioBlock<float> block) noexcept
{
    auto counter = fadeCounter.load();

    if (counter <= 0)
        return;

    using Kind = quenvara2::FadeAction::Kind;
    const auto action = quenvara2::fadeActionFor (counter);
    const auto numSamples = (int) block.getNumSamples();

    switch (action.kind)
    {
        case Kind::ramp:
            for (size_t channel = 0; channel < block.getNumChannels(); ++channel)
                quenvara2::applyGainRamp (block.getChannelPointer (channel), numSamples, action.startGain, action.endGain);
            break;

        case Kind::swapThenSilence:
            swapInPendingModels();
            block.clear();
            break;

        case Kind::silence:
            block.clear();
            break;

        case Kind::none:
            break;
    }

    // One step down, unless the editor has just restarted the fade-in.
    fadeCounter.compare_exchange_strong (counter, counter - 1);
}

void TarnwickAudioProcessor::swapInPendingModels() noexcept
{
    if (pendingModelLeft == nullptr || pendingModelRight == nullptr)
        return;

    activeModelLeft = pendingModelLeft;
    activeModelRight = pendingModelRight;
    dcBlocker.reset();
    modelsConditioned = inputSizeOf (*activeModelLeft) > 1;
}

//==============================================================================
void TarnwickAudioProcessor::followValveLevel (const juce::AudioBuffer<float>& buffer, float scale) noexcept
{
    if (buffer.getNumChannels() == 0)
        return;

    const auto* left = buffer.getReadPointer (0);

    for (int i = 0; i < buffer.getNumSamples(); ++i)
    {
        valveFollower->process (left[i] * scale);
        valveLevel.store (valveFollower->process (left[i]));
    }
}

void TarnwickAudioProcessor::applyWetOutputAndCompensation (juce::dsp::AudioBlock<float> block) noexcept
{
    const juce::dsp::ProcessContextReplacing<float> context (block);
    wetGain.process (context);
    outputGain.process (context);
    compensationGain.process (context);
}

void TarnwickAudioProcessor::mixInDrySignal (juce::dsp::AudioBlock<float> mainBlock, juce::dsp::AudioBlock<float> dryBlock) noexcept
{
    dryGain.process (juce::dsp::ProcessContextReplacing<float> (dryBlock));

    const auto numSamples = juce::jmin (mainBlock.getNumSamples(), dryBlock.getNumSamples());
    const auto numChannels = juce::jmin (mainBlock.getNumChannels(), dryBlock.getNumChannels());
    mainBlock.getSubsetChannelBlock (0, numChannels)
             .getSubBlock (0, numSamples)
             .add (dryBlock.getSubsetChannelBlock (0, numChannels).getSubBlock (0, numSamples));
}

//==============================================================================
void TarnwickAudioProcessor::silenceIfNotFinite (juce::dsp::AudioBlock<float> block) noexcept
{
    bool finite = true;

    for (size_t channel = 0; channel < block.getNumChannels(); ++channel)
        finite = finite && quenvara2::isFinite (block.getChannelPointer (channel), (int) block.getNumSamples());

    if (finite)
        return;

    // A NaN or infinity from the host (or grown inside a model) would otherwise
    // stay in every recursive state and silence the plug-in for good.
    block.clear();
    resetStatefulChain();
}

void TarnwickAudioProcessor::resetStatefulChain() noexcept
{
    for (auto* filter : { &highPassLeft, &highPassRight, &lowPassLeft, &lowPassRight })
        filter->reset();

    dcBlocker.reset();
    oversampler->reset();
    dryOversampler->reset();

    for (auto* model : { activeModelLeft, activeModelRight })
        if (model != nullptr)
            model->reset();

    for (auto* gain : { &inputTrimGain, &driveGain, &outputTrimGain, &dryGain, &wetGain, &outputGain, &compensationGain })
        gain->reset();

    valveFollower->setSampleRate ((float) preparedSampleRate);
    valveLevel.store (0.0f);
}
