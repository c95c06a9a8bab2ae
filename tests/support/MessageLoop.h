#pragma once

// Running the message loop in the test programs: until a condition holds, with a
// deadline generous enough for a busy machine, rather than for a fixed time.

#include <juce_events/juce_events.h>

#include <atomic>
#include <memory>

namespace testsupport
{
    /** Runs the message loop until `condition` holds (true) or the deadline has
        passed (false). */
    template <typename Condition>
    bool pumpMessagesUntil (Condition&& condition, int timeoutMilliseconds = 30000)
    {
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMilliseconds;

        while (! condition())
        {
            if (juce::Time::getMillisecondCounterHiRes() > deadline)
                return false;

            juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
        }

        return true;
    }

    /** Runs the message loop until everything posted to it so far has run. */
    inline bool drainMessages()
    {
        const auto done = std::make_shared<std::atomic<bool>> (false);
        juce::MessageManager::callAsync ([done] { *done = true; });
        return pumpMessagesUntil ([&done] { return done->load(); });
    }

    /** Runs the message loop for a while, and then until everything posted to it
        meanwhile has run, however late a busy machine gets to it. */
    inline void pumpMessages (int milliseconds)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
        drainMessages();
    }
}
