#include "TarnwickAudioProcessor.h"

#include <gtest/gtest.h>

TEST (Processor, Identity)
{
    TarnwickAudioProcessor processor;
    EXPECT_EQ (processor.getName(), "Quenvara2");
}
