// The audio engine of the processor: the model bank, preparation and the
// signal chain with its model-switch fade.

#include "TarnwickAudioProcessor.h"

#include "ModelInputLimit.h"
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

    /** Loads one slot (like its twin of the other channel, when given). A file
        the slot rejects leaves it as it was (passing audio through), so one bad
        file costs one setting, not the plug-in. */
    void loadSlot (LstmModel& slot, const juce::MemoryBlock& text, const LstmModel* twin = nullptr)
    {
        try
        {
            if (twin != nullptr)
                slot.loadFromJsonLike (text, *twin);
            else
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
        loadSlot (rightModels[(size_t) index], text, &leftModels[(size_t) index]);
    }

    // Every slot starts where silence leaves it, so a pair that is swapped in
    // for the first time has nothing to settle from.
    for (auto* bank : { &leftModels, &rightModels })
        for (auto& slot : *bank)
            slot.restoreRestState();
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
    const auto maxBlockSize = juce::jmax (0, samplesPerBlock);

    dryBuffer.setSize (numChannels, maxBlockSize, false, false, false);
    rawBuffer.setSize (numChannels, maxBlockSize, false, false, false);

    // A host that prepares again while audio runs (a new block size) must not
    // hear it: at the same rate and layout the chain simply carries on.
    const bool carryOn = isPrepared && processedSincePreparation
                         && sampleRate == preparedSampleRate
                         && numChannels == preparedChannels
                         && maxBlockSize <= oversamplerCapacity;

    if (! carryOn)
        restartChain (sampleRate, maxBlockSize);

    preparedBlockSize = juce::jmax (1, maxBlockSize);
    processedSincePreparation = false;
    isPrepared = true;
}

void TarnwickAudioProcessor::restartChain (double sampleRate, int maxBlockSize)
{
    const auto numChannels = getTotalNumOutputChannels();
    const juce::dsp::ProcessSpec spec { sampleRate, (juce::uint32) maxBlockSize, (juce::uint32) numChannels };

    *dcBlocker.state = *juce::dsp::IIR::Coefficients<float>::makeHighPass (sampleRate, 20.0f);
    dcBlocker.prepare (spec);

    const auto flags = readSwitchFlags();

    if (const auto index = quenvara2::selectBankIndex (flags))
        selectModelPair (*index, true);

    for (auto* model : { activeModelLeft, activeModelRight })
        if (model != nullptr)
            model->restoreRestState();

    ultraPath = activeModelLeft != nullptr ? getActiveBankIndex() >= quenvara2::firstUltraSlot : flags.ultra;
    dryUltraPath = ultraPath;
    dryOversamplerRunning = ultraPath;
    fadeGain = 1.0f;
    fadeStepCounter = fadeStepProgress = 0;

    oversamplingOrder = quenvara2::oversamplingOrderFor (sampleRate);
    oversamplerCapacity = juce::jmax (maxBlockSize, 2048);

    // Whole-sample latency: the oversampler adds the fraction of a sample that
    // makes its delay a whole number, which the other paths then match.
    const auto makeOversampler = [&]
    {
        auto made = std::make_unique<juce::dsp::Oversampling<float>> ((size_t) juce::jmax (1, numChannels),
                                                                       (size_t) oversamplingOrder,
                                                                       juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR,
                                                                       true,
                                                                       true);
        made->initProcessing ((size_t) oversamplerCapacity);
        return made;
    };

    oversampler = makeOversampler();
    dryOversampler = makeOversampler();

    latencySamples = (int) std::lround (oversampler->getLatencyInSamples());
    mainDelay.prepare (numChannels, latencySamples);
    rawDelay.prepare (numChannels, latencySamples);

    for (auto* filter : { &highPassLeft, &highPassRight, &lowPassLeft, &lowPassRight })
        filter->reset();

    if (valveFollower == nullptr)
        valveFollower = std::make_unique<LevelFollower> ((float) sampleRate);
    else
        valveFollower->setSampleRate ((float) sampleRate);

    for (auto* gain : { &inputTrimGain, &driveGain, &outputTrimGain, &dryGain, &wetGain, &outputGain, &compensationGain })
    {
        gain->prepare (spec);
        gain->setRampDurationSeconds (0.5);
    }

    preparedSampleRate = sampleRate;
    preparedChannels = numChannels;

    const auto settings = readBlockSettings();

    for (auto* corner : { &highPassCorner, &lowPassCorner })
        corner->reset (sampleRate, quenvara2::cornerGlideSeconds);

    highPassCorner.setCurrentAndTargetValue (juce::jlimit (1.0f, 100000.0f, settings.highPassHz));
    lowPassCorner.setCurrentAndTargetValue (juce::jlimit (1.0f, 100000.0f, settings.lowPassHz));

    processedMix.reset (sampleRate, quenvara2::crossfadeSeconds);
    processedMix.setCurrentAndTargetValue (flags.power ? 0.0f : 1.0f);
    chainStale = false;

    // After audio has run, the restarted chain comes back from silence.
    restartFade.reset (sampleRate, quenvara2::crossfadeSeconds);
    restartFade.setCurrentAndTargetValue (processedEver ? 0.0f : 1.0f);
    restartFade.setTargetValue (1.0f);

    setLatencySamples (latencySamples);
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

void TarnwickAudioProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    for (auto channel = getTotalNumInputChannels(); channel < getTotalNumOutputChannels(); ++channel)
        buffer.clear (channel, 0, buffer.getNumSamples());

    if (! isPrepared)
        return;

    // The same delay as the chain, so the host's compensation stays right; the
    // chain takes over with a crossfade when the host's bypass ends.
    const juce::ScopedNoDenormals noDenormals;
    processedSincePreparation = true;
    processedEver = true;
    passInputDelayed (buffer);
    processedMix.setCurrentAndTargetValue (0.0f);
}

