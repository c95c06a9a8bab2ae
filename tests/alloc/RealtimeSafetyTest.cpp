// processBlock on a thread that watches itself: every heap allocation and
// every mutex lock made while a block is processed is counted (the global
// allocation functions and the pthread lock entry points are replaced in this
// program), and every system call traps into a handler that counts it (a
// seccomp filter on that one thread). All three counts must stay zero.

#include "TarnwickAudioProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <limits>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <new>
#include <pthread.h>
#include <random>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <ucontext.h>
#include <unistd.h>
#include <xmmintrin.h>

//==============================================================================
// Counters. Only the thread that is inside a watched call counts.
namespace
{
    thread_local bool watching = false;
    std::atomic<long> allocations { 0 };
    std::atomic<long> locks { 0 };
    std::atomic<long> systemCalls { 0 };
    std::atomic<long> lastSystemCall { -1 };

    void noteAllocation() noexcept
    {
        if (watching)
            allocations.fetch_add (1, std::memory_order_relaxed);
    }

    void noteLock() noexcept
    {
        if (watching)
            locks.fetch_add (1, std::memory_order_relaxed);
    }
}

//==============================================================================
// The C allocator, forwarded to glibc's own entry points.
extern "C"
{
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void* __libc_memalign (size_t, size_t);
    void  __libc_free (void*);

    void* malloc (size_t size)                     { noteAllocation(); return __libc_malloc (size); }
    void* calloc (size_t count, size_t size)       { noteAllocation(); return __libc_calloc (count, size); }
    void* realloc (void* pointer, size_t size)     { noteAllocation(); return __libc_realloc (pointer, size); }
    void* memalign (size_t alignment, size_t size) { noteAllocation(); return __libc_memalign (alignment, size); }
    void* aligned_alloc (size_t alignment, size_t size) { noteAllocation(); return __libc_memalign (alignment, size); }
    void  free (void* pointer)                     { if (pointer != nullptr) noteAllocation(); __libc_free (pointer); }

    int posix_memalign (void** result, size_t alignment, size_t size)
    {
        noteAllocation();
        *result = __libc_memalign (alignment, size);
        return *result != nullptr ? 0 : ENOMEM;
    }
}

