#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_dsp/juce_dsp.h>

#include "ProcessorPresetManager.h"

#include "ChainSettings.h"
#include "LevelFollower.h"
#include "LstmModel.h"

#include <array>
#include <atomic>
#include <memory>

/** The Quenvara2 plug-in: one instance per plug-in slot in the host. */
class TarnwickAudioProcessor : public juce::AudioProcessor
{
public:
    /** Where the model slots get their weights: the embedded model files, or
        nowhere (every slot passes audio through; for measuring the chain itself). */
    enum class ModelBank { embedded, empty };

    explicit TarnwickAudioProcessor (ModelBank bank = ModelBank::embedded);
    ~TarnwickAudioProcessor() override;

    //==============================================================================
    const juce::String getName() const override;

    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;
    using juce::AudioProcessor::processBlock;

    /** The host's own bypass: the input, delayed by the reported latency. */
    void processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;
    using juce::AudioProcessor::processBlockBypassed;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    //==============================================================================
    juce::AudioProcessorValueTreeState& getValueTreeState() noexcept { return *valueTreeState; }
    ProcessorPresetManager& getPresetManager() noexcept { return *presetManager; }

    /** Guards the state tree against the host's state calls: getStateInformation
        and setStateInformation hold it while they copy or replace the tree, and
        the preset manager and box hold it while they read or write the preset
        properties or bind to the tree. Never taken on the audio thread. */
    juce::CriticalSection& getStateLock() noexcept { return stateLock; }

    /** Called by the editor's destructor; nothing to do. */
    void editorClosed() noexcept {}

    /** Documents/Harlowen/Presets/Quenvara2 (not created here). */
    static juce::File getPresetFolder();

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    //==============================================================================
    /** The editor's short fade-in after a click on its power or Ultra switch:
        the last three steps of the fade. The fade goes on from where its gain
        stands, so the signal never jumps: at full level nothing changes, and
        from silence it comes back over the three steps. A model switch that has
        not swapped its models yet is left to finish, so the switches' selection
        always ends up running. */
    void requestFadeIn() noexcept;

    /** Makes bank slot `index` of both channels the pair waiting for the next
        swap; with `immediate` the pair also runs from the next block on, with
        no fade. */
    void selectModelPair (int index, bool immediate) noexcept;

    /** Bank index of the model pair the chain runs, -1 before any is chosen. */
    int getActiveBankIndex() const noexcept;

    /** Bank index of the pair waiting for (or already past) its swap, -1 before any. */
    int getPendingBankIndex() const noexcept;

    /** Slot `index` (0 to 11) of the left (channel 0) or right (channel 1) model
        bank, for checks of what the bank holds. */
    const LstmModel& getModelSlot (int channel, int index) const noexcept
    {
        return (channel == 0 ? leftModels : rightModels)[(size_t) index];
    }

    /** How many state restores (host state and preset loads, both through
        setStateInformation) have started and how many have finished. The window
        compares them to tell the changes a restore makes from automation and
        gestures. */
    struct RestoreCounts
    {
        std::atomic<int> started { 0 }, finished { 0 };
    };

    const RestoreCounts& getRestoreCounts() const noexcept { return restoreCounts; }

private:
    //==============================================================================
    // The signal chain's state. The first-order filters take a new corner at
    // any sample; a knob's corner glides there.
    quenvara2::OnePoleFilter highPassLeft, highPassRight;
    quenvara2::OnePoleFilter lowPassLeft, lowPassRight;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Multiplicative> highPassCorner, lowPassCorner;

    std::array<LstmModel, quenvara2::numBankSlots> leftModels;
    std::array<LstmModel, quenvara2::numBankSlots> rightModels;
    bool modelsConditioned = false;

public:
    /** Step of the model-switch fade, 0 when idle; counted down once per processed block. */
    std::atomic<int> fadeCounter { 0 };

private:
    bool modelSelected = false;

public:
    /** Level of the processed left channel for the valve animation; stored once per sample. */
    std::atomic<float> valveLevel { 0.0f };

private:
    juce::CriticalSection stateLock;
    RestoreCounts restoreCounts;

    std::unique_ptr<juce::AudioProcessorValueTreeState> valueTreeState;
    std::unique_ptr<ProcessorPresetManager> presetManager;

    std::unique_ptr<LevelFollower> valveFollower;

    LstmModel* activeModelLeft = nullptr;
    LstmModel* activeModelRight = nullptr;
    LstmModel* pendingModelLeft = nullptr;
    LstmModel* pendingModelRight = nullptr;

    using DcBlocker = juce::dsp::ProcessorDuplicator<juce::dsp::IIR::Filter<float>, juce::dsp::IIR::Coefficients<float>>;
    DcBlocker dcBlocker;

    juce::dsp::Gain<float> driveGain, inputTrimGain, outputTrimGain, dryGain, wetGain, outputGain, compensationGain;

    bool lastUltra = false, lastOverDrive = false, lastTypeT = false, lastTypeP1 = false, lastTypeP2 = false;