// The chain, in order: dry copy; input trim and drive; high-pass; the model
// pair (oversampled on the Ultra path); DC blocker; the model-switch fade;
// low-pass; valve level; wet, output and compensation gains; dry copy added;
// output trim; the crossfade with the delayed input around the power switch.
void TarnwickAudioProcessor::processPiece (juce::AudioBuffer<float>& buffer)
{
    const auto settings = readBlockSettings();
    processedSincePreparation = true;
    processedEver = true;

    processedMix.setTargetValue (settings.flags.power ? 0.0f : 1.0f);

    if (processedMix.getCurrentValue() == 0.0f && ! processedMix.isSmoothing())
    {
        passInputDelayed (buffer);
        return;
    }

    // Back from the power switch or the host's bypass: the chain starts afresh
    // (from rest) under the crossfade instead of from the state of long ago.
    if (chainStale)
    {
        restartProcessedPath();
        chainStale = false;
    }

    dryBuffer.makeCopyOf (buffer, true);
    rawBuffer.makeCopyOf (buffer, true);

    for (int channel = 0; channel < rawBuffer.getNumChannels(); ++channel)
        rawDelay.process (channel, rawBuffer.getWritePointer (channel), rawBuffer.getNumSamples());

    juce::dsp::AudioBlock<float> mainBlock (buffer);
    juce::dsp::AudioBlock<float> dryBlock (dryBuffer);

    updateFilterCoefficients (settings);
    detectSwitchChange (settings.flags);
    setGainTargets (settings);

    inputTrimGain.process (juce::dsp::ProcessContextReplacing<float> (mainBlock));
    driveGain.process (juce::dsp::ProcessContextReplacing<float> (mainBlock));
    applyFirstOrderFilters<true> (buffer, highPassLeft, highPassRight, highPassCorner);

    runModelStep (mainBlock, settings);
    runDryPath (dryBlock);
    dcBlocker.process (juce::dsp::ProcessContextReplacing<float> (mainBlock));
    stepModelFade (mainBlock);

    applyFirstOrderFilters<false> (buffer, lowPassLeft, lowPassRight, lowPassCorner);

    if (settings.flags.power)
        letValveLevelFall (buffer.getNumSamples());
    else
        followValveLevel (buffer, quenvara2::meterScale (settings.flags.overDrive));

    applyWetOutputAndCompensation (mainBlock);
    mixInDrySignal (mainBlock, dryBlock);
    outputTrimGain.process (juce::dsp::ProcessContextReplacing<float> (mainBlock));

    applyProcessedMix (buffer);
    applyRestartFade (buffer);
    silenceIfNotFinite (mainBlock);
}