//==============================================================================
// The C++ allocator.
void* operator new (std::size_t size)
{
    noteAllocation();
    if (auto* p = __libc_malloc (size != 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* operator new[] (std::size_t size)                                  { return operator new (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept    { noteAllocation(); return __libc_malloc (size != 0 ? size : 1); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept  { noteAllocation(); return __libc_malloc (size != 0 ? size : 1); }

void* operator new (std::size_t size, std::align_val_t alignment)
{
    noteAllocation();
    if (auto* p = __libc_memalign ((size_t) alignment, size != 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* operator new[] (std::size_t size, std::align_val_t alignment)      { return operator new (size, alignment); }

void operator delete (void* p) noexcept                                  { if (p != nullptr) noteAllocation(); __libc_free (p); }
void operator delete[] (void* p) noexcept                                { operator delete (p); }
void operator delete (void* p, std::size_t) noexcept                     { operator delete (p); }
void operator delete[] (void* p, std::size_t) noexcept                   { operator delete (p); }
void operator delete (void* p, std::align_val_t) noexcept                { operator delete (p); }
void operator delete[] (void* p, std::align_val_t) noexcept              { operator delete (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept   { operator delete (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { operator delete (p); }

//==============================================================================
// Locks: the pthread entry points that std::mutex, juce::CriticalSection and
// friends go through.
namespace
{
    // Looked up on first use without a guarded static: the guard of a
    // function-local static would itself lock a mutex.
    template <typename Function>
    Function nextSymbol (Function& cache, const char* name)
    {
        if (cache == nullptr)
            cache = reinterpret_cast<Function> (dlsym (RTLD_NEXT, name));
        return cache;
    }

    int (*realMutexLock) (pthread_mutex_t*) = nullptr;
    int (*realMutexTryLock) (pthread_mutex_t*) = nullptr;
    int (*realReadLock) (pthread_rwlock_t*) = nullptr;
    int (*realWriteLock) (pthread_rwlock_t*) = nullptr;
}

extern "C"
{
    int pthread_mutex_lock (pthread_mutex_t* mutex)
    {
        noteLock();
        return nextSymbol (realMutexLock, "pthread_mutex_lock") (mutex);
    }

    int pthread_mutex_trylock (pthread_mutex_t* mutex)
    {
        noteLock();
        return nextSymbol (realMutexTryLock, "pthread_mutex_trylock") (mutex);
    }

    int pthread_rwlock_rdlock (pthread_rwlock_t* lock)
    {
        noteLock();
        return nextSymbol (realReadLock, "pthread_rwlock_rdlock") (lock);
    }

    int pthread_rwlock_wrlock (pthread_rwlock_t* lock)
    {
        noteLock();
        return nextSymbol (realWriteLock, "pthread_rwlock_wrlock") (lock);
    }
}

//==============================================================================
namespace
{
    /** A thread that runs jobs under a seccomp filter trapping every system
        call (but the return from the trap handler). It spins between jobs, so
        it needs no system call to wait, and it lives until the program ends. */
    class WatchedAudioThread
    {
    public:
        using Job = void (*) (void*);

        static WatchedAudioThread& get()
        {
            static WatchedAudioThread* instance = new WatchedAudioThread();   // never destroyed: the thread never ends
            return *instance;
        }

        bool trapsSystemCalls() const noexcept { return trapping.load(); }

        /** Runs the job on the watched thread and waits for it. */
        void run (Job job, void* context)
        {
            pendingContext = context;
            pendingJob.store (job, std::memory_order_release);

            while (pendingJob.load (std::memory_order_acquire) != nullptr)
                _mm_pause();
        }

    private:
        WatchedAudioThread()
        {
            struct sigaction action {};
            action.sa_sigaction = onSystemCall;
            action.sa_flags = SA_SIGINFO;
            sigemptyset (&action.sa_mask);
            sigaction (SIGSYS, &action, nullptr);

            std::thread ([this] { threadMain(); }).detach();

            while (! started.load())
                _mm_pause();
        }

        static void onSystemCall (int, siginfo_t* info, void* context)
        {
            systemCalls.fetch_add (1);
            lastSystemCall.store (info->si_syscall);
            // Fail the call instead of making it.
            static_cast<ucontext_t*> (context)->uc_mcontext.gregs[REG_RAX] = -ENOSYS;
        }

        void threadMain()
        {
            // The thread's first allocation maps its malloc arena; done here,
            // before the filter, so the probe's allocations need no system call.
            std::free (std::malloc (64));
            trapping = installFilter();
            started = true;

            for (;;)
            {
                const auto job = pendingJob.load (std::memory_order_acquire);

                if (job == nullptr)
                {
                    _mm_pause();
                    continue;
                }

                job (pendingContext);
                pendingJob.store (nullptr, std::memory_order_release);
            }
        }

        static bool installFilter()
        {
            sock_filter instructions[] = {
                BPF_STMT (BPF_LD | BPF_W | BPF_ABS, (unsigned) offsetof (seccomp_data, nr)),
                BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, __NR_rt_sigreturn, 0, 1),
                BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_TRAP),
            };
            sock_fprog program { (unsigned short) (sizeof (instructions) / sizeof (instructions[0])), instructions };

            if (prctl (PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
                return false;

            return syscall (SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
        }

        std::atomic<Job> pendingJob { nullptr };
        void* pendingContext = nullptr;
        std::atomic<bool> started { false }, trapping { false };
    };

    struct Counts
    {
        long allocations = 0, locks = 0, systemCalls = 0;
    };

    /** One processBlock call on the watched thread. */
    struct BlockCall
    {
        TarnwickAudioProcessor* processor;
        juce::AudioBuffer<float>* buffer;
        juce::MidiBuffer* midi;
        bool requestFadeIn;
        bool hostBypass = false;

        static void run (void* context)
        {
            auto& call = *static_cast<BlockCall*> (context);
            watching = true;
            if (call.requestFadeIn)
                call.processor->requestFadeIn();
            if (call.hostBypass)
                call.processor->processBlockBypassed (*call.buffer, *call.midi);
            else
                call.processor->processBlock (*call.buffer, *call.midi);
            watching = false;
        }
    };

    Counts countsNow()
    {
        return { allocations.load(), locks.load(), systemCalls.load() };
    }

    void setParameter (TarnwickAudioProcessor& processor, const char* id, float value)
    {
        auto* parameter = processor.getValueTreeState().getParameter (id);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    }

    struct Scenario
    {
        double sampleRate;
        int channels;
        int preparedBlockSize;
    };

    /** Runs a busy session: every knob moves every block, the switches change
        mid-fade, power goes off and on, the editor asks for fade-ins, the host
        bypasses the plug-in for a few blocks, and the host sends odd block
        sizes, a block longer than it announced and a block with a NaN in it. */
    Counts runSession (const Scenario& scenario)
    {
        TarnwickAudioProcessor processor;

        if (scenario.channels == 1)
        {
            juce::AudioProcessor::BusesLayout layout;
            layout.inputBuses.add (juce::AudioChannelSet::mono());
            layout.outputBuses.add (juce::AudioChannelSet::mono());
            processor.setBusesLayout (layout);
        }

        processor.setRateAndBufferSizeDetails (scenario.sampleRate, scenario.preparedBlockSize);
        processor.prepareToPlay (scenario.sampleRate, scenario.preparedBlockSize);

        std::mt19937 random (7);
        std::uniform_real_distribution<float> unit (0.0f, 1.0f);
        juce::AudioBuffer<float> buffer (scenario.channels, scenario.preparedBlockSize * 3);
        juce::MidiBuffer midi;
        const auto before = countsNow();

        const char* knobs[] = { "driveKnob", "outputKnob", "intrimKnob", "outtrimKnob", "drymixKnob", "lpKnob", "hpKnob" };

        for (int block = 0; block < 60; ++block)
        {
            for (const auto* id : knobs)
                processor.getValueTreeState().getParameter (id)->setValueNotifyingHost (unit (random));

            switch (block)
            {
                case 3:  setParameter (processor, "ultraButton", 1.0f); break;
                case 6:  setParameter (processor, "overDriveButton", 0.0f); break;     // mid-fade
                case 14: setParameter (processor, "typeP1button", 1.0f); setParameter (processor, "typeTbutton", 0.0f); break;
                case 18: setParameter (processor, "powerButton", 1.0f); break;
                case 21: setParameter (processor, "typeP2button", 1.0f); setParameter (processor, "typeP1button", 0.0f); break;
                case 23: setParameter (processor, "powerButton", 0.0f); break;
                case 30: setParameter (processor, "ultraButton", 0.0f); break;
                case 33: setParameter (processor, "typeTbutton", 1.0f); break;
                case 40: setParameter (processor, "ultraButton", 1.0f); break;
                default: break;
            }

            // Block sizes: mostly the announced one, some shorter, one empty,
            // one longer than announced.
            int numSamples = scenario.preparedBlockSize;
            if (block % 7 == 2)  numSamples = scenario.preparedBlockSize / 3;
            if (block == 11)     numSamples = 0;
            if (block == 26)     numSamples = scenario.preparedBlockSize * 3;

            // Some blocks far beyond full scale, which the limit in front of the
            // models bends.
            const float amplitude = block % 5 == 4 ? 300.0f : 0.5f;
            juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), scenario.channels, 0, numSamples);
            for (int channel = 0; channel < scenario.channels; ++channel)
                for (int i = 0; i < numSamples; ++i)
                    view.setSample (channel, i, amplitude * std::sin (0.05f * (float) (block * 1000 + i)));

            if (block == 35 && numSamples > 10)
                view.setSample (0, 10, std::numeric_limits<float>::quiet_NaN());

            BlockCall call { &processor, &view, &midi, block == 19 || block == 24 || block == 31, block >= 44 && block <= 46 };
            WatchedAudioThread::get().run (&BlockCall::run, &call);
        }

        const auto after = countsNow();
        return { after.allocations - before.allocations, after.locks - before.locks, after.systemCalls - before.systemCalls };
    }
}

//==============================================================================
TEST (RealtimeSafety, TheWatchIsAwake)
{
    // The counters see what they should: an allocation, a lock and a system
    // call made on the watched thread are all counted.
    struct Probe
    {
        static void run (void*)
        {
            static void* volatile kept = nullptr;
            watching = true;
            kept = std::malloc (16);
            std::free (kept);
            kept = new std::vector<int> (10);                  // the vector and its storage
            delete static_cast<std::vector<int>*> (kept);
            pthread_mutex_t mutex;
            pthread_mutex_init (&mutex, nullptr);
            pthread_mutex_lock (&mutex);
            pthread_mutex_unlock (&mutex);
            pthread_mutex_destroy (&mutex);
            ::getpid();
            watching = false;
        }
    };

    const auto before = countsNow();
    WatchedAudioThread::get().run (&Probe::run, nullptr);
    const auto after = countsNow();

    EXPECT_EQ (after.allocations - before.allocations, 6);
    EXPECT_EQ (after.locks - before.locks, 1);

    if (! WatchedAudioThread::get().trapsSystemCalls())
        GTEST_SKIP() << "seccomp is not available here: system calls are not watched";

    EXPECT_EQ (after.systemCalls - before.systemCalls, 1);
}

TEST (RealtimeSafety, ProcessBlockNeitherAllocatesNorLocksNorCallsTheSystem)
{
    const Scenario scenarios[] = {
        { 44100.0, 2, 512 }, { 48000.0, 2, 256 }, { 48000.0, 1, 256 },
        { 88200.0, 2, 128 }, { 96000.0, 1, 512 },
        { 176400.0, 2, 256 }, { 192000.0, 2, 64 },
        { 32000.0, 2, 100 },
    };

    for (const auto& scenario : scenarios)
    {
        const auto counts = runSession (scenario);
        SCOPED_TRACE (juce::String (scenario.sampleRate) + " Hz, " + juce::String (scenario.channels) + " channels, blocks of " + juce::String (scenario.preparedBlockSize));
        EXPECT_EQ (counts.allocations, 0);
        EXPECT_EQ (counts.locks, 0);
        EXPECT_EQ (counts.systemCalls, 0) << "last system call number " << lastSystemCall.load();
    }

    if (! WatchedAudioThread::get().trapsSystemCalls())
        std::cout << "note: seccomp is not available here, system calls were not watched" << std::endl;
}