    int oversamplingOrder = 1;
    std::unique_ptr<juce::dsp::Oversampling<float>> oversampler, dryOversampler;

    bool isPrepared = false;

    juce::AudioBuffer<float> dryBuffer;

    // Every path through the plug-in is delayed by the reported latency: the
    // oversampled one by its filters (whole samples), the others by these.
    int latencySamples = 0;
    quenvara2::SampleDelay mainDelay;   // the processed signal on the normal-rate path
    quenvara2::SampleDelay rawDelay;    // the input as it came, for the dry copy and for bypass
    juce::AudioBuffer<float> rawBuffer;

    bool ultraPath = false;               // the processed signal runs oversampled (follows the running pair)
    bool dryUltraPath = false;            // the dry copy went through its oversampler in the last block
    bool dryOversamplerRunning = false;   // running, or warming up before the path changes to it
    float fadeGain = 1.0f;                // the model-switch fade's gain at the end of the last block
    int fadeStepCounter = 0, fadeStepProgress = 0;   // the fade step under way and its samples so far
    float switchCompensationDecibels = 0.0f;          // the compensation the switches ask for

    juce::SmoothedValue<float> processedMix;   // 1 processed, 0 the delayed input (power switch)
    juce::SmoothedValue<float> restartFade;    // brings the output back after a restart of the chain
    bool chainStale = false;                   // blocks went by without the chain: its state is old
    bool processedSincePreparation = false, processedEver = false;
    int preparedChannels = 0;
    int oversamplerCapacity = 0;

    //==============================================================================
    /** The parameters' raw values, looked up once. */
    struct RawParameters
    {
        std::atomic<float>* drive = nullptr;
        std::atomic<float>* output = nullptr;
        std::atomic<float>* inputTrim = nullptr;
        std::atomic<float>* outputTrim = nullptr;
        std::atomic<float>* dryMix = nullptr;
        std::atomic<float>* lowPass = nullptr;
        std::atomic<float>* highPass = nullptr;
        std::atomic<float>* overDrive = nullptr;
        std::atomic<float>* typeT = nullptr;
        std::atomic<float>* typeP1 = nullptr;
        std::atomic<float>* typeP2 = nullptr;
        std::atomic<float>* ultra = nullptr;
        std::atomic<float>* power = nullptr;
    };

    /** Everything one block reads from the parameters, loaded once. */
    struct BlockSettings
    {
        quenvara2::SwitchFlags flags;
        float drive = 0, output = 0, inputTrimDb = 0, outputTrimDb = 0, dryMix = 0, lowPassHz = 0, highPassHz = 0;
    };

    RawParameters parameters;
    double preparedSampleRate = 44100.0;
    int preparedBlockSize = 0;

    //==============================================================================
    void loadModelBank();
    void findParameters();
    quenvara2::SwitchFlags readSwitchFlags() const noexcept;
    BlockSettings readBlockSettings() const noexcept;

    // One block of at most the prepared size, through the whole chain.
    void processPiece (juce::AudioBuffer<float>& buffer);
    void passInputDelayed (juce::AudioBuffer<float>& buffer) noexcept;
    void letValveLevelFall (int numSamples) noexcept;
    void updateFilterCoefficients (const BlockSettings&) noexcept;
    void detectSwitchChange (const quenvara2::SwitchFlags&) noexcept;
    void setGainTargets (const BlockSettings&) noexcept;
    template <bool highPass>
    void applyFirstOrderFilters (juce::AudioBuffer<float>&, quenvara2::OnePoleFilter& left, quenvara2::OnePoleFilter& right,
                                 juce::SmoothedValue<float, juce::ValueSmoothingTypes::Multiplicative>& corner) noexcept;
    void runModelStep (juce::dsp::AudioBlock<float> mainBlock, const BlockSettings&) noexcept;
    void runActiveModels (juce::dsp::AudioBlock<float> block, float drive) noexcept;
    void runDryPath (juce::dsp::AudioBlock<float> dryBlock) noexcept;
    bool pathAfterSwapIsUltra() const noexcept;
    void applyProcessedMix (juce::AudioBuffer<float>&) noexcept;
    void applyRestartFade (juce::AudioBuffer<float>&) noexcept;
    void stepModelFade (juce::dsp::AudioBlock<float> block) noexcept;
    void swapInPendingModels() noexcept;
    void followValveLevel (const juce::AudioBuffer<float>&, float scale) noexcept;
    void applyWetOutputAndCompensation (juce::dsp::AudioBlock<float> block) noexcept;
    void mixInDrySignal (juce::dsp::AudioBlock<float> mainBlock, juce::dsp::AudioBlock<float> dryBlock) noexcept;
    void silenceIfNotFinite (juce::dsp::AudioBlock<float> block) noexcept;
    void resetStatefulChain() noexcept;
    void restartProcessedPath() noexcept;
    void restartChain (double sampleRate, int maxBlockSize);

    void keepValuesOfParametersMissingFrom (juce::ValueTree& tree) const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TarnwickAudioProcessor)
};