//==============================================================================
void TarnwickAudioProcessor::passInputDelayed (juce::AudioBuffer<float>& buffer) noexcept
{
    for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
        rawDelay.process (channel, buffer.getWritePointer (channel), buffer.getNumSamples());

    letValveLevelFall (buffer.getNumSamples());
    chainStale = true;
}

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
    // The corners glide to the knobs; the filters follow them sample by sample.
    highPassCorner.setTargetValue (juce::jlimit (1.0f, 100000.0f, settings.highPassHz));
    lowPassCorner.setTargetValue (juce::jlimit (1.0f, 100000.0f, settings.lowPassHz));
}

void TarnwickAudioProcessor::detectSwitchChange (const quenvara2::SwitchFlags& flags) noexcept
{
    bool changed = false;
    const auto ultraBefore = lastUltra;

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
    {
        selectModelPair (*index, false);
        fadeStepProgress = 0;
        return;
    }

    // With no pair at all the Ultra switch alone picks the path; that change
    // takes the same way through silence.
    if (activeModelLeft == nullptr && pendingModelLeft == nullptr && ultraBefore != flags.ultra)
    {
        fadeCounter.store (quenvara2::Fade::startOfSwitch);
        fadeStepProgress = 0;
    }
}

void TarnwickAudioProcessor::setGainTargets (const BlockSettings& settings) noexcept
{
    const auto wet = settings.dryMix / 100.0f;

    driveGain.setGainLinear (settings.drive);
    inputTrimGain.setGainDecibels (settings.inputTrimDb);
    dryGain.setGainLinear (1.0f - wet);
    outputGain.setGainLinear ((float) ((double) settings.output + 0.2111));

    // The compensation belongs to the models that run: while a switch fades the
    // old pair out it stays, and the new value takes over at the swap, inside
    // the silence (a glide there would lift the new pair by the old pair's
    // compensation for half a second).
    switchCompensationDecibels = quenvara2::compensationDecibels (settings.flags);

    if (fadeCounter.load() <= quenvara2::Fade::swapStep)
        compensationGain.setGainDecibels (switchCompensationDecibels);

    wetGain.setGainLinear (wet);
    outputTrimGain.setGainDecibels (settings.outputTrimDb);
}

template <bool highPass>
void TarnwickAudioProcessor::applyFirstOrderFilters (juce::AudioBuffer<float>& buffer,
                                                     quenvara2::OnePoleFilter& left,
                                                     quenvara2::OnePoleFilter& right,
                                                     juce::SmoothedValue<float, juce::ValueSmoothingTypes::Multiplicative>& corner) noexcept
{
    const auto numSamples = buffer.getNumSamples();
    const auto rate = preparedSampleRate;

    if (! corner.isSmoothing())
    {
        left.coefficient = right.coefficient = quenvara2::onePoleCoefficient (corner.getTargetValue(), rate);
    }

    if (buffer.getNumChannels() == 0)
    {
        corner.skip (numSamples);
        return;
    }

    const bool stereo = getTotalNumOutputChannels() >= 2 && buffer.getNumChannels() >= 2;
    auto* leftSamples = buffer.getWritePointer (0);
    auto* rightSamples = stereo ? buffer.getWritePointer (1) : nullptr;

    const auto run = [] (quenvara2::OnePoleFilter& filter, float x) noexcept
    {
        if constexpr (highPass)
            return filter.highPass (x);
        else
            return filter.lowPass (x);
    };

    for (int i = 0; i < numSamples; ++i)
    {
        if (corner.isSmoothing())
            left.coefficient = right.coefficient = quenvara2::onePoleCoefficient (corner.getNextValue(), rate);

        leftSamples[i] = run (left, leftSamples[i]);

        if (rightSamples != nullptr)
            rightSamples[i] = run (right, rightSamples[i]);
    }
}

//==============================================================================
void TarnwickAudioProcessor::runModelStep (juce::dsp::AudioBlock<float> mainBlock, const BlockSettings& settings) noexcept
{
    if (! ultraPath)
    {
        runActiveModels (mainBlock, settings.drive);

        for (size_t channel = 0; channel < mainBlock.getNumChannels(); ++channel)
            mainDelay.process ((int) channel, mainBlock.getChannelPointer (channel), (int) mainBlock.getNumSamples());

        return;
    }

    auto oversampled = oversampler->processSamplesUp (mainBlock);
    runActiveModels (oversampled, settings.drive);
    oversampler->processSamplesDown (mainBlock);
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

        quenvara2::limitModelInput (samples, numSamples);

        if (modelsConditioned)
            model.processWithParam (samples, drive, samples, numSamples);
        else
            model.process (samples, samples, numSamples);

        // What the model gives for silence at rest is taken off, so a model
        // that starts from rest starts from silence; the DC blocker would
        // remove that constant anyway once settled.
        juce::FloatVectorOperations::add (samples, -model.getRestOutput(), numSamples);
    }
}

bool TarnwickAudioProcessor::pathAfterSwapIsUltra() const noexcept
{
    // An Ultra pair runs oversampled; with no pair at all the switch decides.
    return pendingModelLeft != nullptr ? getPendingBankIndex() >= quenvara2::firstUltraSlot : lastUltra;
}

void TarnwickAudioProcessor::runDryPath (juce::dsp::AudioBlock<float> dryBlock) noexcept
{
    // The dry copy follows the processed signal's path, equally delayed. Its
    // oversampler starts a few blocks before the processed signal moves onto
    // the Ultra path, and across the block where the path changes the dry copy
    // goes over from one path's output to the other's.
    const auto numSamples = (int) dryBlock.getNumSamples();
    const auto numChannels = (int) dryBlock.getNumChannels();
    const bool swapAhead = fadeCounter.load() >= quenvara2::Fade::swapStep;
    const bool needOversampler = ultraPath || dryUltraPath || (swapAhead && pathAfterSwapIsUltra());

    if (needOversampler && ! dryOversamplerRunning)
        dryOversampler->reset();

    dryOversamplerRunning = needOversampler;

    juce::dsp::AudioBlock<float> rawBlock (rawBuffer);
    rawBlock = rawBlock.getSubBlock (0, (size_t) numSamples);

    if (! needOversampler)
    {
        dryBlock.copyFrom (rawBlock);
        dryUltraPath = false;
        return;
    }

    dryOversampler->processSamplesUp (dryBlock);
    dryOversampler->processSamplesDown (dryBlock);

    if (ultraPath == dryUltraPath)
    {
        if (! ultraPath)
            dryBlock.copyFrom (rawBlock);   // warming up only

        return;
    }

    // The changing block: from the old path's output to the new one's.
    for (int channel = 0; channel < numChannels; ++channel)
    {
        auto* dry = dryBlock.getChannelPointer ((size_t) channel);
        const auto* raw = rawBlock.getChannelPointer ((size_t) channel);
        const auto* from = ultraPath ? raw : dry;
        const auto* to = ultraPath ? dry : raw;

        for (int i = 0; i < numSamples; ++i)
        {
            const auto t = (float) (i + 1) / (float) numSamples;
            dry[i] = from[i] + t * (to[i] - from[i]);
        }
    }

    dryUltraPath = ultraPath;
}

//==============================================================================
void TarnwickAudioProcessor::stepModelFade (juce::dsp::AudioBlock<float> block) noexcept
{
    auto counter = fadeCounter.load();

    if (counter <= 0)
        return;

    // A step lasts one block, but never less than a few milliseconds: with
    // short blocks it spans several, so the fade and the models' settling take
    // their time whatever the host's block size.
    if (counter != fadeStepCounter)
    {
        fadeStepCounter = counter;
        fadeStepProgress = 0;
    }

    using Kind = quenvara2::FadeAction::Kind;
    const auto action = quenvara2::fadeActionFor (counter);
    const auto numSamples = (int) block.getNumSamples();
    const auto stepLength = juce::jmax (numSamples, (int) (preparedSampleRate * quenvara2::Fade::shortestStepSeconds));
    const bool stepEnds = numSamples == 0 || fadeStepProgress + numSamples >= stepLength;
    const bool stepBegins = fadeStepProgress == 0;

    switch (action.kind)
    {
        case Kind::ramp:
        {
            // Each ramp starts where the gain stands, so a fade that is
            // restarted or shortened never jumps; a fade-out never rises and a
            // fade-in never falls.
            const bool fadingOut = counter > quenvara2::Fade::swapStep;
            const auto end = fadingOut ? juce::jmin (action.endGain, fadeGain) : juce::jmax (action.endGain, fadeGain);
            auto target = end;

            if (! stepEnds)
            {
                const auto move = std::abs (action.endGain - action.startGain) * (float) numSamples / (float) stepLength;
                target = fadingOut ? juce::jmax (end, fadeGain - move) : juce::jmin (end, fadeGain + move);
            }

            for (size_t channel = 0; channel < block.getNumChannels(); ++channel)
                quenvara2::applyGainRamp (block.getChannelPointer (channel), numSamples, fadeGain, target);

            fadeGain = target;
            break;
        }

        case Kind::swapThenSilence:
            if (stepBegins)
                swapInPendingModels();

            block.clear();
            fadeGain = 0.0f;
            break;

        case Kind::silence:
            block.clear();
            fadeGain = 0.0f;
            break;

        case Kind::none:
            break;
    }

    if (! stepEnds)
    {
        fadeStepProgress += numSamples;
        return;
    }

    // One step down, unless the editor has just restarted the fade-in.
    fadeStepProgress = 0;
    fadeStepCounter = 0;
    fadeCounter.compare_exchange_strong (counter, counter - 1);
}

void TarnwickAudioProcessor::swapInPendingModels() noexcept
{
    const bool toUltra = pathAfterSwapIsUltra();

    if (pendingModelLeft != nullptr && pendingModelRight != nullptr)
    {
        activeModelLeft = pendingModelLeft;
        activeModelRight = pendingModelRight;
        modelsConditioned = inputSizeOf (*activeModelLeft) > 1;
    }

    dcBlocker.reset();
    compensationGain.setGainDecibels (switchCompensationDecibels);
    compensationGain.reset();

    // The processed signal changes path here, inside the silent blocks; the
    // path it enters starts from silence.
    if (toUltra != ultraPath)
    {
        ultraPath = toUltra;

        if (ultraPath)
            oversampler->reset();
        else
            mainDelay.clear();
    }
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
void TarnwickAudioProcessor::applyProcessedMix (juce::AudioBuffer<float>& buffer) noexcept
{
    // Around the power switch: between the chain's output and the input delayed
    // like it.
    const auto numSamples = buffer.getNumSamples();

    if (! processedMix.isSmoothing())
        return;

    const auto numChannels = juce::jmin (buffer.getNumChannels(), rawBuffer.getNumChannels());

    for (int i = 0; i < numSamples; ++i)
    {
        const auto mix = processedMix.getNextValue();

        for (int channel = 0; channel < numChannels; ++channel)
        {
            const auto raw = rawBuffer.getSample (channel, i);
            buffer.setSample (channel, i, raw + mix * (buffer.getSample (channel, i) - raw));
        }
    }
}

void TarnwickAudioProcessor::applyRestartFade (juce::AudioBuffer<float>& buffer) noexcept
{
    // Once the fade has arrived its gain is 1, which leaves the buffer as it is.
    restartFade.applyGain (buffer, buffer.getNumSamples());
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
    restartProcessedPath();
    rawDelay.clear();

    for (auto* gain : { &inputTrimGain, &driveGain, &outputTrimGain, &dryGain, &wetGain, &outputGain, &compensationGain })
        gain->reset();

    valveFollower->setSampleRate ((float) preparedSampleRate);
    valveLevel.store (0.0f);

    // The chain comes back from the silenced block without a jump.
    restartFade.setCurrentAndTargetValue (0.0f);
    restartFade.setTargetValue (1.0f);
}

void TarnwickAudioProcessor::restartProcessedPath() noexcept
{
    for (auto* filter : { &highPassLeft, &highPassRight, &lowPassLeft, &lowPassRight })
        filter->reset();

    dcBlocker.reset();
    oversampler->reset();
    dryOversampler->reset();
    mainDelay.clear();

    for (auto* model : { activeModelLeft, activeModelRight })
        if (model != nullptr)
            model->restoreRestState();
}
